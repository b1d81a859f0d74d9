// The in-process line: bytes both ways in virtual time, pacing, rate mismatch and faults.
#include "simulator/sim_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/simulator/wire.h"

using namespace simtarget;

namespace {

// What the host's UART sees of one received byte.
struct Arrival {
    uint8_t byte;
    uint8_t errors;
    uint64_t tick;
    bool operator==(const Arrival &) const = default;
};

// Drives a SimLine the way the host's 8250 model does: one tick per status read.
struct Host {
    SimLine &line;

    void put(uint8_t byte) {
        while (!line.can_send()) line.tick(false);
        line.send(byte);
    }
    void put(const Bytes &bytes) {
        for (uint8_t b : bytes) put(b);
    }
    // Everything that arrives within the next ticks status reads.
    std::vector<Arrival> listen(uint64_t ticks) {
        std::vector<Arrival> got;
        for (uint64_t i = 0; i < ticks; ++i) {
            line.tick(false);
            uint8_t byte, errors;
            if (line.receive(byte, errors)) got.push_back({byte, errors, line.now()});
        }
        return got;
    }
    Bytes values(uint64_t ticks) {
        Bytes out;
        for (const Arrival &a : listen(ticks)) out.push_back(a.byte);
        return out;
    }
};

const Bytes sync_frame = {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF};
const Bytes baud_to_1 = frame({0x08, 0x03, 0x01, 0x00, 0x00});
const Bytes rmem_16 = frame({0x07, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x10, 0x00});

TEST(SimLine, UnpacedAnswerIsThereAtTheNextStatusRead) {
    SimTarget target;
    SimLine line(target, {});
    Host host{line};
    host.put(sync_frame);
    uint64_t sent = line.now();
    std::vector<Arrival> got = host.listen(10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Arrival{0x33, 0x00, sent + 1}));
}

TEST(SimLine, ReceiverFullHoldsTheByte) {
    SimTarget target;
    SimLine line(target, {});
    Host host{line};
    host.put(sync_frame);
    uint8_t byte, errors;
    line.tick(true);
    EXPECT_FALSE(line.receive(byte, errors));
    line.tick(false);
    EXPECT_TRUE(line.receive(byte, errors));
    EXPECT_EQ(byte, 0x33);
}

TEST(SimLine, PacingKeepsOneCharacterTimeBetweenBytes) {
    SimTarget target;
    SimLineOptions options;
    options.pace = true;
    SimLine line(target, options);
    Host host{line};
    EXPECT_EQ(char_ticks(12), 1042u);  // 10 bits at 9600 baud
    EXPECT_EQ(char_ticks(1), 87u);     // 10 bits at 115200 baud

    // The transmitter stays busy for one character time after each byte.
    line.send(0x55);
    uint64_t busy = 0;
    while (!line.can_send()) {
        line.tick(false);
        ++busy;
    }
    EXPECT_EQ(busy, 1042u);
    host.put(Bytes(rmem_16.begin() + 1, rmem_16.end()));
    uint64_t last_sent = line.now();

    std::vector<Arrival> got = host.listen(30 * 1042);
    ASSERT_EQ(got.size(), 19u);                    // ACK, 16 bytes, checksum
    EXPECT_GE(got[0].tick, last_sent + 2 * 1042);  // last byte in flight, then the ACK
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].tick - got[i - 1].tick, 1042u);

    // After a rate switch on both ends the bytes come 87 ticks apart.
    host.put(baud_to_1);
    EXPECT_EQ(host.values(3000), Bytes{0x33});
    line.set_format(1, 0x03);
    host.put(rmem_16);
    got = host.listen(3000);
    ASSERT_EQ(got.size(), 19u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].tick - got[i - 1].tick, 87u);
    EXPECT_LT(got.back().tick - got.front().tick, 19u * 87);
}

TEST(SimLine, AByteWaitSpansFourCharacterTimesAtEveryRate) {
    for (uint16_t divisor : {1, 12, 96, 192, 384, 768, 1536}) {
        SimTarget target;
        SimLine line(target, {});
        line.set_format(divisor, 0x03);
        for (int i = 0; i < 65536; i++) line.tick(false);
        EXPECT_GE(line.now(), divisor >= 192 ? 4 * char_ticks(divisor) : 65536u) << divisor;
    }
}

TEST(SimLine, RateSwitchOrderMatters) {
    {
        // Host switches first: the BAUD frame arrives garbled and is never acknowledged.
        SimTarget target;
        SimLine line(target, {});
        Host host{line};
        line.set_format(1, 0x03);
        host.put(baud_to_1);
        for (const Arrival &a : host.listen(100)) EXPECT_NE(a.byte, 0x33);
        EXPECT_EQ(target.divisor(), 12);
    }
    {
        // Host switches before the ACK has arrived: it reads garbage with a framing error.
        SimTarget target;
        SimLine line(target, {});
        Host host{line};
        host.put(baud_to_1);
        line.set_format(1, 0x03);
        std::vector<Arrival> got = host.listen(100);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].byte, 0x00);
        EXPECT_EQ(got[0].errors, 0x08);
    }
    {
        // Acknowledged at the old rate, then both ends at the new one.
        SimTarget target;
        SimLine line(target, {});
        Host host{line};
        host.put(baud_to_1);
        std::vector<Arrival> got = host.listen(100);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].byte, 0x33);
        EXPECT_EQ(got[0].errors, 0x00);
        EXPECT_EQ(target.divisor(), 1);
        line.set_format(1, 0x03);
        host.put(sync_frame);
        EXPECT_EQ(host.values(100), Bytes{0x33});
        // A host still at the old rate is not understood.
        line.set_format(12, 0x03);
        host.put(sync_frame);
        for (const Arrival &a : host.listen(100)) EXPECT_NE(a.byte, 0x33);
    }
}

TEST(SimLine, StallDelaysBothDirections) {
    SimTarget target;
    SimLineOptions options;
    ASSERT_TRUE([&] {
        std::string error;
        return parse_faults("stall=1,stallms=2", options.faults, error);
    }());
    SimLine line(target, options);
    Host host{line};
    host.put(sync_frame);
    uint64_t sent = line.now();
    std::vector<Arrival> got = host.listen(10000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].byte, 0x33);
    EXPECT_EQ(got[0].tick, sent + 4000);  // 2 ms toward the target, 2 ms back
}

TEST(SimLine, InjectedNakReachesTheTarget) {
    SimTarget target;
    SimLineOptions options;
    options.faults.nak = 1;
    SimLine line(target, options);
    Host host{line};
    host.put(sync_frame);
    host.put(sync_frame);
    EXPECT_EQ(hex(host.values(10)), "00 00");
}

// A program that RUN started gets line time: RUN_INSTRUCTIONS_PER_US instructions a
// microsecond, while the line looks at it once a slice at least; one waiting in HLT lets the
// host wait as long as it likes; a byte from the host breaks in at the next status read.
TEST(SimLine, ARunningProgramTakesLineTimeAndABreakIn) {
    const struct {
        const char *what;
        Bytes code;            // at 1F00:0100
        uint64_t quiet_ticks;  // what the line grants after the ACK
        bool break_in;
        Bytes stop;        // the stop block after the ACK
        uint64_t stop_at;  // its first byte's tick after the ACK's
    } rows[] = {
        {"3,202 instructions to a breakpoint",
         {0xB9, 0x80, 0x0C, 0xE2, 0xFE, 0xCC},
         RUN_SLICE_US - 1,
         false,
         {0x01, 0x03, 0xFB, 0xFF},
         100},
        {"an endless loop broken in",
         {0xEB, 0xFE},
         RUN_SLICE_US - 1,
         true,
         {0x06, 0x00, 0xF9, 0xFF},
         2},
        {"a HLT broken in", {0xF4}, UINT64_MAX, true, {0x06, 0x00, 0xF9, 0xFF}, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        SimTarget target;
        std::memcpy(target.main_memory() + 0x1F100, row.code.data(), row.code.size());
        SimLine line(target, {});
        Host host{line};
        host.put(frame({RUN}));
        std::vector<Arrival> ack = host.listen(1);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0].byte, ACK);
        line.tick(false);  // the program's first instructions
        EXPECT_EQ(line.take_quiet_ticks(), row.quiet_ticks);
        if (row.break_in) host.put(BREAK_IN);
        std::vector<Arrival> got = host.listen(200);
        Bytes stop;
        for (const Arrival &a : got) stop.push_back(a.byte);
        EXPECT_EQ(hex(stop), hex(row.stop));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].tick - ack[0].tick, row.stop_at);
        EXPECT_EQ(line.take_quiet_ticks(), UINT64_MAX);
    }
}

// A card WMEM of 4,096 bytes cut off after 100, then a pause of line time, then the next
// host's SYNC. A pause of the frame time-out (16 character times, at least 250 ms) drops the
// block: the SYNC is answered at once and the card keeps its contents. A shorter pause (a
// slow host) keeps the block open, and the SYNC goes in as data.
struct CutOff {
    const char *what;
    uint16_t divisor;
    uint64_t pause_us;
    Bytes answer;                    // to the SYNC
    std::vector<std::string> later;  // the target's log after the WMEM's ACK
};

const char dropped[] =
    "WMEM space=04 seg=0000 off=0000 count=1000 dropped after 100 of 4096 data bytes: the line "
    "went quiet";

const CutOff cut_offs[] = {
    {"9600 baud, 250 ms", 12, 250000, {0x33}, {dropped, "SYNC -> ack"}},
    {"9600 baud, just under 250 ms", 12, 249999, {}, {}},
    {"115200 baud, 250 ms", 1, 250000, {0x33}, {dropped, "SYNC -> ack"}},
    {"300 baud, 16 characters", 384, 534000, {0x33}, {dropped, "SYNC -> ack"}},
    {"300 baud, 250 ms is too short", 384, 250000, {}, {}},
};

TEST(SimLine, AFrameTimeOutDropsAnUnfinishedCardBlock) {
    for (const CutOff &c : cut_offs) {
        SCOPED_TRACE(c.what);
        SimTarget target;
        std::vector<std::string> log;
        target.set_log([&](const std::string &line) { log.push_back(line); });
        target.start_at(c.divisor);
        SimLine line(target, {});
        line.set_format(c.divisor, 0x03);
        Host host{line};
        host.put(frame({0x06, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}));
        EXPECT_EQ(hex(host.values(10)), "33");
        host.put(Bytes(100, 0xA5));
        log.clear();
        for (uint64_t start = line.now(); line.now() - start < c.pause_us;) line.tick(false);
        host.put(sync_frame);
        EXPECT_EQ(hex(host.values(10)), hex(c.answer));
        EXPECT_EQ(log, c.later);
        Bytes card(target.card_memory(), target.card_memory() + 4096);
        Bytes pattern;
        for (uint32_t a = 0; a < 4096; ++a) pattern.push_back(card_pattern(a));
        EXPECT_TRUE(card == pattern);
    }
}

// A fixed session over a faulty line; returns everything the host saw, with timing.
std::vector<Arrival> faulty_session(uint64_t seed) {
    SimTarget target;
    SimLineOptions options;
    options.seed = seed;
    std::string error;
    EXPECT_TRUE(
        parse_faults("drop=0.02,flip=0.02,insert=0.02,status=0.02,nak=0.1,stall=0.01,"
                     "stallms=1",
                     options.faults, error));
    SimLine line(target, options);
    Host host{line};
    std::vector<Arrival> all;
    for (int i = 0; i < 40; ++i) {
        host.put(rmem_16);
        std::vector<Arrival> got = host.listen(3000);
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

TEST(SimLine, FaultsAreReproducibleFromTheSeed) {
    std::vector<Arrival> first = faulty_session(42);
    EXPECT_EQ(first, faulty_session(42));
    EXPECT_NE(first, faulty_session(43));

    // The faults really happened: the clean session gives 40 identical 19-byte answers.
    SimTarget target;
    SimLine line(target, {});
    Host host{line};
    host.put(rmem_16);
    Bytes clean = host.values(100);
    ASSERT_EQ(clean.size(), 19u);
    size_t errors = 0;
    for (const Arrival &a : first) errors += a.errors != 0;
    EXPECT_GT(errors, 0u);
    Bytes seen;
    for (const Arrival &a : first) seen.push_back(a.byte);
    Bytes forty_clean;
    for (int i = 0; i < 40; ++i) forty_clean = forty_clean + clean;
    EXPECT_NE(hex(seen), hex(forty_clean));
}

}  // namespace
