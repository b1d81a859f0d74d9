// Exchanges without a data block: ports, rate, far call and request 0. The waits for a reply
// and for a call's completion look at the operator's key as they go (uart_get).
#include "link/link.h"
#include "link/platform.h"
#include "monitor/monitor.h"

int mon_xreq() {
    req_request(XREQ);
    return send_request();
}

int mon_baud(uint16_t new_divisor) {
    req_request(BAUD, LINE_8N1, new_divisor, 0x00);
    return send_request();
}

// Sends the request built by build until acknowledged; 0 once a key is waiting.
static int send_until_acked(void (*build)(uint16_t, uint16_t), uint16_t a, uint16_t b) {
    for (;;) {
        build(a, b);
        if (send_request()) return 1;
        if (key_waiting()) return 0;
    }
}

static void build_outb(uint16_t port, uint16_t value) {
    req_request(OUTB, port, value);
}

static void build_outw(uint16_t port, uint16_t value) {
    req_request(OUTW, port, value);
}

static void build_in(uint16_t code, uint16_t port) {
    req_request((uint8_t)code, port);
}

int mon_outb(uint16_t port, uint8_t value) {
    return send_until_acked(build_outb, port, value);
}

int mon_outw(uint16_t port, uint16_t value) {
    return send_until_acked(build_outw, port, value);
}

int mon_inb(uint16_t port, uint8_t &value) {
    value = 0;
    for (;;) {
        if (!send_until_acked(build_in, INB, port)) return 0;
        uint16_t reply = uart_get();
        if (!link_bad(reply)) {
            value = reply & 0xFF;
            return 1;
        }
        if (reply & LINK_TIMEOUT) link_out_of_step();  // the reply may still come
        if (link_key(reply)) return 0;
    }
}

int get_reply_word(uint16_t &value) {
    value = 0;
    uint16_t low = uart_get();
    if (link_bad(low)) return 0;
    uint16_t high = uart_get();
    // Bytes 34 12 give 0x1234. The word is stored even when the high byte is bad, so callers must
    // go by the result.
    value = (uint16_t)((high & 0xFF) << 8 | (low & 0xFF));
    return !link_bad(high);
}

int mon_inw(uint16_t port, uint16_t &value) {
    value = 0;
    for (;;) {
        if (!send_until_acked(build_in, INW, port)) return 0;
        uint16_t reply;
        if (get_reply_word(reply)) {
            value = reply;
            return 1;
        }
        link_out_of_step();  // part of the reply may still come
    }
}

int mon_call(uint16_t segment, uint16_t offset) {
    for (;;) {
        mask_interrupts();
        req_request(CALL, segment, offset);
        if (send_request()) break;
        // A frame goes unacknowledged only once a key is waiting.
        if (key_waiting()) {
            unmask_interrupts();
            return 0;
        }
    }
    unmask_interrupts();
    for (;;) {
        uint16_t reply = uart_get();
        if (!link_bad(reply)) return (reply & 0xFF) == COMPLETION_OK;
        // A wait the key ended, or a bad byte: a line that keeps sending bad bytes counts
        // toward the next look at the key as well as a silent one.
        if (link_key(reply) || (!(reply & LINK_TIMEOUT) && key_watch(key_char_reads))) {
            link_out_of_step();  // the program may still finish and send its byte
            return 0;
        }
    }
}
