// The argument parsers: numbers, size letters, addresses and file names.
#include "console/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Field {
    std::string text;
    char buf[64];
    char *cursor;
    explicit Field(const char *t) : text(t) {
        snprintf(buf, sizeof buf, "%s", t);
        cursor = buf;
    }
    std::string rest() const { return cursor; }
};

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
        uint16_t value = 0xDEAD;
        EXPECT_EQ(parse_hex16(f.cursor, value), c.count) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(f.rest(), c.rest) << c.text;
    }
}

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

TEST(Parse, FileNames) {
    Field f("  mem.img trailing words");
    EXPECT_STREQ(take_file_name(f.cursor), "mem.img");
    Field g("\tname\n");
    EXPECT_STREQ(take_file_name(g.cursor), "name");
    Field h("   ");
    EXPECT_STREQ(take_file_name(h.cursor), "");
}

}  // namespace
