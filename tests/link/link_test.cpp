// The UART driver and request framing against a scripted peer.
#include "link/link.h"

#include <functional>

#include "link/platform.h"
#include "platform/ports.h"
#include "tests/support/harness.h"

namespace {

class LinkTest : public HostFixture {};

void build(const std::vector<uint8_t> &payload) {
    req_begin();
    for (uint8_t b : payload) req_byte(b);
}

TEST_F(LinkTest, FramesCarryLengthAndChecksum) {
    struct Case {
        const char *payload;
        const char *frame;
    } cases[] = {
        {"01", "55 AA 03 01 FE FF"},
        {"07 FF 00 01 00 10 20 00", "55 AA 0A 07 FF 00 01 00 10 20 00 C8 FE"},
        {"04 F8 03 41", "55 AA 06 04 F8 03 41 BF FE"},
        {"00", "55 AA 03 00 FF FF"},
    };
    for (const Case &c : cases) {
        peer.sent.clear();
        peer.answer({"33"});
        build(hex_bytes(c.payload));
        EXPECT_EQ(send_request(), 1) << c.payload;
        EXPECT_EQ(peer.sent_text(), c.frame) << c.payload;
    }
}

TEST_F(LinkTest, WordsGoLowByteFirst) {
    peer.answer({"33"});
    req_begin();
    req_byte(0x02);
    req_word(0x03F8);
    ASSERT_EQ(send_request(), 1);
    EXPECT_EQ(peer.sent_text(), "55 AA 05 02 F8 03 02 FF");
}

TEST_F(LinkTest, AnythingButAckGetsTheSameFrameAgain) {
    peer.answer({"00", "34", "33"});
    ASSERT_EQ(mon_sync(), 1);
    EXPECT_EQ(peer.events, (std::vector<std::string>{"55 AA 03 01 FE FF", "55 AA 03 01 FE FF",
                                                     "55 AA 03 01 FE FF"}));
}

TEST_F(LinkTest, AWrongAnswerIsDrainedBeforeTheResend) {
    // The monitor is out of step and still sending: those bytes are not taken as answers.
    peer.answer({"41 42 33 43", "33"});
    ASSERT_EQ(mon_sync(), 1);
    EXPECT_EQ(peer.events.size(), 2u);
    // The wrong answer, three discarded bytes, then quiet for a data-byte wait.
    EXPECT_EQ(peer.tick_of(6) - peer.tick_of(5), 1 + 3 + 65536 + 1u);
}

// A line that sends a byte every millisecond and never falls quiet: the drain of the wrong
// answer ends at its limit, the line is checked with SYNC, and a key ends it all at once.
TEST_F(LinkTest, ANoisyLineEndsTheDrainAndAKeyEndsTheWait) {
    std::string noise;
    for (int i = 0; i < 5000; i++) noise += "41 ~1000 ";
    peer.preload(noise.c_str());
    key_from(2000000);
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_GE(peer.events.size(), 3u);  // the SYNC, then SYNCs that check the line
    EXPECT_LT(peer.now, 2000000u + 2 * DRAIN_KEY_READS);
}

// A sender that never stops: a byte at every status read, so the drain of the wrong answer
// never sees a quiet read. Each byte counts as DRAIN_BYTE_READS + 1 reads, so the key is
// looked at every 63 bytes and ends the drain within that; nothing more is sent.
TEST_F(LinkTest, ASenderThatNeverStopsEndsTheDrainAtTheKey) {
    std::string stream;
    for (int i = 0; i < 20000; i++) stream += "41 ";
    peer.preload(stream.c_str());
    key_from(1000);
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_EQ(peer.sent_text(), "55 AA 03 01 FE FF");
    EXPECT_GE(peer.now, 1000u);
    EXPECT_LE(peer.now, 1000u + DRAIN_KEY_READS / (DRAIN_BYTE_READS + 1) + 1);
    EXPECT_EQ(key_waiting(), 1);
}

TEST_F(LinkTest, SilenceResendsAfterTheFullReceiveWait) {
    peer.answer({"", "33"});
    ASSERT_EQ(mon_sync(), 1);
    ASSERT_EQ(peer.sent.size(), 12u);
    // Five passes of 65,536 status reads, then the first byte of the next frame takes one more.
    EXPECT_EQ(peer.tick_of(6) - peer.tick_of(5), 327680u + 1);
}

TEST_F(LinkTest, AnAckAlreadyWaitingAcknowledgesTheFrame) {
    peer.preload("33");
    ASSERT_EQ(mon_sync(), 1);
    EXPECT_EQ(peer.events.size(), 1u);
}

TEST_F(LinkTest, ErrorBitsOnTheAnswerAreNotExamined) {
    peer.answer({"33/0C"});
    ASSERT_EQ(mon_sync(), 1);
    EXPECT_EQ(peer.events.size(), 1u);
}

TEST_F(LinkTest, KeyWaitingFromTheStartSendsNothing) {
    key_from(0);
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(key_waiting(), 1);  // the keystroke is still there
    EXPECT_EQ(key_waiting(), 1);
}

TEST_F(LinkTest, KeyDuringAnAttemptEndsAtTheNextAttempt) {
    key_from(3);  // pressed while the first frame goes out
    peer.answer({"00"});
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_EQ(peer.sent_text(), "55 AA 03 01 FE FF");
}

TEST_F(LinkTest, AnAcknowledgedAttemptSucceedsDespiteTheKey) {
    key_from(3);
    peer.answer({"33"});
    EXPECT_EQ(mon_sync(), 1);
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_EQ(peer.sent.size(), 6u);
}

TEST_F(LinkTest, NothingConnectedResendsUntilAKey) {
    key_from(5 * (6 + 327680));  // five whole attempts with no answer
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_EQ(peer.events.size(), 5u);
    EXPECT_EQ(key_waiting(), 1);
}

TEST_F(LinkTest, UartGetReportsDataAndStatus) {
    struct Case {
        const char *answer;
        uint16_t status;
        int bad;
    } cases[] = {
        {"41", 0x0041, 0},    {"41/10", 0x1041, 0}, {"41/02", 0x0241, 1},
        {"41/04", 0x0441, 1}, {"41/08", 0x0841, 1},
    };
    for (const Case &c : cases) {
        peer.preload(c.answer);
        uint16_t status = uart_get();
        EXPECT_EQ(status, c.status) << c.answer;
        EXPECT_EQ(link_bad(status), c.bad) << c.answer;
    }
}

TEST_F(LinkTest, UartGetTimesOutAfterItsCountedReads) {
    uint64_t before = platform_uart().status_reads();
    uint16_t status = uart_get();
    EXPECT_EQ(status, 0x8000);
    EXPECT_EQ(platform_uart().status_reads() - before, 327680u);
}

// Over a run and a quiet spell the seam's reads reach neither the model nor the line: the
// bytes arrive, the time-out counts its reads, and the line hears of each stretch once.
TEST_F(LinkTest, ReadsOverARunAndAQuietSpellAreCountedWithoutTheLine) {
    SpellLine line;
    line.after = UINT64_MAX;  // quiet until the host writes
    line.run = {0x41, 0x42};
    platform_uart().attach(&line);
    port_out(port_base + UART_IER, 0);  // the window opens after a call into the model
    uint64_t before = platform_uart().status_reads(), data_before = platform_data_reads();
    EXPECT_EQ(uart_get(), 0x0041);
    EXPECT_EQ(uart_get(), 0x0042);
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(platform_uart().status_reads() - before, 2 + 327680u);
    EXPECT_EQ(line.ticks, 1u);  // the read that found the run used up
    platform_uart().attach(&peer);
    // The looks at the key, one per 100,000 reads at 9600, hear of the reads so far.
    EXPECT_EQ(line.reports, (std::vector<std::pair<uint64_t, size_t>>{
                                {2, 2}, {99997, 0}, {100000, 0}, {100000, 0}, {27682, 0}}));
    EXPECT_EQ(platform_data_reads() - data_before, 2u);
}

// A counted wait of status reads: the quiet spells the line grants are answered in one step
// each (the line hears of them once, and no read reaches it), the reads after a spell reach
// the line one by one, and a read with a bit of the mask ends the wait.
TEST_F(LinkTest, PortInUntilCountsItsReadsAndTakesAQuietSpellInOneStep) {
    struct Case {
        const char *what;
        std::vector<uint64_t> spells;  // what take_quiet_ticks grants, one per call (then 0)
        const char *run;               // bytes the line hands over as a run
        uint8_t mask;
        uint32_t count;
        uint8_t value;  // what port_in_until returns
        uint32_t made;
        uint64_t ticks;  // reads that reached the line
        std::vector<std::pair<uint64_t, size_t>> reports;
    } cases[] = {
        {"longer spell", {100000}, "", LSR_DATA_READY, 65536, 0x60, 65536, 0, {{65536, 0}}},
        {"shorter spell", {1000}, "", LSR_DATA_READY, 1010, 0x60, 1010, 10, {{1000, 0}}},
        {"spells", {300, 400}, "", LSR_DATA_READY, 2000, 0x60, 2000, 1300, {{300, 0}, {400, 0}}},
        {"quiet has the bit", {100000}, "", LSR_THR_EMPTY, 65536, 0x60, 1, 0, {{1, 0}}},
        {"a run waiting", {100000}, "41", LSR_DATA_READY, 65536, 0x61, 1, 0, {{1, 1}}},
        {"no reads", {100000}, "", LSR_DATA_READY, 0, 0x00, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SpellLine line;
        line.spells.assign(c.spells.begin(), c.spells.end());
        line.run = hex_bytes(c.run);
        platform_uart().attach(&line);
        port_out(port_base + UART_IER, 0);  // the window opens after a call into the model
        if (line.run.empty()) {
            (void)port_in(port_base + UART_LSR);  // the read that is granted the first spell
            line.ticks = 0;
        }
        uint32_t made = 99;
        uint8_t value = port_in_until(port_base + UART_LSR, c.mask, c.count, made);
        platform_uart().attach(&peer);
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(made, c.made) << c.what;
        EXPECT_EQ(line.ticks, c.ticks) << c.what;
        EXPECT_EQ(line.reports, c.reports) << c.what;
    }
}

TEST_F(LinkTest, UartPutGivesUpWhenTheTransmitterNeverEmpties) {
    peer.transmitter_stuck = true;
    uint64_t before = platform_uart().status_reads();
    EXPECT_EQ(uart_put(0x55), 0x80);
    EXPECT_EQ(platform_uart().status_reads() - before, 65536u);
    EXPECT_TRUE(peer.sent.empty());
}

// A transmitter that never empties holds a frame's byte only until the key: the exchange ends
// at the look after the try under way, and the next request checks the line first.
TEST_F(LinkTest, AKeyEndsTheWaitForATransmitterThatNeverEmpties) {
    peer.transmitter_stuck = true;
    key_from(100000);
    uint64_t before = platform_uart().status_reads();
    EXPECT_EQ(mon_sync(), 0);
    EXPECT_LE(platform_uart().status_reads() - before, 100000u + 65536u);
    EXPECT_TRUE(peer.sent.empty());
    peer.transmitter_stuck = false;
    key_from(ScriptedKeyboard::NEVER);
    peer.answer({"33", "33"});
    EXPECT_EQ(mon_sync(), 1);
    EXPECT_EQ(peer.events, (std::vector<std::string>{"55 AA 03 01 FE FF", "55 AA 03 01 FE FF"}));
}

TEST_F(LinkTest, UartInitProgramsTheRegistersInOrder) {
    std::vector<std::string> writes;
    platform_set_port_observer([&](uint16_t port, uint8_t value, bool write) {
        char buf[16];
        snprintf(buf, sizeof buf, "%03X=%02X", port, value);
        if (write) writes.push_back(buf);
    });
    divisor = 0x0180;  // 300 baud: both latch bytes matter
    uart_init();
    platform_set_port_observer(nullptr);
    EXPECT_EQ(writes, (std::vector<std::string>{"3F9=00", "3FC=00", "3FB=83", "3F9=01", "3F8=80",
                                                "3FB=03"}));
    EXPECT_EQ(platform_uart().divisor(), 0x0180);
    EXPECT_EQ(peer.host_divisor, 0x0180);
    EXPECT_FALSE(platform_uart().fifo_written());
}

TEST_F(LinkTest, LinkStartDiscardsAStaleByte) {
    peer.preload("5A 33");
    link_start();
    EXPECT_EQ(platform_uart().divisor(), 12);
    EXPECT_EQ(mon_sync(), 1);  // the 33 behind the stale byte acknowledges
    EXPECT_EQ(peer.events.size(), 1u);
}

}  // namespace
