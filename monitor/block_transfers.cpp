// WMEM, RMEM, RREG and WREG: an acknowledged frame, a data phase driven straight on the UART
// registers, the monitor's checksum, and recovery with SYNC until done or a key is waiting.
#include "link/link.h"
#include "link/platform.h"
#include "monitor/monitor.h"

void (*mon_data_hook)(uint16_t moved, uint16_t count) = nullptr;

namespace {

enum Direction { TO_TARGET, FROM_TARGET };

struct Block {
    uint8_t code;
    bool addressed;  // WMEM/RMEM carry space, offset, segment, count
    uint8_t space;
    uint16_t segment, offset;
    uint16_t count;
    Direction direction;
    uint8_t *data;
};

// Host to target: every byte waits for an empty transmitter, with no limit.
uint16_t send_data(const uint8_t *data, uint16_t count) {
    uint16_t sum = 0;
    uint16_t lsr_port = port_base + UART_LSR, data_port = port_base + UART_DATA;
    for (uint32_t i = 0; i < count; i++) {
        while ((port_in(lsr_port) & (LSR_THR_EMPTY | LSR_TX_EMPTY)) !=
               (LSR_THR_EMPTY | LSR_TX_EMPTY)) {
        }
        port_out(data_port, data[i]);
        sum += data[i];
        if (mon_data_hook) mon_data_hook((uint16_t)(i + 1), count);
    }
    return (uint16_t)~sum;
}

// Target to host; 0 when a byte did not arrive within its status reads.
int receive_data(uint8_t *data, uint16_t count, uint16_t &checksum) {
    uint16_t sum = 0;
    uint16_t lsr_port = port_base + UART_LSR, data_port = port_base + UART_DATA;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t polls = 0;
        while (!(port_in(lsr_port) & LSR_DATA_READY)) {
            if (++polls == DATA_POLLS) return 0;
        }
        data[i] = port_in(data_port);
        sum += data[i];
        if (mon_data_hook) mon_data_hook((uint16_t)(i + 1), count);
    }
    checksum = (uint16_t)~sum;
    return 1;
}

int transfer(const Block &block) {
    for (;;) {
        mask_interrupts();
        req_begin();
        req_byte(block.code);
        if (block.addressed) {
            req_byte(block.space);
            req_word(block.offset);
            req_word(block.segment);
            req_word(block.count);
        }
        if (send_request()) {
            uint16_t expected;
            int complete = 1;
            if (block.direction == TO_TARGET)
                expected = send_data(block.data, block.count);
            else
                complete = receive_data(block.data, block.count, expected);
            if (complete) {
                // A checksum byte that never came is no checksum: taken as 0x00, a block
                // that lost a byte could pass with its checksum shifted into the data.
                uint16_t low = uart_get();
                uint16_t high = uart_get();
                if (!((low | high) & LINK_TIMEOUT) &&
                    (uint16_t)((high & 0xFF) << 8 | (low & 0xFF)) == expected) {
                    unmask_interrupts();
                    return 1;
                }
            }
        }
        // The rest of a block the monitor is still sending, or a checksum that comes late,
        // must not answer the recovery SYNC: the resync waits for an ACK followed by quiet.
        if (!link_resync()) {
            unmask_interrupts();
            return 0;
        }
    }
}

}  // namespace

int mon_wmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             const uint8_t *source) {
    return transfer({WMEM, true, space, segment, offset, count, TO_TARGET, (uint8_t *)source});
}

int mon_rmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             uint8_t *destination) {
    return transfer({RMEM, true, space, segment, offset, count, FROM_TARGET, destination});
}

// The register block travels as 28 bytes, each word low byte first.
static uint8_t reg_wire[2 * REG_COUNT];

int mon_getregs(uint16_t *destination) {
    if (!transfer({RREG, false, 0, 0, 0, sizeof reg_wire, FROM_TARGET, reg_wire})) return 0;
    for (int i = 0; i < REG_COUNT; i++)
        destination[i] = (uint16_t)(reg_wire[2 * i] | reg_wire[2 * i + 1] << 8);
    return 1;
}

int mon_setregs(const uint16_t *source) {
    for (int i = 0; i < REG_COUNT; i++) {
        reg_wire[2 * i] = source[i] & 0xFF;
        reg_wire[2 * i + 1] = source[i] >> 8;
    }
    return transfer({WREG, false, 0, 0, 0, sizeof reg_wire, TO_TARGET, reg_wire});
}
