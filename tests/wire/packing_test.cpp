// The packed block: the one encoder's exact bytes, the decoder's refusals (never a byte past
// the plain block), and every block packing back to its plain bytes.
#include "wire/packing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t n, uint8_t value) {
    return Bytes(n, value);
}
// The left operand is taken by value, so appending to it leaves the caller's vector as it was.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Values wrap after 255, and no two neighbours are equal, so these bytes hold no run.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i);
    return b;
}

// The block's header and body, the CRC left out.
Bytes packed_body(const Bytes &plain) {
    Bytes block(PACK_BLOCK_MAX);
    // The returned size covers header, body and CRC, so the CRC's bytes come off the end. Its
    // value, passed here as 0, never reaches the comparison.
    uint16_t size = pack_block(plain.data(), static_cast<uint16_t>(plain.size()), 0, block.data());
    return Bytes(block.begin(), block.begin() + size - PACK_CRC_BYTES);
}

// The length in block is two bytes, low byte first: 03 00 is a body of 3.
struct EncodeCase {
    const char *name;
    Bytes plain;
    Bytes block;  // kind, length, body
};

// A run is two bytes holding 8000 plus its length less one, high byte first, then the value: 4096
// zeros give 8F FF 00. Literals are led by their number less one. Runs are used only when shorter
// than the plain bytes: 1 2 9 9 9 9 would take 01 1 2 80 03 9, also 6 bytes, so it stays raw. In
// the last case, splitting off the three 9s would also make 8 bytes, so the row pins which form is
// chosen.
TEST(Packing, EachBlockHasOneForm) {
    const EncodeCase cases[] = {
        {"nothing", {}, {PACK_RAW, 0x00, 0x00}},
        {"3 equal bytes stay raw", repeat(3, 7), {PACK_RAW, 0x03, 0x00, 7, 7, 7}},
        {"5 equal bytes: a run of 3 bytes", repeat(5, 7), {PACK_RUNS, 0x03, 0x00, 0x80, 0x04, 7}},
        {"4096 zeros: one run", repeat(4096, 0), {PACK_RUNS, 0x03, 0x00, 0x8F, 0xFF, 0x00}},
        {"a run, then literals",
         repeat(8, 'A') + Bytes{'b', 'c'},
         {PACK_RUNS, 0x06, 0x00, 0x80, 0x07, 'A', 0x01, 'b', 'c'}},
        {"literals end where a run starts",
         Bytes{1, 2} + repeat(5, 9),
         {PACK_RUNS, 0x06, 0x00, 0x01, 1, 2, 0x80, 0x04, 9}},
        {"no shorter than the count: raw",
         Bytes{1, 2} + repeat(4, 9),
         {PACK_RAW, 0x06, 0x00, 1, 2, 9, 9, 9, 9}},
        {"a run of 3 stays among the literals",
         Bytes{1} + repeat(3, 9) + repeat(6, 0),
         {PACK_RUNS, 0x08, 0x00, 0x03, 1, 9, 9, 9, 0x80, 0x05, 0x00}},
    };
    for (const EncodeCase &c : cases) EXPECT_EQ(packed_body(c.plain), c.block) << c.name;
}

TEST(Packing, LiteralsSplitAt128AndIncompressibleBlocksGoRaw) {
    Bytes plain = counting(256) + repeat(300, 'A');
    Bytes body = packed_body(plain);
    // Three header bytes, two full literals of one lead byte and 128 data bytes each, then a
    // three-byte run.
    ASSERT_EQ(body.size(), 3u + 129 + 129 + 3);
    EXPECT_EQ(body[3], 0x7F);
    EXPECT_EQ(body[3 + 129], 0x7F);
    EXPECT_EQ(Bytes(body.end() - 3, body.end()), (Bytes{0x81, 0x2B, 'A'}));  // 300 = 0x12B + 1

    Bytes random(PACK_COUNT_MAX);
    // The fixed seed gives the same bytes on each run of the test.
    std::mt19937 gen(7);
    for (uint8_t &b : random) b = static_cast<uint8_t>(gen());
    body = packed_body(random);
    EXPECT_EQ(body[0], PACK_RAW);
    EXPECT_EQ(body.size(), 3u + PACK_COUNT_MAX);
}

struct DecodeCase {
    const char *name;
    uint8_t kind;
    Bytes body;
    uint16_t count;
    bool ok;
};

// The run rows sit either side of the limit: for a count of 10, 80 09 makes exactly 10, 80 0A
// makes 11 and 80 08 makes 9. In the last row 90 00 makes the full 4097, so it is the count itself
// that is refused.
TEST(Packing, TheDecoderRefusesWhatDoesNotMakeTheCount) {
    const DecodeCase cases[] = {
        {"raw of the count", PACK_RAW, {1, 2, 3}, 3, true},
        {"raw shorter than the count", PACK_RAW, {1, 2}, 3, false},
        {"a kind of 02", 0x02, {0x80, 0x02, 0}, 4, false},
        {"runs as long as the count", PACK_RUNS, {0x80, 0x03, 0, 0}, 4, false},
        {"a run that makes the count", PACK_RUNS, {0x80, 0x09, 5}, 10, true},
        {"a run past the count", PACK_RUNS, {0x80, 0x0A, 5}, 10, false},
        {"a run short of the count", PACK_RUNS, {0x80, 0x08, 5}, 10, false},
        {"a run cut after its length", PACK_RUNS, {0x80, 0x09}, 10, false},
        {"a literal past the body", PACK_RUNS, {0x05, 1, 2}, 10, false},
        {"a literal past the count", PACK_RUNS, {0x03, 1, 2, 3, 4}, 3 + 3, false},
        {"the longest run past a 4096 block", PACK_RUNS, {0xFF, 0xFF, 1}, 4096, false},
        {"a count over 4096", PACK_RUNS, {0x90, 0x00, 1}, 4097, false},
    };
    for (const DecodeCase &c : cases) {
        // Sixteen guard bytes follow the plain block; they must survive refused bodies as well as
        // good ones.
        Bytes plain(c.count + 16, 0xEE);
        EXPECT_EQ(unpack_body(c.kind, c.body.data(), static_cast<uint16_t>(c.body.size()),
                              plain.data(), c.count) == 1,
                  c.ok)
            << c.name;
        EXPECT_EQ(Bytes(plain.begin() + c.count, plain.end()), repeat(16, 0xEE))
            << c.name << ": written past the block";
    }
}

TEST(Packing, EveryBlockDecodesToItsPlainBytes) {
    std::mt19937 gen(11);
    for (int trial = 0; trial < 2000; trial++) {
        // The count runs from 0 to PACK_COUNT_MAX inclusive, so empty and full blocks can both
        // come up.
        uint16_t count = static_cast<uint16_t>(gen() % (PACK_COUNT_MAX + 1));
        Bytes plain(count);
        // Runs of random lengths over a few values: runs, literals and both mixed.
        for (size_t at = 0; at < plain.size();) {
            // Every third trial draws pieces of up to 600 bytes, long enough to pass the 128-byte
            // literal limit; the others stay at 12 or less.
            size_t n = std::min<size_t>(plain.size() - at, 1 + gen() % (trial % 3 ? 12 : 600));
            // With only four values in odd trials, neighbouring runs often join into one.
            uint8_t value = static_cast<uint8_t>(gen() % (trial % 2 ? 4 : 256));
            bool run = gen() % 2;
            for (size_t i = 0; i < n; i++)
                plain[at + i] = run ? value : static_cast<uint8_t>(gen());
            at += n;
        }
        Bytes block(PACK_BLOCK_MAX);
        // The CRC is the caller's to supply: an arbitrary value must come back unchanged from just
        // after the body.
        uint16_t size = pack_block(plain.data(), count, 0xA5A5A5A5, block.data());
        uint16_t length = pack_body_length(block.data());
        ASSERT_EQ(size, PACK_OVERHEAD + length);
        ASSERT_TRUE(pack_header_fits(block[0], length, count));
        ASSERT_EQ(pack_crc(block.data(), length), 0xA5A5A5A5u);
        Bytes back(count);
        ASSERT_TRUE(
            unpack_body(block[0], block.data() + PACK_HEADER_BYTES, length, back.data(), count));
        ASSERT_EQ(back, plain) << "trial " << trial;
    }
}

}  // namespace
