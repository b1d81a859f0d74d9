// Argument parsers over the command cursor in line_buf.
#include "console/parse.h"

#include "console/console.h"
#include "monitor/monitor.h"

uint16_t last_seg = 0;

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static int is_separator(char c) {
    return is_blank(c) || c == '\n' || c == 0;
}

// Reads at most max_digits hex digits into value; the count as parse_hex16 gives it.
static int parse_hex(char *&cursor, int max_digits, uint32_t &value) {
    cursor = skip_blanks(cursor);
    value = 0;
    int digits = 0;
    while (digits < max_digits && hex_digit(*cursor) >= 0) {
        value = value * 16 + (uint32_t)hex_digit(*cursor++);
        digits++;
    }
    if (!is_separator(*cursor)) return 1;
    if (*cursor) cursor = skip_blanks(cursor + 1);
    return digits;
}

int parse_hex16(char *&cursor, uint16_t &value) {
    uint32_t wide;
    int count = parse_hex(cursor, 4, wide);
    value = (uint16_t)wide;
    return count;
}

int parse_hex32(char *&cursor, uint32_t &value) {
    return parse_hex(cursor, 8, value);
}

int parse_size(char *&cursor) {
    char c = *cursor;
    if (c == 0) return 0;
    cursor++;
    if (c == 'W' || c == 'w') return 2;
    if (c == 'B' || c == 'b') return 1;
    return 0;
}

int parse_address(char *&cursor, uint8_t &space, uint16_t &segment, uint16_t &offset) {
    uint16_t first;
    if (!parse_hex16(cursor, first)) return 0;
    if (*cursor == ')') {
        cursor++;
        uint32_t address;
        space = first & 0xFF;
        if (!parse_hex32(cursor, address)) return 0;
        segment = (uint16_t)(address >> 16);
        offset = (uint16_t)address;
        return 1;
    }
    space = Main_memory;
    if (*cursor == ':') {
        cursor++;
        last_seg = first;
        segment = first;
        return parse_hex16(cursor, offset) != 0;
    }
    // A lone number is the offset in the remembered segment.
    segment = last_seg;
    offset = first;
    return 1;
}

char *take_file_name(char *&cursor) {
    cursor = skip_blanks(cursor);
    char *name = cursor;
    while (!is_separator(*cursor)) cursor++;
    if (*cursor) *cursor++ = 0;
    return name;
}
