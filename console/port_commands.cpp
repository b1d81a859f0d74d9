// I, O, B and X: target ports, the link rate and request 0.
#include "console/commands.h"
#include "console/console.h"
#include "console/parse.h"
#include "console/rates.h"
#include "link/link.h"

void cmd_in(char *cursor) {
    int size = parse_size(cursor);
    uint16_t port;
    int port_ok = parse_hex16(cursor, port);
    if (size == 0 || !port_ok) {
        con_printf("  cmd error\n");
        return;
    }
    if (mon_sync()) {
        uint8_t byte;
        uint16_t word;
        if (size == 1 && mon_inb(port, byte)) {
            con_printf("%*.*X\n", 2, 2, byte);
            return;
        }
        if (size == 2 && mon_inw(port, word)) {
            con_printf("%*.*X\n", 4, 4, word);
            return;
        }
    } else {
        con_printf("no sync.");
    }
    con_printf("  cmd execution error\n");
}

void cmd_out(char *cursor) {
    int size = parse_size(cursor);
    uint16_t port, value;
    int port_ok = parse_hex16(cursor, port);
    int value_ok = port_ok && parse_hex16(cursor, value);
    if (size == 0 || !value_ok) {
        con_printf("  cmd error\n");
        return;
    }
    if (!mon_sync()) {
        con_printf("no sync.");
        con_printf("  cmd execution error\n");
        return;
    }
    int ok = size == 1 ? mon_outb(port, (uint8_t)value) : mon_outw(port, value);
    if (!ok) con_printf("  cmd execution error\n");
}

void cmd_baud(char *cursor) {
    uint16_t new_divisor;
    if (!rate_by_key(skip_blanks(cursor), new_divisor)) {
        con_printf("  unknown baud rate\n");
        return;
    }
    if (!mon_sync()) {
        con_printf("no sync.");
        return;
    }
    if (mon_baud(new_divisor)) {
        divisor = new_divisor;
        uart_init();
    } else {
        con_printf("  error from remote\n");
    }
}

void cmd_x(char *) {
    if (mon_sync()) mon_xreq();
}
