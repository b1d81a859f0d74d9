// WMEM, RMEM, RREG and WREG: an acknowledged frame, a data phase driven straight on the UART
// registers, the monitor's checksum, and recovery with SYNC until done or a key is waiting.
// The key is looked at inside the data phase and the checksum wait too, once per KEY_LOOK_NS
// of line time. The extensions' blocks too: QUERY's and DIGEST's, and the packed blocks of
// RPACK and WPACK, each checked by its CRC-32 as well.
#include <zlib.h>

#include <algorithm>

#include "link/link.h"
#include "link/platform.h"
#include "monitor/monitor.h"
#include "wire/packing.h"

void (*mon_data_hook)(uint16_t moved, uint16_t count) = nullptr;

namespace {

using DataHook = void (*)(uint16_t moved, uint16_t count);

// A block transfer: the request (its fields in the table's order; RREG, WREG and QUERY have
// none), and the data it moves: count bytes for WMEM and RMEM, the table's fixed block for the
// others (a DIGEST's count is that of the memory it digests).
struct Block {
    uint8_t code;
    uint8_t space;
    uint16_t segment, offset;
    uint16_t count;
    uint8_t *data;
    int *differs = nullptr;  // WPACK: set when the monitor kept finding other bytes in memory

    uint16_t length() const {
        const Request &r = *find_request(code);
        return r.count_at ? count : r.block_bytes;
    }
};

// How a data phase ended.
// PHASE_DIFFERS: the monitor's clean answer that what it took is not what memory holds after
// the write (WPACK's complemented checksum): the block went bad on the line, or the memory
// does not keep what is written.
enum Phase { PHASE_DONE, PHASE_LOST, PHASE_KEY, PHASE_DIFFERS };

constexpr uint8_t TX_IDLE = LSR_THR_EMPTY | LSR_TX_EMPTY;

// Host to target: every byte waits for an empty transmitter, with no limit but the operator's
// key, looked at between bytes and in the wait; no byte goes out once a look found one.
Phase send_data(const uint8_t *data, uint16_t count, uint16_t &checksum, DataHook hook) {
    uint16_t sum = 0;
    uint16_t lsr_port = port_base + UART_LSR, data_port = port_base + UART_DATA;
    uint32_t left = key_reads_left, per_byte = key_char_reads;
    Phase phase = PHASE_DONE;
    for (uint32_t i = 0; i < count && phase == PHASE_DONE; i++) {
        if (i > 0 && key_watch_on(left, per_byte)) phase = PHASE_KEY;
        while (phase == PHASE_DONE && (port_in(lsr_port) & TX_IDLE) != TX_IDLE) {
            if (key_watch_on(left, 1)) phase = PHASE_KEY;
        }
        if (phase != PHASE_DONE) break;
        port_out(data_port, data[i]);
        sum += data[i];
        if (hook) hook((uint16_t)(i + 1), count);
    }
    key_reads_left = left;
    checksum = (uint16_t)~sum;
    return phase;
}

// Target to host: PHASE_LOST when a byte did not arrive within its status reads, PHASE_KEY
// when a look at the key between bytes or in a byte's wait found one. The bytes come in runs
// that end where the next look between bytes falls due, or after a byte that had to be waited
// for: inside a run nothing but the bytes is counted.
Phase receive_data(uint8_t *data, uint16_t count, uint16_t &checksum, DataHook hook) {
    uint16_t sum = 0;
    uint16_t lsr_port = port_base + UART_LSR, data_port = port_base + UART_DATA;
    uint32_t left = key_reads_left, per_byte = key_char_reads;
    Phase phase = PHASE_DONE;
    uint32_t i = 0;
    while (i < count && phase == PHASE_DONE) {
        uint32_t start = i, end = i + std::min<uint32_t>(count - i, left / per_byte + 1);
        for (; i < end; i++) {
            if (!(port_in(lsr_port) & LSR_DATA_READY)) {
                uint16_t waited = uart_wait_data(left);
                if (waited) {
                    phase = link_key(waited) ? PHASE_KEY : PHASE_LOST;
                    break;
                }
                end = i + 1;
            }
            data[i] = port_in(data_port);
            sum += data[i];
            if (hook) hook((uint16_t)(i + 1), count);
        }
        if (phase == PHASE_DONE && i < count && key_watch_on(left, (i - start) * per_byte))
            phase = PHASE_KEY;
    }
    key_reads_left = left;
    checksum = (uint16_t)~sum;
    return phase;
}

// The monitor's 2-byte checksum after a data phase: PHASE_DONE when it is expected, and
// PHASE_DIFFERS when it is the complement of it and a complement says so. A checksum byte that
// never came is no checksum: taken as 0x00, a block that lost a byte could pass with its
// checksum shifted into the data.
Phase checksum_reply(uint16_t expected, bool complement_differs = false) {
    uint16_t low = uart_get();
    uint16_t high = link_key(low) ? low : uart_get();
    if (link_key(high)) return PHASE_KEY;
    if ((low | high) & LINK_TIMEOUT) return PHASE_LOST;
    uint16_t got = (uint16_t)((high & 0xFF) << 8 | (low & 0xFF));
    if (got == expected) return PHASE_DONE;
    return complement_differs && got == (uint16_t)~expected ? PHASE_DIFFERS : PHASE_LOST;
}

// The first byte of a block the monitor computes before it sends (a DIGEST's CRC, a packed
// block): it may take the monitor's work, so it gets a whole answer wait.
Phase first_byte(uint8_t &byte) {
    uint16_t got = uart_get();
    if (got & LINK_TIMEOUT) return link_key(got) ? PHASE_KEY : PHASE_LOST;
    byte = (uint8_t)got;
    return PHASE_DONE;
}

// A packed block of the count's plain bytes, as it travels; the host packs into it and
// receives into it.
uint8_t pack_wire[PACK_BLOCK_MAX];

// RPACK's block: its header, checked before the body comes, the body and the CRC, the
// checksum; then the body decoded into block.data and held against the CRC. Any fault is a
// lost block, repeated as one.
Phase receive_packed(const Block &block) {
    uint16_t sum;
    Phase phase = first_byte(pack_wire[0]);
    if (phase == PHASE_DONE)
        phase = receive_data(pack_wire + 1, PACK_HEADER_BYTES - 1, sum, nullptr);
    if (phase != PHASE_DONE) return phase;
    uint16_t length = pack_body_length(pack_wire);
    if (!pack_header_fits(pack_wire[0], length, block.count)) return PHASE_LOST;
    phase = receive_data(pack_wire + PACK_HEADER_BYTES, (uint16_t)(length + PACK_CRC_BYTES), sum,
                         nullptr);
    if (phase != PHASE_DONE) return phase;
    phase = checksum_reply(checksum(pack_wire, PACK_OVERHEAD + length));
    if (phase != PHASE_DONE) return phase;
    if (!unpack_body(pack_wire[0], pack_wire + PACK_HEADER_BYTES, length, block.data,
                     block.count) ||
        mon_crc32(block.data, block.count) != pack_crc(pack_wire, length))
        return PHASE_LOST;
    if (mon_data_hook) mon_data_hook(block.count, block.count);
    return PHASE_DONE;
}

// WPACK's block, packed from block.data, then the monitor's checksum of it: the monitor sends
// the checksum only when the block decoded to the count's bytes with their CRC-32.
Phase send_packed(const Block &block) {
    uint16_t size =
        pack_block(block.data, block.count, mon_crc32(block.data, block.count), pack_wire);
    uint16_t expected;
    Phase phase = send_data(pack_wire, size, expected, nullptr);
    if (phase != PHASE_DONE) return phase;
    phase = checksum_reply(expected, true);
    if (phase == PHASE_DONE && mon_data_hook) mon_data_hook(block.count, block.count);
    return phase;
}

// The data phase and the monitor's checksum after an acknowledged frame; only a memory block
// is told to the progress hook.
Phase data_and_checksum(const Block &block) {
    const Request &r = *find_request(block.code);
    if (r.packed) return r.data == Request::TO_TARGET ? send_packed(block) : receive_packed(block);
    DataHook hook = block.code == WMEM || block.code == RMEM ? mon_data_hook : nullptr;
    uint16_t expected = 0, length = block.length();
    Phase phase;
    if (r.data == Request::TO_TARGET) {
        phase = send_data(block.data, length, expected, hook);
    } else if (block.code == DIGEST) {
        phase = first_byte(block.data[0]);
        uint16_t rest;
        if (phase == PHASE_DONE) phase = receive_data(block.data + 1, length - 1, rest, nullptr);
        expected = checksum(block.data, length);
    } else {
        phase = receive_data(block.data, length, expected, hook);
    }
    if (phase != PHASE_DONE) return phase;
    return checksum_reply(expected);
}

// Until the block went through, or a key is waiting; with once, one attempt only, which a
// frame that is not acknowledged ends at once (0).
// A WPACK that the monitor answered VERIFY_REWRITES + 1 times in a row with the complement of
// its checksum fails, with block.differs set.
int transfer(const Block &block, bool once = false) {
    int differing = 0;
    for (;;) {
        mask_interrupts();
        req_request(block.code, block.space, block.segment, block.offset, block.count);
        int acked = once ? send_request_once() : send_request();
        if (acked) {
            Phase phase = data_and_checksum(block);
            if (phase == PHASE_DONE) {
                unmask_interrupts();
                return 1;
            }
            if (phase == PHASE_KEY) {
                // Given up part way: the rest of the block or its checksum may still come, or
                // the monitor still waits for the rest of the host's block, until its silence
                // drops it. The next request resynchronises first.
                link_out_of_step();
                unmask_interrupts();
                return 0;
            }
            if (phase == PHASE_DIFFERS && ++differing > VERIFY_REWRITES) {
                *block.differs = 1;
                unmask_interrupts();
                return 0;
            }
        }
        // The rest of a block the monitor is still sending, or a checksum that comes late,
        // must not answer the recovery SYNC: the resync waits for an ACK followed by quiet.
        if (once) {
            // A refused frame leaves the line as the refusal did; a block that did not come
            // whole may still be arriving.
            if (acked) link_out_of_step();
            unmask_interrupts();
            return 0;
        }
        if (!link_resync()) {
            unmask_interrupts();
            return 0;
        }
    }
}

}  // namespace

int mon_wmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             const uint8_t *source) {
    return transfer({WMEM, space, segment, offset, count, (uint8_t *)source});
}

int mon_rmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             uint8_t *destination) {
    return transfer({RMEM, space, segment, offset, count, destination});
}

// The register block travels as 28 bytes, each word low byte first.
static uint8_t reg_wire[2 * REG_COUNT];

int mon_getregs(uint16_t *destination) {
    if (!transfer({RREG, 0, 0, 0, sizeof reg_wire, reg_wire})) return 0;
    for (int i = 0; i < REG_COUNT; i++)
        destination[i] = (uint16_t)(reg_wire[2 * i] | reg_wire[2 * i + 1] << 8);
    return 1;
}

int mon_setregs(const uint16_t *source) {
    for (int i = 0; i < REG_COUNT; i++) {
        reg_wire[2 * i] = source[i] & 0xFF;
        reg_wire[2 * i + 1] = source[i] >> 8;
    }
    return transfer({WREG, 0, 0, 0, sizeof reg_wire, reg_wire});
}

int mon_query(uint8_t &version, uint16_t &features) {
    uint8_t block[QUERY_BYTES];
    version = 0;
    features = 0;
    if (!transfer({QUERY, 0, 0, 0, 0, block}, true)) return 0;
    version = block[0];
    features = (uint16_t)(block[2] | block[3] << 8);
    return 1;
}

int mon_digest(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count, uint32_t &crc) {
    uint8_t block[DIGEST_BYTES];
    crc = 0;
    if (!transfer({DIGEST, space, segment, offset, count, block})) return 0;
    crc = (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 |
          (uint32_t)block[3] << 24;
    return 1;
}

int mon_rpack(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
              uint8_t *destination) {
    return transfer({RPACK, space, segment, offset, count, destination});
}

int mon_wpack(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
              const uint8_t *source, int &differs) {
    differs = 0;
    return transfer({WPACK, space, segment, offset, count, (uint8_t *)source, &differs});
}

uint32_t mon_crc32(const uint8_t *data, uint16_t count) {
    return (uint32_t)crc32(crc32(0, Z_NULL, 0), data, count);
}
