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
    space = SPACE_MAIN;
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

// Reads 1 to max_digits hex digits after the blanks; 1 when there were some and no further
// digit follows (the cursor is then on the character after them).
static int take_digits(char *&cursor, int max_digits, uint32_t &value) {
    cursor = skip_blanks(cursor);
    value = 0;
    int digits = 0;
    while (hex_digit(*cursor) >= 0) {
        if (++digits > max_digits) return 0;
        value = value * 16 + (uint32_t)hex_digit(*cursor++);
    }
    return digits > 0;
}

static int is_quote(char c) {
    return c == '"' || c == '\'';
}

int parse_exact_hex16(char *&cursor, uint16_t &value) {
    uint32_t wide;
    if (!take_digits(cursor, 4, wide) || !is_separator(*cursor)) return 0;
    value = (uint16_t)wide;
    cursor = skip_blanks(cursor);
    return 1;
}

// The last number of E's address: a separator or the quote of the text ends it.
static int take_last_number(char *&cursor, int max_digits, uint32_t &value) {
    if (!take_digits(cursor, max_digits, value)) return 0;
    if (!is_separator(*cursor) && !is_quote(*cursor)) return 0;
    cursor = skip_blanks(cursor);
    return 1;
}

int parse_exact_address(char *&cursor, uint8_t &space, uint16_t &segment, uint16_t &offset) {
    uint32_t first;
    if (!take_digits(cursor, 4, first)) return 0;
    char *after = skip_blanks(cursor);
    if (*after == ')') {
        cursor = after + 1;
        uint32_t address;
        if (!take_last_number(cursor, 8, address)) return 0;
        space = (uint8_t)first;
        segment = (uint16_t)(address >> 16);
        offset = (uint16_t)address;
        return 1;
    }
    space = SPACE_MAIN;
    if (*after == ':') {
        cursor = after + 1;
        last_seg = (uint16_t)first;
        segment = (uint16_t)first;
        uint32_t second;
        if (!take_last_number(cursor, 4, second)) return 0;
        offset = (uint16_t)second;
        return 1;
    }
    // A lone number is the offset in the remembered segment.
    if (!is_separator(*cursor) && !is_quote(*cursor)) return 0;
    cursor = after;
    segment = last_seg;
    offset = (uint16_t)first;
    return 1;
}

int at_line_end(const char *cursor) {
    while (is_blank(*cursor)) cursor++;
    return *cursor == 0 || *cursor == '\n';
}

char *take_file_name(char *&cursor) {
    cursor = skip_blanks(cursor);
    char *name = cursor;
    while (!is_separator(*cursor)) cursor++;
    if (*cursor) *cursor++ = 0;
    return name;
}
