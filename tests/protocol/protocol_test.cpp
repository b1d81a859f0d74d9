// The shared decoder: request text, the frame parser, and trace lines written and read back.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "trace/trace_format.h"

namespace {

std::string describe(const std::string &payload) {
    std::vector<uint8_t> p = hex_bytes(payload);
    return protocol::describe_request(p.data(), p.size());
}

// Words travel low byte first, so F8 03 is port 03F8, and an address has its offset before its
// segment although the text shows seg first. The last two rows are the fallbacks: an unknown code
// is shown as a number, and a known code with the wrong number of bytes shows its length instead
// of its fields.
TEST(RequestText, NamesTheRequestAndItsFields) {
    const struct {
        const char *payload;
        const char *text;
    } cases[] = {
        {"00", "XREQ"},
        {"01", "SYNC"},
        {"02 F8 03", "INB port=03F8"},
        {"03 71 00", "INW port=0071"},
        {"04 F8 03 41", "OUTB port=03F8 value=41"},
        {"05 00 03 34 12", "OUTW port=0300 value=1234"},
        {"06 04 00 10 08 00 88 03", "WMEM space=04 seg=0008 off=1000 count=0388"},
        {"07 FF 00 01 00 10 20 00", "RMEM space=FF seg=1000 off=0100 count=0020"},
        {"08 03 01 00 00", "BAUD format=03 divisor=0001 tail=00"},
        {"09 00 00 80 1F", "CALL seg=1F80 off=0000"},
        {"0A", "RREG"},
        {"0B", "WREG"},
        {"0C", "QUERY"},
        {"0D 04 00 C0 04 00 00 10", "DIGEST space=04 seg=0004 off=C000 count=1000"},
        {"0E FF 00 01 00 10 00 10", "RPACK space=FF seg=1000 off=0100 count=1000"},
        {"0F 04 00 00 00 00 10 00", "WPACK space=04 seg=0000 off=0000 count=0010"},
        {"7F", "request 7F"},
        {"07 FF 00", "RMEM length=3"},
    };
    for (const auto &c : cases) EXPECT_EQ(describe(c.payload), c.text) << c.payload;
}

// What follows an acknowledged RPACK and WPACK: a packed block of the count's bytes, one way or
// the other; and how many bytes of a packed block are still to come after its first ones.
TEST(PackedBlocks, TheExchangeAndTheBytesStillToCome) {
    std::vector<uint8_t> rpack = hex_bytes("0E FF 00 01 00 10 00 10"),
                         wpack = hex_bytes("0F FF 00 01 00 10 10 00");
    protocol::Exchange r = protocol::exchange_of(rpack.data(), rpack.size()),
                       w = protocol::exchange_of(wpack.data(), wpack.size());
    EXPECT_EQ(r.data, Request::FROM_TARGET);
    EXPECT_EQ(r.count, 0x1000);
    EXPECT_TRUE(r.packed);
    EXPECT_EQ(w.data, Request::TO_TARGET);
    EXPECT_EQ(w.count, 0x0010);
    EXPECT_TRUE(w.packed);
    // A block is a kind byte, a body length of two bytes, the body and a CRC-32 of four. Until the
    // three header bytes are in, only the rest of the header can be counted; 01 03 00 then gives 3
    // + 4 = 7. FF FF gives 65535 + 4 = 0x10003, which is why left needs more than 16 bits.
    const struct {
        const char *first;  // the block's first bytes
        uint32_t left;
    } cases[] = {
        {"", 3},
        {"01", 2},
        {"01 03", 1},
        {"01 03 00", 7},              // a body of 3 and the CRC-32
        {"01 03 00 80 0F 77 F4", 3},  // the rest of the CRC-32
        {"01 03 00 80 0F 77 F4 33 06 C7", 0},
        {"00 00 10", 0x1004},   // a raw body of 4096 bytes
        {"00 00 00", 4},        // the empty block: its CRC-32 only
        {"02 FF FF", 0x10003},  // a header no count fits: its length still counts
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> first = hex_bytes(c.first);
        EXPECT_EQ(protocol::packed_bytes_left(first.data(), first.size()), c.left) << c.first;
    }
}

// Feeds bytes; the results as letters: . more, L bad length, F frame.
std::string parse(protocol::FrameParser &parser, const std::string &bytes) {
    std::string results;
    // The result of feed is the index into the string, so the letters hold only while more, bad
    // length and frame are 0, 1 and 2. There is one letter per byte: its place tells which byte
    // caused it.
    for (uint8_t b : hex_bytes(bytes)) results += ".LF"[parser.feed(b)];
    return results;
}

// One parser goes through all three parts, so the later ones also show that it hunts again after a
// frame. In the first, the second 55 restarts the lead-in, and raw() begins there.
TEST(FrameParser, HuntsForTheLeadInAndRefusesImpossibleLengths) {
    protocol::FrameParser parser;
    EXPECT_EQ(parse(parser, "00 55 55 AA 03 01 FE FF"), ".......F");
    EXPECT_EQ(hex_text(parser.raw()), "55 AA 03 01 FE FF");
    EXPECT_TRUE(parser.checksum_ok());

    // Length 04 is refused on the spot and the hunt resumes with the next byte. The second frame
    // is complete, hence F, though its checksum is off: 02 + 80 + 00 is 0082, whose complement is
    // FF7D, not FE7D.
    EXPECT_EQ(parse(parser, "55 AA 04 55 AA 05 02 80 00 7D FE"), "..L.......F");
    EXPECT_EQ(hex_text(parser.payload()), "02 80 00");
    EXPECT_EQ(parser.received_checksum(), 0xFE7D);
    EXPECT_FALSE(parser.checksum_ok());

    // The 00 breaks the lead-in, so the AA after it counts for nothing and 03 is not taken as a
    // length.
    EXPECT_EQ(parse(parser, "55 00 AA 03"), "....");
    EXPECT_TRUE(parser.idle());
}

TEST(TraceLines, ReadBackAsWritten) {
    const uint8_t frame[] = {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF};
    std::string line = trace::format_event(12, trace::FRAME, "SYNC", frame, sizeof frame);
    EXPECT_EQ(line, "    12 FRAME    SYNC | 55 AA 03 01 FE FF\n");
    EXPECT_EQ(trace::format_event(1234567, trace::GIVEUP, ""), "1234567 GIVEUP\n");

    trace::Event e;
    std::string error;
    ASSERT_TRUE(trace::parse_event(line.substr(0, line.size() - 1), e, error)) << error;
    EXPECT_EQ(e.ms, 12u);
    EXPECT_EQ(e.kind, "FRAME");
    EXPECT_EQ(e.fields, "SYNC");
    EXPECT_EQ(hex_text(e.bytes), "55 AA 03 01 FE FF");
    EXPECT_EQ(trace::direction_of(e), trace::Direction::HOST);

    ASSERT_TRUE(trace::parse_event("  3 DATA     from-target count=0002 | 01 02", e, error));
    EXPECT_EQ(trace::direction_of(e), trace::Direction::TARGET);
    // A comment line parses as a success with an empty kind, so a caller has to look at kind
    // before using the event.
    ASSERT_TRUE(trace::parse_event("# a comment", e, error));
    EXPECT_EQ(e.kind, "");
}

TEST(TraceLines, RefuseWhatIsNoEvent) {
    const struct {
        const char *line;
        const char *error;
    } cases[] = {
        {"FRAME SYNC | 55 AA 03 01 FE FF", "no time stamp"},
        {"12", "no time stamp"},
        {"12 ", "no event after the time stamp"},
        {"12 NOISE something", "unknown event NOISE"},
        {"12 ANSWER ACK | 3", "bad bytes after '|'"},
        {"12 ANSWER ACK | 333", "bad bytes after '|'"},
        {"12 TIMEOUT answer to SYNC | 33", "TIMEOUT carries no bytes"},
    };
    for (const auto &c : cases) {
        // Fresh for each row, so that an error text left by the row before cannot pass for this
        // one's.
        trace::Event e;
        std::string error;
        EXPECT_FALSE(trace::parse_event(c.line, e, error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

}  // namespace
