// The session log: commands in, the exact log out (time stamps matched by their pattern); the
// progress line of a terminal as it was last shown; the file's mode, appending, and the
// failures to open and to write it.
#include "app/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "console/console.h"
#include "console/progress.h"
#include "console/verified.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_fixture.h"

namespace {

// The log's text with every time stamp at a line's start written as "[T]".
std::string stamps_as_t(const std::string &log) {
    static const std::regex stamp(
        "(^|\n)\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]");
    return std::regex_replace(log, stamp, "$1[T]");
}

uint64_t fake_ns = 0;
uint64_t fake_clock() {
    return fake_ns += 1'000'000;
}

class SessionLog : public SimFixture {
  protected:
    // Runs the console on input with the log open on path; the console's output.
    std::string run_logged(const std::string &input, const std::string &log) {
        std::string error;
        EXPECT_TRUE(session_log_open(log, error)) << error;
        std::string out = run_console(input);
        EXPECT_TRUE(session_log_close());
        return out;
    }

    TempDir dir{"rmon-log"};
    std::string path = dir / "session.log";
};

TEST_F(SessionLog, EachCommandWithItsTimeAndWhatItPrinted) {
    struct Case {
        std::string input;
        std::string log;
        int status = 0;
    };
    std::string image = dir / "main.img", range = dir / "range.img";
    for (const Case &c : std::vector<Case>{
             {"S\nq\n", "[T] -S\nok\n[T] -q\n"},
             {"S\nS", "[T] -S\nok\n[T] -S\nok\n"},
             {"E 1000:0 hi\nD 1000:0 2\n\n  Z\n",
              "[T] -E 1000:0 hi\n[T] -D 1000:0 2\n68 69  hi\n[T] -\n[T] -  Z\nunknown command\n",
              1},
             // KM's progress ends without a line end: the log ends the line before the next.
             {"KM " + image + "\nS\n", "[T] -KM " + image + "\nsegadr = 0x7f00\n[T] -S\nok\n"},
             {"KM " + image + "\n", "[T] -KM " + image + "\nsegadr = 0x7f00\n"},
             {"N 1000:0 2345 " + range + "\n",
              "[T] -N 1000:0 2345 " + range + "\nreading address 73728\n"},
         }) {
        std::filesystem::remove(path);
        std::string out = run_logged(c.input, path);
        EXPECT_EQ(stamps_as_t(read_text(path)), c.log) << c.input;
        EXPECT_EQ(exit_status, c.status) << c.input;
        // Standard output is as it is without a log.
        EXPECT_EQ(out, run_console(c.input)) << c.input;
    }
}

// At a terminal the progress line is redrawn in place: the log keeps it as last shown, with
// its line end, then the closing line.
TEST_F(SessionLog, TheProgressLineAtATerminalAsLastShown) {
    uint64_t (*saved_clock)() = progress_clock;
    progress_clock = fake_clock;
    PtyPair pty;
    int slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) pty.read_all(20);
    });
    std::string input = "N 1000:0 2345 " + (dir / "range.img") + "\nS\n";
    FILE *in = fmemopen((void *)input.data(), input.size(), "r");
    console_in = in;
    console_out = fdopen(slave, "w");
    std::string error;
    ASSERT_TRUE(session_log_open(path, error)) << error;
    EXPECT_EQ(console_loop(), 0);
    EXPECT_TRUE(session_log_close());
    fclose(console_out);
    fclose(in);
    console_out = stdout;
    console_in = stdin;
    done = true;
    reader.join();
    progress_clock = saved_clock;
    std::string log = stamps_as_t(read_text(path));
    EXPECT_TRUE(std::regex_match(
        log, std::regex("\\[T\\] -N 1000:0 2345 .*/range.img\n"
                        "reading address 73728  +[0-9]+%  [0-9]+/9029 bytes  [0-9]+ B/s  +"
                        "[0-9 ]+:[0-9]{2} left \n"
                        "  9029 bytes in [0-9]+\\.[0-9]{2} s, [0-9]+ B/s, CRC-32 [0-9a-f]{8}\n"
                        "\\[T\\] -S\nok\n")))
        << log;
}

// A new log is readable by its owner only (it holds what the operator typed); an existing one
// is appended to and keeps its mode.
TEST_F(SessionLog, ANewLogIsPrivateAnOldOneIsAppendedTo) {
    mode_t saved = umask(0);
    run_logged("S\n", path);
    umask(saved);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    chmod(path.c_str(), 0640);
    run_logged("Z\n", path);
    EXPECT_EQ(stamps_as_t(read_text(path)), "[T] -S\nok\n[T] -Z\nunknown command\n");
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SessionLog, FailuresToOpenAndToWrite) {
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case &c : std::vector<Case>{
             {"/etc/passwd/x", "cannot open the log /etc/passwd/x: Not a directory"},
             {dir.path(), "cannot open the log " + dir.path() + ": Is a directory"},
         }) {
        std::string error;
        EXPECT_FALSE(session_log_open(c.path, error));
        EXPECT_EQ(error, c.error);
    }
    // A write that fails is named once; the console goes on, the log's end reports it.
    std::string error;
    ASSERT_TRUE(session_log_open("/dev/full", error)) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_console("S\nS\n"), "-ok\n-ok\n-");
    EXPECT_FALSE(session_log_close());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "rmon: cannot write the log /dev/full: No space left on device\n");
    EXPECT_EQ(exit_status, 0);
}

// The console's messages on standard error go into the log where they showed.
class SessionLogMessages : public HostFixture {};

TEST_F(SessionLogMessages, TheNoExtensionsLine) {
    TempDir dir("rmon-log");
    std::vector<uint8_t> data = {1, 2, 3, 4};
    for (const char *answer : {"33", "00"}) peer.answer({answer});
    peer.answer({ack_with_data(data)});
    peer.answer({ack_with_data(data)});
    verify_transfers = 1;
    use_extensions = 1;
    std::string error;
    ASSERT_TRUE(session_log_open(dir / "s.log", error)) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_console("D 1000:0 4\n"), "-01 02 03 04  ....\n-");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(session_log_close());
    verify_transfers = 0;
    use_extensions = 0;
    EXPECT_EQ(stamps_as_t(read_text(dir / "s.log")),
              "[T] -D 1000:0 4\n"
              "rmon: the monitor has no extensions; using the plain requests\n"
              "01 02 03 04  ....\n");
}

}  // namespace
