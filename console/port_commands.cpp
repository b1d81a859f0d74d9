// I, O, B and X: target ports, the link rate and request 0.
#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/rates.h"
#include "link/link.h"

int cmd_in(char *cursor) {
    char *letter = cursor;  // after the command letter, which the refusal shows with it
    int size = parse_size(cursor);
    uint16_t port;
    if (size == 0) refuse(letter - 1, REFUSED_SIZE);
    int port_ok = parse_hex16(cursor, port);
    if (size == 0 || !port_ok) return refuse_arguments();
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_EXECUTION_ERROR)) return 0;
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
    con_printf("%s", MSG_CMD_EXECUTION_ERROR);
    return 0;
}

int cmd_out(char *cursor) {
    char *letter = cursor;  // after the command letter, which the refusal shows with it
    int size = parse_size(cursor);
    uint16_t port, value;
    int valid = (size != 0 || refuse(letter - 1, REFUSED_SIZE)) &&
                parse_exact_hex16(cursor, port) && parse_exact_hex16(cursor, value) &&
                line_ends(cursor);
    if (!valid) return refuse_arguments();
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_EXECUTION_ERROR)) return 0;
    int ok = size == 1 ? mon_outb(port, (uint8_t)value) : mon_outw(port, value);
    if (!ok) con_printf("%s", MSG_CMD_EXECUTION_ERROR);
    return ok;
}

int cmd_baud(char *cursor) {
    uint16_t new_divisor;
    if (!rate_by_key(skip_blanks(cursor), new_divisor)) {
        con_printf("%s", MSG_UNKNOWN_BAUD_RATE);
        return 0;
    }
    if (!command_sync(MSG_NO_SYNC_DOT, "")) return 0;
    if (!mon_baud(new_divisor)) {
        con_printf("%s", MSG_ERROR_FROM_REMOTE);
        return 0;
    }
    divisor = new_divisor;
    uart_init();
    console_hint(MSG_HINT_RATE, (unsigned long)(UART_CLOCK / divisor));
    return 1;
}

// Request 0 has no reply: X succeeds when the link check and the request are acknowledged.
int cmd_x(char *) {
    return command_sync("", "") && mon_xreq();
}
