// D, E and R: dump and patch target memory, show and change the saved registers.
#include <cstring>

#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"

uint8_t xfer_buf[XFER_BUF_SIZE];
uint16_t reg_block[REG_COUNT];

namespace {

constexpr uint16_t DUMP_MAX = 0x4000;

// Prints count bytes as rows of 16: hex pairs, a blank, then the bytes as characters.
void print_rows(const uint8_t *data, uint16_t count) {
    char row[16 * 3 + 1 + 16 + 2];
    for (uint32_t start = 0; start < count; start += 16) {
        uint32_t n = count - start < 16 ? count - start : 16;
        char *p = row;
        for (uint32_t i = 0; i < n; i++) p += snprintf(p, 4, "%2.2x ", data[start + i]);
        *p++ = ' ';
        for (uint32_t i = 0; i < n; i++) {
            uint8_t c = data[start + i];
            *p++ = c >= 0x20 && c <= 0x7F ? (char)c : '.';
        }
        *p++ = '\n';
        *p = 0;
        con_printf("%s", row);
    }
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// Index of the register named by the two characters at cursor, or -1.
int find_register(const char *cursor) {
    if (cursor[0] == 0) return -1;
    char name[2] = {upper(cursor[0]), upper(cursor[1])};
    for (int i = 0; i < REG_COUNT; i++)
        if (REG_NAMES[i][0] == name[0] && REG_NAMES[i][1] == name[1]) return i;
    return -1;
}

// SYNC, then the register block into reg_block; 1 when both went through (a failure is
// reported on the console).
int read_registers() {
    if (!command_sync(MSG_NO_SYNC_DOT, "\n")) return 0;
    if (!mon_getregs(reg_block)) {
        con_printf("\n");
        return 0;
    }
    return 1;
}

// Reads the block, changes one word and writes the block back; 1 when it went through.
int change_register(int index, uint16_t value) {
    if (!read_registers()) return 0;
    reg_block[index] = value;
    if (!command_sync(MSG_NO_SYNC_DOT, "\n")) return 0;
    if (mon_setregs(reg_block)) return 1;
    con_printf("%s", MSG_CMD_FAILURE);
    return 0;
}

}  // namespace

int show_registers() {
    if (!read_registers()) return 0;
    // The names over the values: " AX   BX ... FL", then "0000 0000 ... 0202 ".
    char names[REG_COUNT * 5 + 2], text[REG_COUNT * 5 + 2];
    char *n = names, *p = text;
    for (int i = 0; i < REG_COUNT; i++) {
        n += snprintf(n, 6, i ? "   %s" : " %s", REG_NAMES[i]);
        p += snprintf(p, 6, "%4.4X ", reg_block[i]);
    }
    con_printf("%s\n%s\n", names, text);
    return 1;
}

int cmd_dump(char *cursor) {
    uint8_t space;
    uint16_t segment, offset, count = 0;
    int valid = parse_address(cursor, space, segment, offset) && parse_hex16(cursor, count);
    if (!valid) return refuse_arguments();
    if (count > DUMP_MAX) count = DUMP_MAX;
    if (!command_sync(MSG_NO_SYNC_DOT, "\n")) return 0;
    if (!verified_rmem(space, segment, offset, count, xfer_buf)) {
        con_printf("\n");
        return 0;
    }
    print_rows(xfer_buf, count);
    return 1;
}

int cmd_enter(char *cursor) {
    uint8_t space;
    uint16_t segment, offset;
    int valid = parse_exact_address(cursor, space, segment, offset);
    char *text = cursor;
    size_t length;
    if (*cursor == '"' || *cursor == '\'') {
        text = cursor + 1;
        const char *close = strchr(text, *cursor);
        length = close ? (size_t)(close - text) : strlen(text);
    } else {
        length = strcspn(text, "\n");
    }
    if (!valid) return refuse_arguments();
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_ABORTED)) return 0;
    if (verified_wmem(space, segment, offset, (uint16_t)length, (const uint8_t *)text)) return 1;
    con_printf("%s", MSG_CMD_ABORTED);
    return 0;
}

int cmd_regs(char *cursor) {
    cursor = skip_blanks(cursor);
    int changed = 1;
    if (*cursor) {
        int index = find_register(cursor);
        uint16_t value;
        if (index >= 0) cursor += 2;
        if (index < 0) refuse(cursor, REFUSED_REGISTER);
        if (index < 0 || !parse_exact_hex16(cursor, value) || !line_ends(cursor))
            return refuse_arguments();
        changed = change_register(index, value);
    }
    return show_registers() && changed;
}
