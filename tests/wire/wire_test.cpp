// The wire's facts: the request table and constants against the firmware's own (its payload
// length table, its handler table, its equates), the frame lengths, the character time.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string firmware_source() {
    std::ifstream in(RMON_FIRMWARE_SOURCE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The comma-separated items after "label:" and its directive (db, dw), continued on the
// lines that start with the same directive; comments dropped.
std::vector<std::string> table_items(const std::string &source, const std::string &label) {
    std::vector<std::string> items;
    std::istringstream lines(source);
    std::string line, directive;
    bool in_table = false;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == label + ":") {
            words >> directive;
            in_table = true;
        } else if (!in_table || first != directive) {
            if (in_table) break;
            continue;
        }
        std::string rest;
        std::getline(words, rest);
        std::istringstream parts(rest);
        std::string item;
        while (std::getline(parts, item, ',')) {
            size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
            if (a != std::string::npos) items.push_back(item.substr(a, b - a + 1));
        }
    }
    return items;
}

// The value of "NAME equ VALUE"; -1 when the source has no such equate.
long equate(const std::string &source, const std::string &name) {
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second, value;
        words >> first >> second >> value;
        if (first == name && second == "equ") return std::strtol(value.c_str(), nullptr, 0);
    }
    return -1;
}

TEST(WireFacts, RequestTableIsTheFirmwares) {
    std::string source = firmware_source();
    ASSERT_FALSE(source.empty()) << RMON_FIRMWARE_SOURCE;
    std::vector<std::string> lengths = table_items(source, "payload_len");
    std::vector<std::string> handlers = table_items(source, "handlers");
    ASSERT_EQ(lengths.size(), REQUEST_COUNT);
    ASSERT_EQ(handlers.size(), REQUEST_COUNT);
    for (size_t code = 0; code < REQUEST_COUNT; code++) {
        const Request &r = REQUESTS[code];
        EXPECT_EQ(r.code, code) << r.name;
        EXPECT_EQ(std::to_string(r.length), lengths[code]) << r.name;
        std::string handler = "do_";
        for (const char *c = r.name; *c; c++) handler += (char)std::tolower((unsigned char)*c);
        EXPECT_EQ(handler, handlers[code]) << "code " << code;
    }
}

TEST(WireFacts, ConstantsAreTheFirmwares) {
    std::string source = firmware_source();
    const struct {
        const char *name;
        long value;
    } cases[] = {
        {"ACK", ACK},
        {"NAK", NAK},
        {"COM1_DEFAULT", COM1_BASE},
        {"UART_IER", UART_IER},
        {"UART_FCR", UART_FCR},
        {"UART_LCR", UART_LCR},
        {"UART_MCR", UART_MCR},
        {"UART_LSR", UART_LSR},
        {"LINE_8N1", LINE_8N1},
        {"CARD_KB", CARD_SIZE / 1024},
    };
    for (const auto &c : cases) EXPECT_EQ(equate(source, c.name), c.value) << c.name;
}

TEST(WireFacts, RequestsByCodeAndFrameLengths) {
    for (const Request &r : REQUESTS) EXPECT_EQ(find_request(r.code), &r) << r.name;
    EXPECT_EQ(find_request(0x7F), nullptr);
    EXPECT_EQ(find_request(0xFF), nullptr);
    std::string possible;
    for (int length = 0; length < 256; length++) {
        if (possible_frame_length((uint8_t)length)) possible += std::to_string(length) + " ";
    }
    EXPECT_EQ(possible, "3 5 6 7 10 ");
}

// Payloads laid out from the table, field values in its order, and read back field by field.
TEST(WireFacts, PayloadsFromTheTable) {
    struct Case {
        uint8_t code;
        std::vector<uint16_t> values;
        std::vector<uint8_t> payload;
    } cases[] = {
        {RMEM, {0xFF, 0x1000, 0x0100, 0x0020}, {0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x20, 0x00}},
        {WMEM, {0x04, 0x0004, 0xC000, 0x1000}, {0x06, 0x04, 0x00, 0xC0, 0x04, 0x00, 0x00, 0x10}},
        {OUTB, {0x03F8, 0x41}, {0x04, 0xF8, 0x03, 0x41}},
        {OUTW, {0x0070, 0x1234}, {0x05, 0x70, 0x00, 0x34, 0x12}},
        {INW, {0x03F8}, {0x03, 0xF8, 0x03}},
        {BAUD, {0x03, 0x0060, 0x00}, {0x08, 0x03, 0x60, 0x00, 0x00}},
        {CALL, {0x1F80, 0x0000}, {0x09, 0x00, 0x00, 0x80, 0x1F}},
        {RREG, {}, {0x0A}},
    };
    for (const Case &c : cases) {
        const Request &r = *find_request(c.code);
        uint8_t payload[REQ_PAYLOAD_MAX] = {};
        int length = encode_payload(r, c.values.data(), payload);
        EXPECT_EQ(std::vector<uint8_t>(payload, payload + length), c.payload) << r.name;
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(field_value(r, payload, r.fields[i].name), c.values[i]) << r.name;
        EXPECT_EQ(field_value(r, payload, "nothing"), 0) << r.name;
    }
}

TEST(WireFacts, CharacterTime) {
    const struct {
        uint16_t divisor;
        uint8_t lcr;
        int half_bits;
        uint64_t ns;
    } cases[] = {
        {12, 0x03, 20, 1041666},     // 8N1 at 9600 baud
        {1, 0x03, 20, 86805},        // 8N1 at 115200 baud
        {1, 0x07, 22, 95486},        // 8N2
        {1, 0x0B, 22, 95486},        // 8 data bits, parity, 1 stop bit
        {12, 0x00, 14, 729166},      // 5N1
        {12, 0x04, 15, 781250},      // 5 data bits, 1.5 stop bits
        {12, 0x83, 20, 1041666},     // the latch bit is no part of the format
        {0, 0x03, 20, 5688888888u},  // divisor 0 counts as 65536
    };
    for (const auto &c : cases) {
        EXPECT_EQ(char_half_bits(c.lcr), c.half_bits) << int(c.lcr);
        EXPECT_EQ(char_time_ns(c.divisor, c.lcr), c.ns) << c.divisor << " " << int(c.lcr);
    }
}

}  // namespace
