// The operator's key: a true peek at the terminal, and the time-out of an unattended run.
#include "app/terminal.h"

#include <gtest/gtest.h>

#include "link/platform.h"
#include "platform/ports.h"
#include "tests/support/frames.h"
#include "tests/support/pty_pair.h"

namespace {

TEST(OperatorKeyboard, PeekLeavesTheKeyInTheQueue) {
    PtyPair pty;
    int terminal = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    termios t;
    tcgetattr(terminal, &t);
    t.c_lflag &= ~(ICANON | ECHO);  // as while a command runs
    tcsetattr(terminal, TCSANOW, &t);
    OperatorKeyboard keyboard(terminal, 0);
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());

    pty.write_bytes({'x'});
    pollfd p{terminal, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(keyboard.waiting());
    EXPECT_TRUE(keyboard.waiting());
    char c = 0;
    EXPECT_EQ(read(terminal, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_FALSE(keyboard.waiting());
    close(terminal);
}

uint64_t answers = 0;
uint64_t answers_so_far() {
    return answers;
}

// The time-out counts from the start of the command or from the target's last byte.
TEST(OperatorKeyboard, TimeOutCountsTheWaitSinceTheLastAnswer) {
    OperatorKeyboard keyboard(-1, 200 * 1000000ull, answers_so_far);
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 150);
    answers++;
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 150);
    EXPECT_FALSE(keyboard.waiting());  // 300 ms into the command, 150 ms after the answer
    poll(nullptr, 0, 100);
    EXPECT_TRUE(keyboard.waiting());
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());
}

RequestCounts requests;
RequestCounts requests_so_far() {
    return requests;
}

// Once the host repeats a request, bytes from the target no longer hold the time-out off;
// only a new request does.
TEST(OperatorKeyboard, RepeatsOfOneRequestRunOutOfTime) {
    OperatorKeyboard keyboard(-1, 200 * 1000000ull, answers_so_far, requests_so_far);
    keyboard.command_started();
    requests.fresh++;
    for (int i = 0; i < 3; i++) {  // a long first attempt that keeps receiving
        poll(nullptr, 0, 100);
        answers++;
        EXPECT_FALSE(keyboard.waiting()) << i;
    }
    requests.repeats++;
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 120);
    answers++;
    requests.repeats++;
    EXPECT_FALSE(keyboard.waiting());  // 120 ms into the repeats
    poll(nullptr, 0, 120);
    answers++;
    EXPECT_TRUE(keyboard.waiting());  // 240 ms: the answers did not count

    requests.fresh++;  // the command moves on
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 120);
    answers++;
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 120);
    EXPECT_FALSE(keyboard.waiting());  // 240 ms after the new request, 120 after its answer
    requests.repeats++;
    keyboard.command_started();  // a new command starts with a clean slate
    poll(nullptr, 0, 120);
    answers++;
    EXPECT_FALSE(keyboard.waiting());
    poll(nullptr, 0, 120);
    EXPECT_FALSE(keyboard.waiting());
}

// The host's frames as they leave the data register: which are new and which repeat.
TEST(RequestCounts, NewAndRepeatedFrames) {
    const std::vector<uint8_t> sync = {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF};
    const std::vector<uint8_t> rmem_a = frame_bytes({0x07, 0xFF, 0, 0, 0, 0x10, 0, 0x10});
    const std::vector<uint8_t> rmem_b = frame_bytes({0x07, 0xFF, 0, 0x10, 0, 0x10, 0, 0x10});
    std::vector<uint8_t> bad_sum = rmem_b;
    bad_sum.back() ^= 1;
    std::vector<uint8_t> data(64, 0x55);
    data[1] = 0xAA;
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> sent;
        uint64_t fresh, repeats;
    };
    const Case cases[] = {
        {"a link check", {sync}, 0, 0},
        {"a link check sent again", {sync, sync}, 0, 1},
        {"blocks in turn", {sync, rmem_a, sync, rmem_b}, 2, 0},
        {"a block tried again after its recovery", {rmem_a, sync, rmem_a, sync, rmem_a}, 1, 2},
        {"a frame with a bad checksum", {rmem_a, bad_sum}, 1, 0},
        {"data after a frame", {rmem_a, data, rmem_b}, 2, 0},
    };
    platform_uart().reset();
    port_out(0x3FB, 0x03);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        for (uint8_t b : frame_bytes({0x02, (uint8_t)i, 0}))
            port_out(0x3F8, b);  // INB of a new port
        RequestCounts before = platform_request_counts();
        for (const std::vector<uint8_t> &bytes : c.sent)
            for (uint8_t b : bytes) port_out(0x3F8, b);
        RequestCounts after = platform_request_counts();
        EXPECT_EQ(after.fresh - before.fresh, c.fresh) << c.what;
        EXPECT_EQ(after.repeats - before.repeats, c.repeats) << c.what;
    }
    // Divisor bytes are not sent.
    RequestCounts before = platform_request_counts();
    port_out(0x3FB, 0x83);
    for (uint8_t b : rmem_b) port_out(0x3F8, b);
    port_out(0x3FB, 0x03);
    EXPECT_EQ(platform_request_counts().fresh, before.fresh);
    platform_uart().reset();
}

uint64_t fake_now = 0;
uint64_t fake_clock() {
    return fake_now;
}
uint64_t char_9600() {
    return char_time_ns(12, 0x03);  // 1,041,666 ns: 960 bytes a second
}

// A line that keeps moving but slowly, against a time-out of 3 s: from its first byte, a
// stretch of 3 s in which fewer bytes moved than a quarter of the rate carries (720 at 9600)
// times the command out, and it stays timed out; a new request starts afresh. Without the
// rate the old rule alone holds: any byte holds the time-out off.
TEST(OperatorKeyboard, ALineThatMovesSlowerThanAQuarterOfItsRateTimesOut) {
    constexpr uint64_t MS = 1000000;
    struct Case {
        const char *what;
        uint64_t bytes_per_50ms;
        bool rate_known;
        uint64_t fresh_at_ms;   // a new request then (0: none)
        uint64_t timed_out_ms;  // when waiting() first says so (0: not within 10 s)
    } cases[] = {
        {"20 bytes a second", 1, true, 0, 3050},
        {"200 bytes a second", 10, true, 0, 3050},
        {"300 bytes a second", 15, true, 0, 0},
        {"the full rate", 48, true, 0, 0},
        {"20 bytes a second, the rate not watched", 1, false, 0, 0},
        {"20 bytes a second, a new request at 2 s", 1, true, 2000, 5000},
    };
    for (const Case &c : cases) {
        answers = 0;
        requests = RequestCounts();
        fake_now = 1000 * MS;
        OperatorKeyboard keyboard(-1, 3000 * MS, answers_so_far, requests_so_far,
                                  c.rate_known ? char_9600 : nullptr, fake_clock);
        keyboard.command_started();
        uint64_t timed_out = 0;
        for (uint64_t ms = 50; ms <= 10000 && !timed_out; ms += 50) {
            fake_now = 1000 * MS + ms * MS;
            answers += c.bytes_per_50ms;
            if (ms == c.fresh_at_ms) requests.fresh++;
            if (keyboard.waiting()) timed_out = ms;
        }
        EXPECT_EQ(timed_out, c.timed_out_ms) << c.what;
        if (timed_out) {
            answers += 1000;  // stays timed out, however the line goes on
            EXPECT_TRUE(keyboard.waiting()) << c.what;
            keyboard.command_started();
            EXPECT_FALSE(keyboard.waiting()) << c.what;
        }
    }
}

// The bytes the host sends count as the line moving, as those it takes do.
TEST(OperatorKeyboard, TheLineMovesBothWays) {
    platform_uart().reset();
    port_out(0x3FB, 0x03);
    uint64_t before = platform_line_bytes();
    for (int i = 0; i < 5; i++) port_out(0x3F8, 0x41);
    (void)port_in(0x3F8);
    port_out(0x3FB, 0x83);  // a divisor byte is not sent
    port_out(0x3F8, 0x0C);
    port_out(0x3FB, 0x03);
    EXPECT_EQ(platform_line_bytes() - before, 6u);
    EXPECT_EQ(platform_char_ns(), char_time_ns(12, 0x03));
    platform_uart().reset();
}

TEST(OperatorKeyboard, WithoutTerminalOrTimeOutNoKeyIsEverWaiting) {
    OperatorKeyboard keyboard(-1, 0);
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());
}

}  // namespace
