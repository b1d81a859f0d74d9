// Verified block moves: a written block read back and compared, a read block read again until
// two copies agree. Each copy still goes through the checksummed exchange; the second copy
// catches what the checksum cannot, errors that cancel out in the byte sum. Where the monitor
// digests the memory (DIGEST), its CRC-32 of the block takes the second copy's place.
#include <cstring>

#include "monitor/monitor.h"

uint16_t monitor_features = 0;

int mon_digests(uint8_t space) {
    return (monitor_features &
            (space == Card_memory ? FEATURE_DIGEST_CARD : FEATURE_DIGEST_MAIN)) != 0;
}

int mon_packs(uint8_t space) {
    return (monitor_features & (space == Card_memory ? FEATURE_PACK_CARD : FEATURE_PACK_MAIN)) != 0;
}

int mon_digest_matches(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                       const uint8_t *data, int &ok) {
    uint32_t crc;
    ok = mon_digest(space, segment, offset, count, crc);
    return ok && crc == mon_crc32(data, count);
}

int mon_wmem_verified(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                      const uint8_t *source, uint8_t *scratch, int &differs) {
    differs = 0;
    for (int write = 0; write <= VERIFY_REWRITES; write++) {
        if (!mon_wmem(space, segment, offset, count, source)) return 0;
        if (mon_digests(space)) {
            int ok;
            if (mon_digest_matches(space, segment, offset, count, source, ok)) return 1;
            if (!ok) return 0;
            continue;
        }
        if (!mon_rmem(space, segment, offset, count, scratch)) return 0;
        if (memcmp(scratch, source, count) == 0) return 1;
    }
    differs = 1;
    return 0;
}

int mon_rmem_agreed(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                    uint8_t *destination, uint8_t *scratch, int &differs) {
    differs = 0;
    if (mon_digests(space)) {
        for (int read = 0; read < VERIFY_READS; read++) {
            int ok;
            if (!mon_rmem(space, segment, offset, count, destination)) return 0;
            if (mon_digest_matches(space, segment, offset, count, destination, ok)) return 1;
            if (!ok) return 0;
        }
        differs = 1;
        return 0;
    }
    if (!mon_rmem(space, segment, offset, count, destination)) return 0;
    for (int read = 1; read < VERIFY_READS; read++) {
        if (!mon_rmem(space, segment, offset, count, scratch)) return 0;
        if (memcmp(scratch, destination, count) == 0) return 1;
        memcpy(destination, scratch, count);
    }
    differs = 1;
    return 0;
}
