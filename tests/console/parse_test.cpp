// The argument parsers: numbers, size letters, addresses and file names.
#include "console/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Table-driven tests of the parsers, which take a cursor by reference and move it past what they
// read. Field gives each case its own buffer and cursor, and rest() shows where the parser
// stopped. The address parsers also share last_seg, the segment used when none is typed, so their
// tests set it first and clear it at the end.
struct Field {
    std::string text;
    // Holds 63 characters and the terminator; snprintf cuts a longer text silently, while text
    // keeps it whole for comparison with nothing lost.
    char buf[64];
    // Points into this object's own buf, so a copied Field would still move through the original's
    // buffer.
    char *cursor;
    explicit Field(const char *t) : text(t) {
        snprintf(buf, sizeof buf, "%s", t);
        cursor = buf;
    }
    std::string rest() const { return cursor; }
};

// The result is the digit count when a blank or the end follows, 0 when nothing is there, and 1
// when another character stops the number. So 1 is ambiguous: "0" gives it, but so does "12345",
// where four digits are taken and "5 10" is left.
TEST(Parse, Hex16) {
    struct Case {
        const char *text;
        int count;
        uint16_t value;
        const char *rest;
    } cases[] = {
        {" 1f ", 2, 0x1F, ""},
        {"12345 10", 1, 0x1234, "5 10"},
        {"", 0, 0, ""},
        {"   ", 0, 0, ""},
        {"G 12", 1, 0, "G 12"},
        {"100:20", 1, 0x100, ":20"},
        {"FFFF\t\tx", 4, 0xFFFF, "x"},
        {"0\n", 1, 0, ""},
        {"ab12 ", 4, 0xAB12, ""},
    };
    for (const Case &c : cases) {
        Field f(c.text);
        // No case expects this value, so the comparison also proves that empty input stores 0.
        uint16_t value = 0xDEAD;
        EXPECT_EQ(parse_hex16(f.cursor, value), c.count) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(f.rest(), c.rest) << c.text;
    }
}

// Leading zeros count as digits, hence 8 for 00012345. A ninth digit stays at the cursor and turns
// the result into 1.
TEST(Parse, Hex32) {
    Field f("00012345 1");
    uint32_t value;
    EXPECT_EQ(parse_hex32(f.cursor, value), 8);
    EXPECT_EQ(value, 0x12345u);
    Field g("123456789");
    EXPECT_EQ(parse_hex32(g.cursor, value), 1);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(g.rest(), "9");
}

// One character is consumed whether or not it is a size letter, so "x" gives 0 and leaves nothing.
// At the end of the text the cursor stays put.
TEST(Parse, Size) {
    struct Case {
        const char *text;
        int size;
        const char *rest;
    } cases[] = {
        {"b 60", 1, " 60"}, {"W 60", 2, " 60"}, {" 60", 0, "60"}, {"x", 0, ""}, {"", 0, ""},
    };
    for (const Case &c : cases) {
        Field f(c.text);
        EXPECT_EQ(parse_size(f.cursor), c.size) << c.text;
        EXPECT_EQ(f.rest(), c.rest) << c.text;
    }
}

// A typed segment becomes last_seg, even an empty one: ":100" sets it to 0. The space)address form
// leaves last_seg alone and splits its number, 00012345 giving segment 0001 and offset 2345. The
// space keeps its low byte, so 1FF becomes FF.
TEST(Parse, Addresses) {
    struct Case {
        uint16_t seg_before;
        const char *text;
        int valid;
        uint8_t space;
        uint16_t segment, offset;
        uint16_t seg_after;
        const char *rest;
    } cases[] = {
        {0, "1000:0100 20", 1, 0xFF, 0x1000, 0x0100, 0x1000, "20"},
        {0, "1000 : 100 20", 1, 0xFF, 0x1000, 0x0100, 0x1000, "20"},
        {0x2000, "100 20", 1, 0xFF, 0x2000, 0x0100, 0x2000, "20"},
        {0x2000, "4)00012345 10", 1, 0x04, 0x0001, 0x2345, 0x2000, "10"},
        {0, "1FF ) 12 3", 1, 0xFF, 0x0000, 0x0012, 0, "3"},
        {0x2000, ":100 20", 1, 0xFF, 0x0000, 0x0100, 0x0000, "20"},
        {0x2000, "1000'ab'", 1, 0xFF, 0x2000, 0x1000, 0x2000, "'ab'"},
        {0, "1000:0'ab'", 1, 0xFF, 0x1000, 0x0000, 0x1000, "'ab'"},
        {0, "1000:", 0, 0, 0, 0, 0x1000, ""},
        {0x2000, "4)", 0, 0, 0, 0, 0x2000, ""},
        {0x2000, "", 0, 0, 0, 0, 0x2000, ""},
    };
    for (const Case &c : cases) {
        last_seg = c.seg_before;
        Field f(c.text);
        uint8_t space = 0;
        uint16_t segment = 0, offset = 0;
        int valid = parse_address(f.cursor, space, segment, offset);
        EXPECT_EQ(valid, c.valid) << c.text;
        // Checked for refused addresses too: "1000:" has no offset and fails, yet its segment has
        // already been stored.
        EXPECT_EQ(last_seg, c.seg_after) << c.text;
        if (valid) {
            EXPECT_EQ(space, c.space) << c.text;
            EXPECT_EQ(segment, c.segment) << c.text;
            EXPECT_EQ(offset, c.offset) << c.text;
            EXPECT_EQ(f.rest(), c.rest) << c.text;
        }
    }
    last_seg = 0;
}

// Unlike parse_hex32, this refuses a number with a ninth digit or a glued character instead of
// taking the part that fits.
TEST(Parse, ExactHex32) {
    struct Case {
        const char *text;
        int valid;
        uint32_t value;
        const char *rest;
    } cases[] = {
        {" 100000 f", 1, 0x100000, "f"},
        {"FFFFFFFF", 1, 0xFFFFFFFF, ""},
        {"123456789", 0, 0, ""},
        {"1g", 0, 0, ""},
        {"", 0, 0, ""},
        {"'1'", 0, 0, ""},
    };
    for (const Case &c : cases) {
        Field f(c.text);
        uint32_t value = 0;
        EXPECT_EQ(parse_exact_hex32(f.cursor, value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(f.rest(), c.rest) << c.text;
        }
    }
}

// The places of F, L and N, and the fields of their blocks 0 and 0x10000 bytes on.
TEST(Parse, Places) {
    // linear is the byte's position in its memory and room the bytes from there to the end. For
    // 4)12345 that is 1 x 0x4000 + 0x2345 = 0x6345, and 0x80000 - 0x6345 = 0x79CBB.
    struct Case {
        const char *text;
        uint8_t space;
        uint32_t linear, room;
        uint16_t segment0, offset0, segment1, offset1;
        const char *rest;
    } cases[] = {
        {"1000:0100 f", 0xFF, 0x10100, 0xEFF00, 0x1000, 0x0100, 0x2000, 0x0100, "f"},
        {"100 x", 0xFF, 0x20100, 0xDFF00, 0x2000, 0x0100, 0x3000, 0x0100, "x"},
        // space)address: bits 31-16 the segment field, 15-0 the offset, as D and E read them.
        {"FF)10002345 f", 0xFF, 0x12345, 0xEDCBB, 0x1000, 0x2345, 0x2000, 0x2345, "f"},
        {"FF)12345 f", 0xFF, 0x2355, 0xFDCAB, 0x0001, 0x2345, 0x1001, 0x2345, "f"},
        // Card: segment field x 16384 + offset, the blocks' fields as KC and P count them.
        {"4)12345 f", 0x04, 0x6345, 0x79CBB, 0x0000, 0x6345, 0x0004, 0x6345, "f"},
        {"4)00070000 f", 0x04, 0x1C000, 0x64000, 0x0004, 0xC000, 0x0008, 0xC000, "f"},
        {"4)00040000 f", 0x04, 0x10000, 0x70000, 0x0004, 0x0000, 0x0008, 0x0000, "f"},
        {"4 ) 1F3FFF 1", 0x04, 0x7FFFF, 1, 0x001C, 0xFFFF, 0x0020, 0xFFFF, "1"},
        {"F000:FFFF", 0xFF, 0xFFFFF, 1, 0xF000, 0xFFFF, 0x0000, 0xFFFF, ""},
    };
    for (const Case &c : cases) {
        // The case "100 x" depends on this: 0x2000 x 16 + 0x100 = 0x20100.
        last_seg = 0x2000;
        Field f(c.text);
        Place place{};
        ASSERT_EQ(parse_place(f.cursor, place), 1) << c.text;
        EXPECT_EQ(place.space, c.space) << c.text;
        EXPECT_EQ(place.linear, c.linear) << c.text;
        EXPECT_EQ(place_room(place), c.room) << c.text;
        uint16_t segment, offset;
        place_fields(place, 0, segment, offset);
        EXPECT_EQ(segment, c.segment0) << c.text;
        EXPECT_EQ(offset, c.offset0) << c.text;
        // A step of 0x10000 bytes keeps the offset and adds 0x1000 to a main memory segment, or 4
        // to a card one. The main segment wraps at 16 bits, F000 becoming 0000.
        place_fields(place, 0x10000, segment, offset);
        EXPECT_EQ(segment, c.segment1) << c.text;
        EXPECT_EQ(offset, c.offset1) << c.text;
        EXPECT_EQ(f.rest(), c.rest) << c.text;
    }
    // FFFF:0010 and 4)001F4000 are each the first byte past their memory, 0x100000 and 0x80000.
    // The glued 1000:0'x' is refused here although parse_address accepts that form.
    for (const char *text :
         {"FFFF:0010", "FF)FFFF0010", "4)001F4000", "4)00200000", "5)0", "12345:0", "1000:0'x'",
          "1000:", "zz:0", "", "1000:0x", "4)123456789"}) {
        Field f(text);
        Place place{};
        EXPECT_EQ(parse_place(f.cursor, place), 0) << text;
    }
    last_seg = 0;
}

// Bytes of one or two digits and quoted texts mix freely, but each must end at a blank or the end.
// An empty text adds nothing, so it passes beside another byte and fails alone.
TEST(Parse, ByteLists) {
    struct Case {
        const char *text;
        int valid;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"90 90 CC 'hi' 0D 0A", 1, {0x90, 0x90, 0xCC, 'h', 'i', 0x0D, 0x0A}},
        {" 0 \t\"it's\"  ", 1, {0x00, 'i', 't', '\'', 's'}},
        {"'' 1", 1, {0x01}},
        {"'a b'", 1, {'a', ' ', 'b'}},
        {"", 0, {}},
        {"''", 0, {}},
        {"123", 0, {}},
        {"1g", 0, {}},
        {"zz", 0, {}},
        {"'open", 0, {}},
        {"'a'b", 0, {}},
        {"12'a'", 0, {}},
        {"1 2 3 4 5 6 7 8 9", 0, {}},  // more than the 8 bytes of room
    };
    for (const Case &c : cases) {
        Field f(c.text);
        // Nine bytes for this room of eight make the whole list invalid; it is not cut to fit.
        uint8_t out[8] = {};
        uint32_t count = 99;
        EXPECT_EQ(parse_byte_list(f.cursor, out, sizeof out, count), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + count), c.bytes) << c.text;
        }
    }
}

// Blanks before the name are skipped and the next blank or newline ends it. With no name the
// result is an empty string, not a null pointer.
TEST(Parse, FileNames) {
    Field f("  mem.img trailing words");
    EXPECT_STREQ(take_file_name(f.cursor), "mem.img");
    Field g("\tname\n");
    EXPECT_STREQ(take_file_name(g.cursor), "name");
    Field h("   ");
    EXPECT_STREQ(take_file_name(h.cursor), "");
}

}  // namespace
