// The operator's key: a true peek at the terminal, and the time-out of an unattended run.
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include "tests/platform/pty_pair.h"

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

TEST(OperatorKeyboard, WithoutTerminalOrTimeOutNoKeyIsEverWaiting) {
    OperatorKeyboard keyboard(-1, 0);
    keyboard.command_started();
    EXPECT_FALSE(keyboard.waiting());
}

}  // namespace
