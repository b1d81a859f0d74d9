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

TEST(OperatorKeyboard, WithoutTerminalOrTimeOutNoKeyIsEverWaiting) {
    OperatorKeyboard keyboard(-1, 0);
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());
}

}  // namespace
