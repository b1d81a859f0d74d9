// The console loop: prompt, command letter, Q, S and the end of input.
#include "console/console.h"
#include "tests/support/harness.h"

namespace {

// Each test feeds whole input texts to the console and compares the printed text, the frames seen
// by the scripted peer and the exit status. Table cases start with a fresh peer, so answers and
// events do not carry over from one case to the next.
class ConsoleLoop : public HostFixture {};

// A prompt is printed before each read, the one that meets the end of input included, so two blank
// lines give three dashes. Q ends the loop without another prompt, and the S after it never runs.
// In the last case the answer 00 is not accepted as a sync, so a second frame goes out.
TEST_F(ConsoleLoop, Sessions) {
    struct Case {
        const char *input;
        std::initializer_list<std::string> answers;
        const char *output;
        size_t frames;
        int status;
    } cases[] = {
        {"S\nq\n", {"33"}, "-ok\n-", 1, 0},
        {"q\n", {}, "-", 0, 0},
        {"Q\nS\n", {}, "-", 0, 0},
        {"quit\n", {}, "-", 0, 0},
        {"", {}, "-", 0, 0},
        {"   s\n", {"33"}, "-ok\n-", 1, 0},
        {"\ts\n", {"33"}, "-ok\n-", 1, 0},
        {"sync me\n", {"33"}, "-ok\n-", 1, 0},
        {"S", {"33"}, "-ok\n-", 1, 0},
        {"A\nJ\nZ\n1\n!\n",
         {},
         "-unknown command\n-unknown command\n-unknown command\n-unknown command\n-unknown "
         "command\n-",
         0,
         1},
        {"Z\nS\n", {"33"}, "-unknown command\n-ok\n-", 1, 1},
        {"   \n\n", {}, "---", 0, 0},
        {"S\r\n", {"00", "33"}, "-ok\n-", 2, 0},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.answer(c.answers);
        EXPECT_EQ(run_console(c.input), c.output) << c.input;
        EXPECT_EQ(peer.events.size(), c.frames) << c.input;
        // A case expecting 0 follows one expecting 1, so the status has to start afresh with each
        // run.
        EXPECT_EQ(exit_status, c.status) << c.input;
    }
}

// Every way a command can fail, be given up or be refused makes the exit status 1, also when
// later commands succeed; commands that did all they were asked leave it 0.
TEST_F(ConsoleLoop, ExitStatusTellsWhetherEveryCommandSucceeded) {
    struct Case {
        const char *input;
        bool key;  // a key waiting from the start gives up every request
        int status;
    } cases[] = {
        {"S\n", true, 1},
        {"D 1000:0 4\n", true, 1},
        {"E 1000:0 hi\n", true, 1},
        {"R\n", true, 1},
        {"R AX 1\n", true, 1},
        {"IB 80\n", true, 1},
        {"IW 80\n", true, 1},
        {"OB 80 1\n", true, 1},
        {"B 9600\n", true, 1},
        {"X\n", true, 1},
        {"KM /dev/null\n", true, 1},
        {"D\n", false, 1},
        {"E\n", false, 1},
        {"R QQ 1\n", false, 1},
        {"I 80\n", false, 1},
        {"OB 80\n", false, 1},
        {"B 56000\n", false, 1},
        {"KX /dev/null\n", false, 1},
        {"C /nonexistent/file\n", false, 1},
        {"P /nonexistent/file\n", false, 1},
        {"C /dev/null\n", false, 1},
        {"", false, 0},
        {"   \nq\n", false, 0},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        key_from(c.key ? 0 : ScriptedKeyboard::NEVER);
        run_console(c.input);
        EXPECT_EQ(exit_status, c.status) << c.input;
    }
    key_from(ScriptedKeyboard::NEVER);
    peer = ScriptedPeer();
    // No command runs here, yet the refused line alone must make the status 1.
    std::string too_long(800, 'S');
    EXPECT_EQ(run_console(too_long + "\n"), "-  line too long\n-");
    EXPECT_EQ(exit_status, 1);
}

TEST_F(ConsoleLoop, AFailedWriteOfTheOutputMakesTheStatusOne) {
    FILE *full = fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    // The length 2 leaves out the terminating null, which would otherwise be read as input after
    // the newline.
    FILE *in = fmemopen((void *)"q\n", 2, "r");
    console_in = in;
    console_out = full;
    // The q itself succeeds, so the 1 can come only from the output. Stdio may hold the prompt in
    // its buffer, where the error does not show until a flush.
    EXPECT_EQ(console_loop(), 1);
    fclose(in);
    fclose(full);
}

TEST_F(ConsoleLoop, StartProgramsTheUartAndQuitSendsNothing) {
    EXPECT_EQ(run_console("q\n"), "-");
    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{12}));
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(ConsoleLoop, AKeyGivesUpTheLinkCheck) {
    key_from(0);
    // The key still counts for the second S: both checks fail before a frame is sent.
    EXPECT_EQ(run_console("S\nS\n"), "-no sync\n-no sync\n-");
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(ConsoleLoop, OverLongLinesAreNotRun) {
    // 767 characters, newline not counted, is the longest line accepted. The S stands last, so
    // losing the final character would lose the command.
    std::string exact(767, ' ');
    exact[766] = 'S';
    std::string too_long(768, ' ');
    // With S in front, running a cut-off line would show as a second frame.
    too_long[0] = 'S';
    // The whole rest of the line must be dropped: read on in pieces, it would give more than one
    // message.
    std::string huge(100000, 'S');
    peer.answer({"33"});
    EXPECT_EQ(run_console(exact + "\n" + too_long + "\n" + huge + "\nq\n"),
              "-ok\n-  line too long\n-  line too long\n-");
    EXPECT_EQ(peer.events.size(), 1u);
}

}  // namespace
