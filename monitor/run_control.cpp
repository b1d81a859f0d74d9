// RUN and STEP: the program started at the saved registers, the wait for its stop block while
// it runs, and the break-in: the operator's key during a RUN sends the break-in byte, and the
// stop block that answers it is awaited for a short bounded time, the key already having done
// its work.
#include "link/link.h"
#include "link/platform.h"
#include "monitor/monitor.h"

namespace {

// The status reads the stop block's bytes may take after a break-in: a look's worth of line
// time and four character times more, whatever the key says meanwhile.
uint32_t break_in_reads() {
    return 2 * key_look_reads + 4 * key_char_reads;
}

// One byte within reads status reads, without looking at the key; LINK_TIMEOUT when none came.
uint16_t get_within(uint32_t &reads) {
    uint32_t made;
    uint8_t lsr = port_in_until(port_base + UART_LSR, LSR_DATA_READY, reads, made);
    reads -= made;
    if (!(lsr & LSR_DATA_READY)) return LINK_TIMEOUT;
    return (uint16_t)((lsr & LSR_ERRORS) << 8 | port_in(port_base + UART_DATA));
}

// The stop block's first byte, then the rest; 1 with reason and detail when it came whole with
// its checksum. After a break-in the bytes get break_in_reads() in all.
int stop_block(uint16_t first, bool broken_in, uint8_t &reason, uint8_t &detail) {
    uint8_t block[STOP_BYTES + 2];
    block[0] = (uint8_t)first;
    int good = !link_bad(first);
    uint32_t reads = break_in_reads();
    for (int i = 1; i < STOP_BYTES + 2 && good; i++) {
        uint16_t got = broken_in ? get_within(reads) : uart_get();
        good = !link_bad(got);
        block[i] = (uint8_t)got;
    }
    if (!good || word_at(block, STOP_BYTES) != checksum(block, STOP_BYTES)) return 0;
    reason = block[0];
    detail = block[1];
    return 1;
}

}  // namespace

int mon_run(uint8_t code, uint8_t &reason, uint8_t &detail) {
    reason = detail = 0;
    mask_interrupts();
    req_request(code);
    int acked = send_request();
    unmask_interrupts();
    if (!acked) return 0;
    bool broken_in = false;
    uint32_t reads = 0;
    for (;;) {
        uint16_t got = broken_in ? get_within(reads) : uart_get();
        if (!(got & LINK_TIMEOUT)) {
            if (stop_block(got, broken_in, reason, detail)) return 1;
            break;
        }
        if (broken_in || (link_key(got) && code != RUN)) break;
        if (link_key(got)) {
            // The program runs on until the monitor sees a byte: the key sends one.
            uart_put(BREAK_IN);
            broken_in = true;
            reads = break_in_reads();
        }
    }
    // The stop block may still come, or the program still run: the next request checks the
    // line first.
    link_out_of_step();
    return 0;
}
