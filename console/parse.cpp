// Argument parsers over the command cursor in line_buf.
#include "console/parse.h"

#include "console/console.h"
#include "monitor/monitor.h"

uint16_t last_seg = 0;
int refusal = REFUSED_NONE;
const char *refused_at = "";

int refuse(const char *at, int reason) {
    if (refusal == REFUSED_NONE) {
        refusal = reason;
        refused_at = at;
    }
    return 0;
}

void refusal_clear() {
    refusal = REFUSED_NONE;
    refused_at = "";
}

// The refusal of a number that starts at start and stopped at end: nothing, or another
// character there.
static int refuse_number(const char *start, const char *end) {
    return refuse(start, *end == 0 || *end == '\n' ? REFUSED_MISSING : REFUSED_NOT_HEX);
}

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
    const char *start = cursor;
    value = 0;
    int digits = 0;
    while (digits < max_digits && hex_digit(*cursor) >= 0) {
        value = value * 16 + (uint32_t)hex_digit(*cursor++);
        digits++;
    }
    if (!is_separator(*cursor)) return 1;
    if (digits == 0) refuse_number(start, cursor);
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
    // Returns before the increment, because callers may go on parsing from this cursor even after
    // a size of 0.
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
        // The linear address is split into halves, not into a paragraph segment: FF)B8000 gives
        // segment 000B and offset 8000.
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

// Reads 1 to max_digits hex digits after the blanks; 1 when there were some and no further
// digit follows (the cursor is then on the character after them).
static int take_digits(char *&cursor, int max_digits, uint32_t &value) {
    cursor = skip_blanks(cursor);
    const char *start = cursor;
    value = 0;
    int digits = 0;
    while (hex_digit(*cursor) >= 0) {
        if (++digits > max_digits) return refuse(start, REFUSED_DIGITS);
        value = value * 16 + (uint32_t)hex_digit(*cursor++);
    }
    return digits > 0 || refuse_number(start, cursor);
}

// 1 when the number that starts at start ends at a separator (or, with quote, at a quote);
// otherwise the refusal of a glued character.
static int number_ends(const char *start, const char *end, int quote) {
    return is_separator(*end) || (quote && (*end == '"' || *end == '\'')) ||
           refuse(start, REFUSED_GLUED);
}

static int is_quote(char c) {
    return c == '"' || c == '\'';
}

int parse_exact_hex16(char *&cursor, uint16_t &value) {
    uint32_t wide;
    const char *start = skip_blanks(cursor);
    if (!take_digits(cursor, 4, wide) || !number_ends(start, cursor, 0)) return 0;
    value = (uint16_t)wide;
    cursor = skip_blanks(cursor);
    return 1;
}

// The last number of E's address: a separator or the quote of the text ends it.
static int take_last_number(char *&cursor, int max_digits, uint32_t &value) {
    const char *start = skip_blanks(cursor);
    if (!take_digits(cursor, max_digits, value) || !number_ends(start, cursor, 1)) return 0;
    cursor = skip_blanks(cursor);
    return 1;
}

int parse_exact_address(char *&cursor, uint8_t &space, uint16_t &segment, uint16_t &offset) {
    uint32_t first;
    const char *start = skip_blanks(cursor);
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
    space = Main_memory;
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
    if (!number_ends(start, cursor, 1)) return 0;
    cursor = after;
    segment = last_seg;
    offset = (uint16_t)first;
    return 1;
}

int parse_exact_hex32(char *&cursor, uint32_t &value) {
    uint32_t wide;
    const char *start = skip_blanks(cursor);
    if (!take_digits(cursor, 8, wide) || !number_ends(start, cursor, 0)) return 0;
    value = wide;
    cursor = skip_blanks(cursor);
    return 1;
}

int parse_place(char *&cursor, Place &place) {
    const char *start = skip_blanks(cursor);
    if (!parse_exact_address(cursor, place.space, place.segment, place.offset)) return 0;
    // No text glued to the address.
    if (is_quote(*cursor) && !is_blank(cursor[-1])) return refuse(start, REFUSED_GLUED);
    // The byte that D and E reach with the same fields.
    if (place.space == Main_memory) {
        place.linear = (uint32_t)place.segment * 16 + place.offset;
        return place.linear < MAIN_SIZE || refuse(start, REFUSED_PAST_END);
    }
    place.linear = (uint32_t)place.segment * CARD_SEGMENT_BYTES + place.offset;
    if (place.space != Card_memory) return refuse(start, REFUSED_SPACE);
    return place.linear < CARD_SIZE || refuse(start, REFUSED_PAST_END);
}

void place_fields(const Place &place, uint32_t done, uint16_t &segment, uint16_t &offset) {
    if (place.space == Main_memory) {
        segment = (uint16_t)(place.segment + done / 16);
        offset = place.offset;
        return;
    }
    // Card memory: the segment field counts 16 KB units, 4 per 64 KB.
    uint32_t address = place.linear + done;
    // Address 12345 gives segment 4 and offset 2345. The segment moves only in steps of 4, since
    // the offset already covers a whole 64 KB.
    segment = (uint16_t)(4 * (address >> 16));
    offset = (uint16_t)address;
}

uint32_t place_room(const Place &place) {
    // Needs a place that parse_place accepted: its linear address is then below the size, so the
    // subtraction cannot wrap and the result is at least 1.
    return (place.space == Main_memory ? MAIN_SIZE : CARD_SIZE) - place.linear;
}

int parse_byte_list(char *&cursor, uint8_t *destination, uint32_t max, uint32_t &count) {
    count = 0;
    cursor = skip_blanks(cursor);
    while (!at_line_end(cursor)) {
        const char *start = cursor;
        if (is_quote(*cursor)) {
            char quote = *cursor++;
            while (*cursor && *cursor != quote) {
                if (count == max) return refuse(start, REFUSED_EXTRA);
                destination[count++] = (uint8_t)*cursor++;
            }
            if (*cursor++ != quote || !is_separator(*cursor)) return refuse(start, REFUSED_LIST);
        } else {
            uint32_t value;
            int was_clear = refusal == REFUSED_NONE;
            if (!take_digits(cursor, 2, value) || !is_separator(*cursor)) {
                if (was_clear) refusal_clear();  // the list's reason says more than the number's
                return refuse(start, REFUSED_LIST);
            }
            if (count == max) return refuse(start, REFUSED_EXTRA);
            destination[count++] = (uint8_t)value;
        }
        cursor = skip_blanks(cursor);
    }
    return count > 0 || refuse(cursor, REFUSED_MISSING);
}

int parse_count(char *&cursor, const Place &place, uint32_t &count) {
    const char *start = skip_blanks(cursor);
    if (!parse_exact_hex32(cursor, count)) return 0;
    if (count == 0) return refuse(start, REFUSED_ZERO);
    return count <= place_room(place) || refuse(start, REFUSED_PAST_END);
}

int line_ends(const char *cursor) {
    return at_line_end(cursor) || refuse(skip_blanks((char *)cursor), REFUSED_EXTRA);
}

int at_line_end(const char *cursor) {
    while (is_blank(*cursor)) cursor++;
    return *cursor == 0 || *cursor == '\n';
}

char *take_file_name(char *&cursor) {
    cursor = skip_blanks(cursor);
    char *name = cursor;
    while (!is_separator(*cursor)) cursor++;
    // The name points into the command line itself, so it lasts only as long as that buffer is
    // left unchanged.
    if (*cursor) *cursor++ = 0;
    return name;
}
