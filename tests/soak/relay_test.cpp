// The relay's follower of the host's frames: the frames it counts, what it counts the target
// still owes, and the checksum bytes it finds (and, at a rate of 1, takes off) after each data
// block toward the host, a packed block's size read from its header.
#include "soak/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/frames.h"

namespace {

std::vector<uint8_t> hex_bytes(const char *text) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(protocol::parse_hex_text(text, bytes)) << text;
    return bytes;
}

// What the cutter counts owed is loose by design: 2 for a SYNC, whose answer is 1 byte, and the
// whole answer of a refused frame. One step: bytes from the host ('h') or from the target ('t'),
// and for the target's bytes which of them the cutter takes off, one letter each: . passed on, x
// taken off.
struct Step {
    char from;
    std::vector<uint8_t> bytes;
    std::string cuts;
};

TEST(ChecksumCutter, FindsEachBlocksChecksumAndWhatIsOwed) {
    const std::vector<uint8_t> sync = frame_bytes({0x01}),
                               rmem4 = frame_bytes({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 4, 0}),
                               rpack16 = frame_bytes({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 16, 0}),
                               wpack16 = frame_bytes({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 16, 0}),
                               block16 = hex_bytes("01 03 00 80 0F 77 F4 33 06 C7");
    const struct {
        const char *what;
        std::vector<Step> steps;
        uint64_t frames, owed;
    } cases[] = {
        {"RMEM of 4: its checksum after the ACK and 4 bytes",
         {{'h', rmem4, ""},
          {'t', hex_bytes("33 01 02 03 04 F5 FF"), ".....xx"},
          {'h', sync, ""},
          {'t', {0x33}, "."}},
         2,
         1},
        {"RPACK of 16: its checksum after the ACK and the block its header sizes",
         {{'h', rpack16, ""},
          {'t', hex_bytes("33 01 03 00 80 0F 77 F4 33 06 C7 01 FD"), "...........xx"},
          {'h', sync, ""},
          {'t', {0x33}, "."}},
         2,
         1},
        {"RPACK refused: no block follows",
         {{'h', rpack16, ""}, {'t', {0x00}, "."}, {'h', sync, ""}, {'t', {0x33}, "."}},
         2,
         6},
        {"WPACK of 16: the host's block as long as its header says, then frames again",
         {{'h', wpack16, ""},
          {'t', {0x33}, "."},
          {'h', block16, ""},
          {'t', hex_bytes("01 FD"), "xx"},
          {'h', sync, ""},
          {'t', {0x33}, "."}},
         2,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChecksumCutter cutter(1.0, 1);
        for (const Step &s : c.steps) {
            std::string cuts;
            for (uint8_t b : s.bytes) {
                if (s.from == 'h')
                    cutter.host_byte(b);
                else
                    cuts += cutter.cut_next(b) ? 'x' : '.';
            }
            EXPECT_EQ(cuts, s.cuts);
        }
        EXPECT_EQ(cutter.frames, c.frames);
        EXPECT_EQ(cutter.owed, c.owed);
    }
}

}  // namespace
