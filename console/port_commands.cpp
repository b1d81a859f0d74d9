// I, O, B and X: target ports, the link rate and request 0.
#include "console/commands.h"
#include "console/console.h"
#include "console/parse.h"
#include "link/link.h"

namespace {

constexpr int RATE_COUNT = 12;

// Only the first two characters of a name select its row.
const char rate_table[RATE_COUNT][8] = {"115600", "57800", "38200", "19600", "9600", "4800",
                                        "2400",   "1200",  "600",   "300",   "150",  "75"};
const uint16_t rate_divisors[RATE_COUNT] = {1, 2, 3, 6, 12, 24, 48, 96, 192, 384, 768, 1536};

}  // namespace

int cmd_in(char *cursor) {
    int size = parse_size(cursor);
    uint16_t port;
    int port_ok = parse_hex16(cursor, port);
    if (size == 0 || !port_ok) {
        con_printf("  cmd error\n");
        return 0;
    }
    if (mon_sync()) {
        uint8_t byte;
        uint16_t word;
        if (size == 1 && mon_inb(port, byte)) {
            con_printf("%*.*X\n", 2, 2, byte);
            return 1;
        }
        if (size == 2 && mon_inw(port, word)) {
            con_printf("%*.*X\n", 4, 4, word);
            return 1;
        }
    } else {
        con_printf("no sync.");
    }
    con_printf("  cmd execution error\n");
    return 0;
}

int cmd_out(char *cursor) {
    int size = parse_size(cursor);
    uint16_t port, value;
    int port_ok = parse_hex16(cursor, port);
    int value_ok = port_ok && parse_hex16(cursor, value);
    if (size == 0 || !value_ok) {
        con_printf("  cmd error\n");
        return 0;
    }
    if (!mon_sync()) {
        con_printf("no sync.");
        con_printf("  cmd execution error\n");
        return 0;
    }
    int ok = size == 1 ? mon_outb(port, (uint8_t)value) : mon_outw(port, value);
    if (!ok) con_printf("  cmd execution error\n");
    return ok;
}

int cmd_baud(char *cursor) {
    cursor = skip_blanks(cursor);
    char first = cursor[0];
    char second = first ? cursor[1] : 0;
    int row = 0;
    while (row < RATE_COUNT && !(rate_table[row][0] == first && rate_table[row][1] == second))
        row++;
    if (row == RATE_COUNT) {
        con_printf("  unknown baud rate\n");
        return 0;
    }
    if (!mon_sync()) {
        con_printf("no sync.");
        return 0;
    }
    if (!mon_baud(rate_divisors[row])) {
        con_printf("  error from remote\n");
        return 0;
    }
    divisor = rate_divisors[row];
    uart_init();
    return 1;
}

// Request 0 has no answer: X succeeds when the link check before it does.
int cmd_x(char *) {
    if (!mon_sync()) return 0;
    mon_xreq();
    return 1;
}
