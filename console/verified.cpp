// Verified writes and reads: the choice by --verify, the second copy's buffer, and the
// message that names a block that stayed wrong.
#include "console/verified.h"

#include <cstdio>

#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "link/platform.h"
#include "monitor/monitor.h"
#include "wire/packing.h"

int verify_transfers = 0;
int use_extensions = 0;

namespace {

uint8_t second_copy[XFER_BUF_SIZE];  // the block read back, or read the second time
char address[16];
int extensions_asked = 0;

// Asks the monitor once a session which extensions it has, unless a key gave the question up.
void ask_extensions() {
    if (!use_extensions || extensions_asked) return;
    uint8_t version;
    uint16_t features;
    if (mon_query(version, features) && version >= EXTENSIONS_VERSION) {
        monitor_features = features;
    } else {
        if (key_waiting()) return;
        con_message(MSG_NO_EXTENSIONS);
    }
    extensions_asked = 1;
}

// 1 when the block goes as a packed block: the extensions are on, the monitor packs the space,
// and the block is no larger than one packed request moves.
int packed_block(uint8_t space, uint16_t count) {
    ask_extensions();
    return mon_packs(space) && count <= PACK_COUNT_MAX;
}

}  // namespace

int target_holds(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                 const uint8_t *data) {
    ask_extensions();
    int ok;
    return mon_digests(space) && mon_digest_matches(space, segment, offset, count, data, ok);
}

uint16_t extension_features() {
    ask_extensions();
    return monitor_features;
}

void verified_session_start() {
    extensions_asked = 0;
    monitor_features = 0;
}

const char *address_text(uint8_t space, uint16_t segment, uint16_t offset) {
    if (space == Main_memory)
        snprintf(address, sizeof address, "%4.4x:%4.4x", segment, offset);
    else
        snprintf(address, sizeof address, "%2.2x)%4.4x%4.4x", space, segment, offset);
    return address;
}

int verified_wmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                  const uint8_t *source) {
    // A packed block is checked end to end by its CRC-32: the monitor's checksum answer says
    // memory holds it after the write, so --verify adds nothing to it.
    int differs;
    if (packed_block(space, count)) {
        if (mon_wpack(space, segment, offset, count, source, differs)) return 1;
    } else if (!verify_transfers) {
        return mon_wmem(space, segment, offset, count, source);
    } else {
        differs = count > sizeof second_copy;
        if (!differs &&
            mon_wmem_verified(space, segment, offset, count, source, second_copy, differs))
            return 1;
    }
    if (differs)
        con_printf(MSG_VERIFY_FAILED, address_text(space, segment, offset), VERIFY_REWRITES + 1);
    return 0;
}

int verified_rmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                  uint8_t *destination) {
    if (packed_block(space, count)) return mon_rpack(space, segment, offset, count, destination);
    if (!verify_transfers) return mon_rmem(space, segment, offset, count, destination);
    int differs = count > sizeof second_copy;
    if (!differs &&
        mon_rmem_agreed(space, segment, offset, count, destination, second_copy, differs))
        return 1;
    if (!differs) return 0;
    // Every read had a good checksum and none agreed with the one before: the memory changes
    // while it is read (a timer's count, a buffer being filled), which no number of reads
    // settles. The last read is kept, and the operator is told where.
    con_printf(MSG_VERIFY_CHANGING, address_text(space, segment, offset), VERIFY_READS);
    return 1;
}
