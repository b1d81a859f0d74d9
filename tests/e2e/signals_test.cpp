// Signals and vanished lines, with the real executables over a pseudo-terminal: Ctrl-C
// Signals and vanished lines, with the real executables over a pseudo-terminal: Ctrl-C
// (SIGINT) during a scripted KM ends the command with its file closed, then the run; a signal
// that ends rmon in the middle of a save leaves the old file as it was; the target's end of
// the line going away in the middle of a transfer gives a clear message, the command ends at
// the time-out, and rmon neither crashes nor hangs; a file-size limit gives a write error,
// not the end of the program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/child.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A child process with its standard input and output on pipes (standard error joins the
// output) and no controlling terminal.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string text;  // everything read from its output so far

    Child(const std::vector<std::string> &args) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        ChildIo io;
        io.stdin_fd = to[0];
        io.stdout_fd = from[1];
        io.stderr_fd = from[1];
        io.new_session = true;
        std::string error;
        pid = start_child(args, io, error);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~Child() {
        kill_child(pid);
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }

    // Sends sig to it while it runs.
    void signal(int sig) {
        if (pid > 0) kill(pid, sig);
    }

    void send(const std::string &line) {
        ASSERT_EQ(write(in, line.data(), line.size()), (ssize_t)line.size());
    }

    // Reads until the output holds piece (from position from on) or seconds have passed.
    bool wait_for(const std::string &piece, double seconds, size_t from = 0) {
        double end = now_s() + seconds;
        while (text.find(piece, from) == std::string::npos) {
            double left = end - now_s();
            if (left <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return text.find(piece, from) != std::string::npos;
            text.append(buf, (size_t)n);
        }
        return true;
    }

    // The exit status once it has ended within seconds; -1 if it did not, -2 on a signal.
    int wait_exit(double seconds) {
        double end = now_s() + seconds;
        while (now_s() < end) {
            int status;
            if (wait_child(pid, 0, &status)) {
                pid = -1;
                // What the program wrote before it ended may still be in the pipe.
                char buf[4096];
                pollfd p{out, POLLIN, 0};
                while (poll(&p, 1, 0) > 0) {
                    ssize_t n = read(out, buf, sizeof buf);
                    if (n <= 0) break;
                    text.append(buf, (size_t)n);
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(out, buf, sizeof buf);
                if (n > 0) text.append(buf, (size_t)n);
            }
        }
        return -1;
    }
};

// True while the process has path open.
bool has_open(pid_t pid, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    bool found = false;
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == path) found = true;
    }
    if (dir) closedir(dir);
    return found;
}

class LineEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/rmon-signals-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
        // A paced target, so that a save takes long enough to be interrupted.
        target = std::make_unique<Child>(std::vector<std::string>{RMON_TARGET_EXE, "--pace"});
        ASSERT_TRUE(target->wait_for("\n", 10));
        pty = target->text.substr(0, target->text.find('\n'));
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }

    std::string dir, pty;
    std::unique_ptr<Child> target;
};

// A whole number of blocks, byte for byte the target's main memory from its start.
void expect_blocks_of_main_memory(const std::vector<uint8_t> &saved) {
    ASSERT_GT(saved.size(), 0u);
    EXPECT_EQ(saved.size() % 4096, 0u);
    std::vector<uint8_t> memory(MAIN_SIZE);
    simtarget::fill_default_main(memory.data());
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), memory.begin()));
}

std::vector<std::string> names_in(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LineEvents, CtrlCDuringKMEndsItWithTheFileClosedAndThenTheScript) {
    std::string file = dir + "/main.sav", partial = file + ".partial";
    Child rmon({RMON_EXE, "--line", pty, "--timeout", "60"});
    rmon.send("B 115200\nKM " + file + "\n");
    ASSERT_TRUE(rmon.wait_for("segadr = 0x0300", 20)) << rmon.text;
    ASSERT_TRUE(has_open(rmon.pid, partial));
    rmon.send("E 2000:0 RAN-AFTER-STOP\nS\n");
    rmon.signal(SIGINT);
    // Every block after the key fails at once; the command ends with its file safe, and so
    // does the run: the lines after it are not run.
    ASSERT_TRUE(rmon.wait_for("segadr = 0x7f00RMEM failed\n  incomplete: ", 10)) << rmon.text;
    EXPECT_EQ(rmon.wait_exit(10), 130) << rmon.text;  // 128 + SIGINT
    EXPECT_TRUE(rmon.text.ends_with(" bytes in " + partial + "; " + file + " not written\n"))
        << rmon.text;
    // What was saved stays in the .partial file; no image took the name.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"main.sav.partial"});
    expect_blocks_of_main_memory(read_bytes(partial));
}

// A signal that ends rmon in the middle of a save, however it ends it: the old file stays as
// it was, and what was read is in the .partial file, nothing else.
TEST_F(LineEvents, ASignalThatEndsASaveLeavesTheOldFile) {
    std::vector<uint8_t> old(5000, 0x5A);
    for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        std::string file = dir + "/main.sav", partial = file + ".partial";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write((const char *)old.data(), (std::streamsize)old.size());
        }
        std::filesystem::remove(partial);
        Child rmon({RMON_EXE, "--line", pty, "--timeout", "60"});
        rmon.send("B 115200\nKM " + file + "\n");
        ASSERT_TRUE(rmon.wait_for("segadr = 0x0300", 20)) << rmon.text;
        rmon.signal(sig);
        EXPECT_EQ(rmon.wait_exit(10), -2);
        EXPECT_EQ(read_bytes(file), old);
        EXPECT_EQ(names_in(dir), std::vector<std::string>({"main.sav", "main.sav.partial"}));
        expect_blocks_of_main_memory(read_bytes(partial));
        // The target may be in the middle of a block: the next rmon finds it at 9600 again.
        target = std::make_unique<Child>(std::vector<std::string>{RMON_TARGET_EXE, "--pace"});
        ASSERT_TRUE(target->wait_for("\n", 10));
        pty = target->text.substr(0, target->text.find('\n'));
    }
}

// The line is reached through a link, which stays: the pseudo-terminal's number is soon
// given to another program's, and rmon must not open that one by the link.
TEST_F(LineEvents, TheTargetGoingAwayMidTransferIsReportedAndEndsAtTheTimeOut) {
    std::string file = dir + "/card.sav", line = dir + "/line";
    ASSERT_EQ(symlink(pty.c_str(), line.c_str()), 0);
    Child rmon({RMON_EXE, "--line", line, "--timeout", "1"});
    rmon.send("B 115200\nKC " + file + "\n");
    ASSERT_TRUE(rmon.wait_for("reading address 4096", 20)) << rmon.text;
    target->signal(SIGKILL);
    ASSERT_TRUE(rmon.wait_for(
        "rmon: lost " + line + ": hung up; a pseudo-terminal does not come back\n", 5))
        << rmon.text;
    // The command gives up at its time-out, every later block fails at once.
    ASSERT_TRUE(rmon.wait_for("reading address 520192RMEM failed\n\n  incomplete: ", 10))
        << rmon.text;
    ASSERT_TRUE(rmon.wait_for(file + " not written\n-", 10)) << rmon.text;
    EXPECT_FALSE(has_open(rmon.pid, file + ".partial"));
    size_t after = rmon.text.size();
    rmon.send("S\nQ\n");
    EXPECT_EQ(rmon.wait_exit(10), 1);  // the KC was given up
    EXPECT_EQ(rmon.text.substr(after), "no sync\n-");
}

// A file-size limit makes a save fail with a message; it does not end the program.
TEST(FileSizeLimit, ASaveReportsTheWriteErrorAndTheConsoleGoesOn) {
    char name[] = "/tmp/rmon-fsize-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    std::string dir = name, file = dir + "/main.sav";
    Child rmon({"/bin/sh", "-c", "ulimit -f 16; exec \"$0\" --sim", RMON_EXE});
    rmon.send("KM " + file + "\nS\nQ\n");
    EXPECT_EQ(rmon.wait_exit(20), 1) << rmon.text;  // the save failed, the program did not die
    EXPECT_NE(rmon.text.find("error writing file, segment"), std::string::npos) << rmon.text;
    EXPECT_TRUE(rmon.text.ends_with("ok\n-")) << rmon.text;
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

}  // namespace
