// The console loop: prompt, command letter, Q, S and the end of input.
#include "console/console.h"
#include "tests/support/harness.h"

namespace {

class ConsoleLoop : public HostFixture {};

TEST_F(ConsoleLoop, Sessions) {
    struct Case {
        const char *input;
        std::initializer_list<std::string> answers;
        const char *output;
        size_t frames;
    } cases[] = {
        {"S\nq\n", {"33"}, "-ok\n-", 1},
        {"q\n", {}, "-", 0},
        {"Q\nS\n", {}, "-", 0},
        {"quit\n", {}, "-", 0},
        {"", {}, "-", 0},
        {"   s\n", {"33"}, "-ok\n-", 1},
        {"\ts\n", {"33"}, "-ok\n-", 1},
        {"sync me\n", {"33"}, "-ok\n-", 1},
        {"S", {"33"}, "-ok\n-", 1},
        {"A\nF\nZ\n1\n?\n",
         {},
         "-unknown command\n-unknown command\n-unknown command\n-unknown command\n-unknown "
         "command\n-",
         0},
        {"   \n\n", {}, "---", 0},
        {"S\r\n", {"00", "33"}, "-ok\n-", 2},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.answer(c.answers);
        EXPECT_EQ(run_console(c.input), c.output) << c.input;
        EXPECT_EQ(peer.events.size(), c.frames) << c.input;
    }
}

TEST_F(ConsoleLoop, StartProgramsTheUartAndQuitSendsNothing) {
    EXPECT_EQ(run_console("q\n"), "-");
    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{12}));
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(ConsoleLoop, AKeyGivesUpTheLinkCheck) {
    key_from(0);
    EXPECT_EQ(run_console("S\nS\n"), "-no sync\n-no sync\n-");
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(ConsoleLoop, OverLongLinesAreNotRun) {
    std::string exact(767, ' ');
    exact[766] = 'S';
    std::string too_long(768, ' ');
    too_long[0] = 'S';
    std::string huge(100000, 'S');
    peer.answer({"33"});
    EXPECT_EQ(run_console(exact + "\n" + too_long + "\n" + huge + "\nq\n"),
              "-ok\n-  line too long\n-  line too long\n-");
    EXPECT_EQ(peer.events.size(), 1u);
}

}  // namespace
