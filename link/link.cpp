// UART driver, request framing and the SYNC link check.
#include "link/link.h"

#include "link/platform.h"

uint16_t port_base = 0x3F8;
uint16_t divisor = 12;
uint16_t line_control = 0x03;

static uint8_t req_buf[REQ_BUF_SIZE];
static int req_len;

void uart_init() {
    port_out(port_base + UART_IER, 0);
    port_out(port_base + UART_MCR, 0);
    port_out(port_base + UART_LCR, (line_control & 0x1F) | LCR_DLAB);
    port_out(port_base + UART_IER, divisor >> 8);
    port_out(port_base + UART_DATA, divisor & 0xFF);
    port_out(port_base + UART_LCR, line_control & 0x1F);
}

void link_start() {
    uart_init();
    (void)port_in(port_base + UART_DATA);
}

uint8_t uart_put(uint8_t byte) {
    for (uint32_t n = 0; n < PUT_POLLS; n++) {
        if ((port_in(port_base + UART_LSR) & (LSR_THR_EMPTY | LSR_TX_EMPTY)) ==
            (LSR_THR_EMPTY | LSR_TX_EMPTY)) {
            port_out(port_base + UART_DATA, byte);
            return 0;
        }
    }
    return 0x80;
}

uint16_t uart_get() {
    uint8_t lsr = 0;
    for (uint32_t pass = 0; pass < GET_PASSES; pass++) {
        for (uint32_t n = 0; n < GET_POLLS; n++) {
            lsr = port_in(port_base + UART_LSR);
            if (lsr & LSR_DATA_READY) {
                uint8_t data = port_in(port_base + UART_DATA);
                return (uint16_t)((lsr & 0x1E) << 8 | data);
            }
        }
    }
    return (uint16_t)(((lsr & 0x1E) | 0x80) << 8);
}

void drain_receiver() {
    uint32_t quiet = 0, taken = 0;
    while (quiet < GET_POLLS) {
        if (!(port_in(port_base + UART_LSR) & LSR_DATA_READY)) {
            quiet++;
            continue;
        }
        (void)port_in(port_base + UART_DATA);
        quiet = 0;
        if ((++taken & 0xFFF) == 0 && key_waiting()) return;  // a monitor that never stops
    }
}

void req_begin() {
    req_len = 0;
}

void req_byte(uint8_t value) {
    if (req_len < REQ_BUF_SIZE) req_buf[req_len++] = value;
}

void req_word(uint16_t value) {
    req_byte(value & 0xFF);
    req_byte(value >> 8);
}

// Sends one byte, repeating it until the transmitter takes it.
static void put_until_taken(uint8_t byte) {
    while (uart_put(byte) != 0) {
    }
}

int send_request() {
    for (;;) {
        if (key_waiting()) return 0;
        put_until_taken(0x55);
        put_until_taken(0xAA);
        put_until_taken((uint8_t)(req_len + 2));
        uint16_t sum = 0;
        for (int i = 0; i < req_len; i++) {
            put_until_taken(req_buf[i]);
            sum += req_buf[i];
        }
        sum = (uint16_t)~sum;
        put_until_taken(sum & 0xFF);
        put_until_taken(sum >> 8);
        uint16_t answer = uart_get();
        if ((answer & 0xFF) == ACK) return 1;
        // A stale byte left in the receiver would be taken for the next attempt's answer.
        if (!(answer & LINK_TIMEOUT)) drain_receiver();
    }
}

int mon_sync() {
    req_begin();
    req_byte(0x01);
    return send_request();
}
