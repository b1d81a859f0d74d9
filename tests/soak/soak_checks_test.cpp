// The soak's checks: how a wrong outcome is classed (stale, blind, other), its random images,
// and what the target held where D and R read, from its request log.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "soak/soak_session.h"
#include "wire/packing.h"

namespace {

// The block size is handed to classify_wrong, so the cases need not use the 0x1000-byte blocks of
// the random images.
constexpr size_t BLOCK = 16;  // small blocks keep the cases readable

// Four blocks, each with its own byte sum.
SoakBytes image() {
    // Block k starts at 113k and climbs by 7, modulo 256. The four sums are 840, 2648, 1640 and
    // 2168, so a block copied over another always changes the sum and cannot pass for blind.
    SoakBytes b(4 * BLOCK);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 7 + i / BLOCK);
    return b;
}

// Both block numbers count whole BLOCKs, and both images must hold the block named: other has two
// blocks, so from_block is at most 1 there.
void copy_block(SoakBytes &to, size_t block, const SoakBytes &from, size_t from_block) {
    std::copy(from.begin() + from_block * BLOCK, from.begin() + (from_block + 1) * BLOCK,
              to.begin() + block * BLOCK);
}

// damage edits a fresh copy of want in place; its second argument is the other known image, and
// wrong is the class expected for the result.
struct Case {
    const char *name;
    std::function<void(SoakBytes &got, const SoakBytes &other)> damage;
    Wrong wrong;
};

TEST(SoakClassify, WrongBlocksAreStaleBlindOrOther) {
    SoakBytes want = image();
    SoakBytes other(2 * BLOCK, 0x5A);  // a known image besides want
    const Case cases[] = {
        {"unchanged", [](SoakBytes &, const SoakBytes &) {}, Wrong::none},
        {"block 2 holds block 1",
         [&](SoakBytes &g, const SoakBytes &) { copy_block(g, 2, want, 1); }, Wrong::stale},
        {"block 0 holds a block of another image",
         [](SoakBytes &g, const SoakBytes &o) { copy_block(g, 0, o, 1); }, Wrong::stale},
        {"two changes that cancel in the sum",
         [](SoakBytes &g, const SoakBytes &) {
             // Byte 19 goes from 134 to 138 and byte 25 from 176 to 172. Neither wraps past a
             // byte, so the block's sum stays 2648 though its content is wrong.
             g[BLOCK + 3] += 4;
             g[BLOCK + 9] -= 4;
         },
         Wrong::blind},
        {"a copy beside a blind block",
         [&](SoakBytes &g, const SoakBytes &) {
             // Block 0 alone would be blind (7 and 14 become 11 and 10); the copy in block 3 must
             // win, so stale ranks above blind.
             g[1] += 4;
             g[2] -= 4;
             copy_block(g, 3, want, 2);
         },
         Wrong::stale},
        {"one flipped bit", [](SoakBytes &g, const SoakBytes &) { g[5] ^= 0x01; }, Wrong::other},
        {"shorter", [](SoakBytes &g, const SoakBytes &) { g.resize(3 * BLOCK); }, Wrong::other},
    };
    for (const Case &c : cases) {
        SoakBytes got = want;
        c.damage(got, other);
        EXPECT_EQ(classify_wrong(want, got, {&other}, BLOCK), c.wrong) << c.name;
    }
}

// The 5-byte tail should be all 2 (sum 10) but is all 1 (sum 5), so it is not blind either.
TEST(SoakClassify, APartBlockAtTheEndIsComparedWithBlocksOfItsLength) {
    SoakBytes want(BLOCK + 5, 1);
    std::fill(want.begin() + BLOCK, want.end(), 2);
    SoakBytes got(BLOCK + 5, 1);  // the tail holds the start of block 0: not a copy of a block
    EXPECT_EQ(classify_wrong(want, got, {}, BLOCK), Wrong::other);
}

// The images hold blocks that pack well and blocks that do not pack at all, so that a soak
// with the extensions moves both kinds of packed block.
TEST(SoakClassify, NoTwoBlocksOfTheRandomImagesShareASumAndOneInFourPacks) {
    simtarget::FaultRng rng(3);
    std::vector<bool> used;
    SoakBytes a(0x100000), b(0x80000);
    // used carries over from a to b, which keeps the sums distinct across both images, not just
    // within one.
    random_image(rng, a, used);
    random_image(rng, b, used);
    std::vector<int> seen(0x10000);
    for (const SoakBytes *image : {&a, &b}) {
        for (size_t at = 0; at < image->size(); at += 0x1000) {
            uint16_t sum = 0;
            for (size_t i = at; i < at + 0x1000; i++) sum = (uint16_t)(sum + (*image)[i]);
            // The count is read before it is raised, so the second block with a given sum fails
            // here. The 384 blocks share 65536 possible sums.
            EXPECT_EQ(seen[sum]++, 0) << "block at " << at;
            static uint8_t body[0x1000];
            uint16_t packed = pack_runs(image->data() + at, 0x1000, body);
            // Blocks 1, 5, 9 and so on of each image must pack to under half their size; for the
            // others pack_runs must return 0, meaning no packed form.
            if (at / 0x1000 % 4 == 1) {
                EXPECT_TRUE(packed > 3 && packed < 0x800) << "block at " << at;
            } else {
                EXPECT_EQ(packed, 0) << "block at " << at;
            }
        }
    }
}

// exact tells whether the memory at exit still stands for what was read. sum is the logged sum of
// the matching read, or -1, which no 16-bit sum can equal, when there is none.
struct DumpCase {
    const char *name;
    std::vector<std::string> log;
    bool exact;
    long sum;
};

// The dump covers 2000:0000 for 0x10 bytes, linear 0x20000 to 0x2000F. Writes are matched by
// linear address: 1FFF:0018 is 0x20008, inside, while 1FFF:0000 for 0x10 bytes ends at 0x1FFFF,
// just short. The WPACK at offset 000F touches only the last byte, and counts even with a bad
// block.
TEST(SoakHeld, ADumpIsTheMemoryAtExitUnlessTheRangeWasWrittenAfterIt) {
    const std::string read = "RMEM space=FF seg=2000 off=0000 count=0010 -> ack, sum=F00F";
    const DumpCase cases[] = {
        {"never read", {}, true, -1},
        {"read", {read}, true, 0xF00F},
        {"a nak is no read",
         {read, "RMEM space=FF seg=2000 off=0000 count=0010 -> 00 (injected nak)"},
         true,
         0xF00F},
        {"written before",
         {"WMEM space=FF seg=2000 off=0000 count=0010 -> ack, sum=1234", read},
         true,
         0xF00F},
        {"written after",
         {read, "WMEM space=FF seg=1FFF off=0018 count=0001 -> ack, sum=FFFE"},
         false,
         0xF00F},
        {"written after by a WPACK, its block bad",
         {read,
          "WPACK space=FF seg=2000 off=000F count=0010 -> ack, kind=runs, length=0003, "
          "sum=02ED (bad block)"},
         false,
         0xF00F},
        {"after, just below",
         {read, "WMEM space=FF seg=1FFF off=0000 count=0010 -> ack, sum=FFFE"},
         true,
         0xF00F},
        {"after, on the card",
         {read, "WMEM space=04 seg=2000 off=0000 count=0010 -> ack, sum=FFFE"},
         true,
         0xF00F},
        {"another range read",
         {"RMEM space=FF seg=2000 off=0000 count=0011 -> ack, sum=0001"},
         true,
         -1},
    };
    SoakBytes memory(0x100000);
    for (size_t i = 0; i < memory.size(); i++) memory[i] = (uint8_t)i;
    for (const DumpCase &c : cases) {
        Held held = held_for_dump(c.log, memory, 0x2000, 0, 0x10);
        EXPECT_EQ(held.exact, c.exact) << c.name;
        EXPECT_EQ(held.sum, c.sum) << c.name;
        SoakBytes at_exit(memory.begin() + 0x20000, memory.begin() + 0x20010);
        // After a later write the final memory no longer shows what the read returned, so the
        // bytes are compared only for exact cases.
        if (c.exact) {
            EXPECT_EQ(held.bytes, at_exit) << c.name;
        }
    }
}

TEST(SoakHeld, TheRegistersAreThoseOfTheLastBlockSentBeforeALine) {
    const std::vector<std::string> log = {
        "SYNC -> ack", "RREG -> ack, sum=FD81", "WREG -> ack, sum=FD3B", "RREG -> ack, sum=FD3B",
        "WMEM space=FF seg=2000 off=0000 count=00C8 -> ack, sum=1234"};
    EXPECT_EQ(register_sum_before(log, 1), -1);
    EXPECT_EQ(register_sum_before(log, 3), 0xFD81);
    EXPECT_EQ(register_sum_before(log, log.size()), 0xFD3B);
}

}  // namespace
