// rmon-target driven over its pseudo-terminal by a small client, and its option errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/child.h"
#include "simulator/sim_target.h"
#include "tests/simulator/wire.h"
#include "tests/support/files.h"

using namespace simtarget;

namespace {

// A running rmon-target with its standard output and error on pipes.
class Program {
  public:
    explicit Program(const std::vector<std::string> &args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {RMON_TARGET_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildIo io;
        io.stdin_path.clear();
        io.stdin_fd = CHILD_INHERITED;
        io.stdout_fd = out[1];
        io.stderr_fd = err[1];
        std::string error;
        pid_ = start_child(argv, io, error);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (status_ < 0) kill_child(pid_);
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Standard output read so far plus whatever arrives within ms.
    std::string read_out(int ms, size_t want) { return drain(out_, stdout_, ms, want); }

    // Standard error until the program closes it (bounded by ms).
    std::string read_err(int ms) { return drain(err_, stderr_, ms, SIZE_MAX); }

    // Stops the program with sig and returns its exit status (-1 when it did not exit).
    int stop(int sig) {
        if (sig && pid_ > 0) kill(pid_, sig);
        return wait_exit(5000);
    }

    // Waits up to ms for the program to exit by itself.
    int wait_exit(int ms) {
        int st = 0;
        if (!wait_child(pid_, ms, &st)) return -1;
        status_ = exit_code(st);
        return status_;
    }

  private:
    static std::string drain(int fd, std::string &kept, int ms, size_t want) {
        for (int left = ms; left > 0 && kept.size() < want;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                left -= 50;
                continue;
            }
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            kept.append(buf, n);
        }
        return kept;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    std::string stdout_, stderr_;
};

// The host end of the pty: a raw, non-blocking slave.
class Client {
  public:
    explicit Client(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t;
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }

    // Writes frame after frame without reading, until the line has taken nothing for 300 ms
    // or limit bytes have gone; returns the number of bytes taken (whole frames only: a frame
    // begun is finished, reading and discarding what comes back meanwhile).
    size_t flood(const Bytes &frame, size_t limit) {
        size_t taken = 0;
        auto write_on = [&]() {  // the rest of the frame under way
            size_t at = taken % frame.size();
            ssize_t n = write(fd_, frame.data() + at, frame.size() - at);
            if (n > 0) taken += n;
        };
        for (;;) {
            pollfd p{fd_, POLLOUT, 0};
            if (taken >= limit || poll(&p, 1, 300) <= 0) break;
            write_on();
        }
        while (taken % frame.size()) {
            write_on();
            uint8_t buf[4096];
            ssize_t got = read(fd_, buf, sizeof buf);
            if (got > 0) discarded_ += got;
            poll(nullptr, 0, 1);
        }
        return taken;
    }

    // Everything that arrives until want bytes have come (with pauses of up to 10 s between
    // them) and the line has then been quiet for 300 ms.
    Bytes read_until_quiet(size_t want) {
        Bytes got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, got.size() < want ? 10000 : 300) <= 0) break;
            uint8_t buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Bytes read and dropped by flood.
    size_t discarded() const { return discarded_; }

    // Sends bytes and returns the want bytes that come back (fewer after 5 s).
    Bytes ask(const Bytes &out, size_t want) {
        if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
        Bytes got;
        for (int left = 5000; left > 0 && got.size() < want;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                left -= 50;
                continue;
            }
            uint8_t buf[4096];
            ssize_t n = read(fd_, buf, std::min(sizeof buf, want - got.size()));
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;  // the program closed its end (it ended)
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

  private:
    int fd_ = -1;
    size_t discarded_ = 0;
};

// The path line the program prints first.
std::string slave_path(Program &program) {
    std::string out = program.read_out(5000, 1);
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
        out = program.read_out(50, out.size() + 1);
    }
    return out.substr(0, out.find('\n'));
}

TEST(RmonTarget, ServesBothMemoriesOverItsPtyAndSavesMainMemory) {
    TempDir dir("rmon-target");
    std::string initial = dir / "initial";
    std::string saved = dir / "saved";
    std::string log = dir / "log";
    write_file(initial, {0x10, 0x20, 0x30, 0x40});
    Program program({"--main", initial, "--save-main", saved, "--log", log});
    std::string path = slave_path(program);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Client host(path);
    ASSERT_TRUE(host.is_open());

    struct Step {
        Bytes request;
        Bytes answer;
    };
    const Step steps[] = {
        {{0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, {0x33}},
        // The loaded image, then the default contents (low byte of vector 1, F000:E001).
        {frame({0x07, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}),
         {0x33, 0x10, 0x20, 0x30, 0x40, 0x01, 0x5E, 0xFF}},
        {frame({0x06, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x03, 0x00}) + Bytes{0x61, 0x62, 0x63},
         {0x33, 0xD9, 0xFE}},
        {frame({0x07, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x03, 0x00}),
         {0x33, 0x61, 0x62, 0x63, 0xD9, 0xFE}},
        {frame({0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), {0x33, 0xFF, 0xFE, 0x02, 0xFE}},
        {frame({0x06, 0x04, 0x00, 0x10, 0x04, 0x00, 0x02, 0x00}) + Bytes{0xCA, 0xFE},
         {0x33, 0x37, 0xFE}},
        {frame({0x07, 0x04, 0x00, 0x10, 0x04, 0x00, 0x02, 0x00}), {0x33, 0xCA, 0xFE, 0x37, 0xFE}},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(hex(host.ask(step.request, step.answer.size())), hex(step.answer))
            << "request " << hex(step.request);
    }
    EXPECT_EQ(program.stop(SIGTERM), 0);

    SimTarget expected;
    std::memcpy(expected.main_memory(), "\x10\x20\x30\x40", 4);
    std::memcpy(expected.main_memory() + 0x10000, "abc", 3);
    Bytes image = read_bytes(saved);
    ASSERT_EQ(image.size(), MAIN_SIZE);
    EXPECT_TRUE(image == Bytes(expected.main_memory(), expected.main_memory() + MAIN_SIZE));

    std::string log_text;
    for (uint8_t b : read_bytes(log)) log_text += static_cast<char>(b);
    EXPECT_EQ(log_text,
              "SYNC -> ack\n"
              "RMEM space=FF seg=0000 off=0000 count=0005 -> ack, sum=FF5E\n"
              "WMEM space=FF seg=1000 off=0000 count=0003 -> ack, sum=FED9\n"
              "RMEM space=FF seg=1000 off=0000 count=0003 -> ack, sum=FED9\n"
              "RMEM space=04 seg=0000 off=0000 count=0002 -> ack, sum=FE02\n"
              "WMEM space=04 seg=0004 off=1000 count=0002 -> ack, sum=FE37\n"
              "RMEM space=04 seg=0004 off=1000 count=0002 -> ack, sum=FE37\n");
}

// The image saved at exit replaces the old one only once whole: it keeps the old file's mode,
// and a save that cannot be written (here the file size limit) leaves the old image and
// nothing beside it.
TEST(RmonTarget, ASaveAtExitReplacesTheOldImageOnlyWhenComplete) {
    SimTarget fresh;
    const Bytes memory(fresh.main_memory(), fresh.main_memory() + MAIN_SIZE);
    const Bytes old = {0x10, 0x20, 0x30, 0x40};
    struct Case {
        rlim_t size_limit;  // RLIM_INFINITY: none
        int status;
        std::string error;  // after the saved file's name
        const Bytes &image;
    } cases[] = {
        {RLIM_INFINITY, 0, "", memory},
        {4 * 4096, 1, ": File too large\n", old},
    };
    for (const Case &c : cases) {
        TempDir dir("rmon-target-save");
        std::string saved = dir / "saved";
        write_file(saved, old);
        chmod(saved.c_str(), 0640);
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit limit = before;
        limit.rlim_cur = c.size_limit;
        void (*action)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        Program program({"--save-main", saved});
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, action);
        Client host(slave_path(program));
        // An answer: the program serves, and a signal now ends it through its save.
        EXPECT_EQ(hex(host.ask({0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, 1)), "33");
        EXPECT_EQ(program.stop(SIGTERM), c.status);
        EXPECT_EQ(program.read_err(5000),
                  c.error.empty() ? "" : "rmon-target: cannot write " + saved + c.error);
        EXPECT_TRUE(read_bytes(saved) == c.image) << c.status;
        struct stat info {};
        stat(saved.c_str(), &info);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        namespace fs = std::filesystem;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << "a file left beside the image";
    }
}

// --faults reaches the monitor and the line: an injected NAK answers every frame, and a line
// that drops every byte carries neither the request nor an answer.
TEST(RmonTarget, FaultsAskedForShowOnTheWire) {
    const Bytes sync = {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF};
    struct Case {
        std::vector<std::string> args;
        Bytes answer;  // to two SYNC frames
        std::string log;
    } cases[] = {
        {{}, {0x33, 0x33}, "SYNC -> ack\nSYNC -> ack\n"},
        {{"--faults", "nak=1"},
         {0x00, 0x00},
         "SYNC -> 00 (injected nak)\nSYNC -> 00 (injected nak)\n"},
        {{"--faults", "drop=1"}, {}, ""},
    };
    TempDir dir("rmon-target-faults");
    for (const Case &c : cases) {
        std::string log = dir / "log";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--log", log});
        SCOPED_TRACE(args[0]);
        Program program(args);
        std::string path = slave_path(program);
        ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
        Client host(path);
        ASSERT_TRUE(host.is_open());
        // At most 5 s for the two answers; a line that drops everything uses them up.
        EXPECT_EQ(hex(host.ask(sync + sync, 2)), hex(c.answer));
        EXPECT_EQ(program.stop(SIGTERM), 0);
        EXPECT_EQ(read_text(log), c.log);
        std::remove(log.c_str());
    }
}

TEST(RmonTarget, PrintsTargetTextAndServesAgainAfterTheHostReopens) {
    std::ifstream file(RMON_HELLO_BIN, std::ios::binary);
    Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    Program program({});
    std::string path = slave_path(program);
    {
        Client host(path);
        Bytes load =
            frame({0x06, 0xFF, 0x00, 0x00, 0x80, 0x1F, static_cast<uint8_t>(image.size()), 0x00}) +
            image;
        EXPECT_EQ(host.ask(load, 3).size(), 3u);
        EXPECT_EQ(hex(host.ask(frame({0x09, 0x00, 0x00, 0x80, 0x1F}), 2)), "33 33");
    }
    std::string text = path + "\nHello from the target!\r\n";
    EXPECT_EQ(program.read_out(5000, text.size()), text);
    poll(nullptr, 0, 200);  // the program sees the hang-up and waits for a new host
    {
        Client host(path);
        EXPECT_EQ(hex(host.ask({0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, 1)), "33");
    }
    EXPECT_EQ(program.stop(SIGINT), 0);
}

// Called code that faults in a way the emulator would not survive by itself ends the call
// with 45; the program serves on: a divide overflow, an instruction of 61 bytes.
TEST(RmonTarget, ADivideOverflowEndsTheCallAndTheProgramServesOn) {
    Program program({});
    std::string path = slave_path(program);
    Client host(path);
    ASSERT_TRUE(host.is_open());
    const Bytes programs[] = {
        {0xBA, 0x00, 0x80, 0xB8, 0x00, 0x00, 0xBB, 0xFF, 0xFF, 0xF7, 0xFB, 0xCB},
        Bytes(60, 0xF3) + Bytes{0x90, 0xCB},
    };
    for (const Bytes &code : programs) {
        SCOPED_TRACE(hex(code));
        Bytes load =
            frame({0x06, 0xFF, 0x00, 0x00, 0x80, 0x1F, static_cast<uint8_t>(code.size()), 0x00}) +
            code;
        EXPECT_EQ(host.ask(load, 3).size(), 3u);
        EXPECT_EQ(hex(host.ask(frame({0x09, 0x00, 0x00, 0x80, 0x1F}), 2)), "33 45");
        EXPECT_EQ(hex(host.ask({0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, 1)), "33");
    }
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

// CPU time of the children reaped so far, in milliseconds.
long children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// A RUN of a program that never stops: the ACK, nothing while it runs, and the target answers
// a byte from the host (the break-in) within 100 ms with the stop block, then serves frames
// again. A program waiting in HLT costs no CPU meanwhile; one that loops may.
TEST(RmonTarget, ARunningProgramIsBrokenInAtOnce) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        Bytes code;  // at 1F00:0100, where the start registers point
        bool idle;   // waits in HLT
    } rows[] = {
        {"an endless loop", {}, {0xEB, 0xFE}, false},
        {"an endless loop on a paced line", {"--pace"}, {0xEB, 0xFE}, false},
        {"a HLT", {}, {0xF4}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        long cpu_before = children_cpu_ms();
        {
            Program program(row.args);
            std::string path = slave_path(program);
            Client host(path);
            ASSERT_TRUE(host.is_open());
            Bytes load = frame({0x06, 0xFF, 0x00, 0x01, 0x00, 0x1F,
                                static_cast<uint8_t>(row.code.size()), 0x00}) +
                         row.code;
            EXPECT_EQ(host.ask(load, 3).size(), 3u);
            EXPECT_EQ(hex(host.ask(frame({RUN}), 1)), "33");
            EXPECT_EQ(hex(host.read_until_quiet(0)), "");  // 300 ms of nothing
            auto sent = std::chrono::steady_clock::now();
            EXPECT_EQ(hex(host.ask({BREAK_IN}, 4)), "06 00 F9 FF");
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
            EXPECT_EQ(hex(host.ask(frame({SYNC}), 1)), "33");
            EXPECT_EQ(program.stop(SIGTERM), 0);
        }
        if (row.idle) {
            EXPECT_LT(children_cpu_ms() - cpu_before, 150);
        }
    }
}

// A host that sends requests without reading the answers is held back once some 64 KB of
// answers are owed, as a monitor that answers before it reads would hold it; every request
// taken is still answered in full.
TEST(RmonTarget, AHostThatDoesNotReadIsHeldBack) {
    Program program({});
    std::string path = slave_path(program);
    Client host(path);
    ASSERT_TRUE(host.is_open());
    Bytes rmem = frame({0x07, 0xFF, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01});  // 256 bytes of 2000:0
    Bytes one = host.ask(rmem, 259);
    ASSERT_EQ(one.size(), 259u);

    // 2 MB of requests would be answered by 40 MB.
    size_t taken = host.flood(rmem, 2 * 1024 * 1024);
    EXPECT_LT(taken, 512u * 1024) << "requests taken in without their answers leaving";
    size_t owed = taken / rmem.size() * one.size();
    Bytes answers = host.read_until_quiet(owed - std::min(owed, host.discarded()));
    size_t total = host.discarded() + answers.size();
    EXPECT_EQ(total, owed);
    for (size_t at = answers.size() % one.size(); at + one.size() <= answers.size();
         at += one.size()) {
        ASSERT_TRUE(std::equal(one.begin(), one.end(), answers.begin() + at)) << "at " << at;
    }
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A host that stops 100 bytes into a 4,096-byte card WMEM and goes away: once the line has
// been quiet for the frame time-out (250 ms at 9600 baud) the block is dropped, so the next
// host's SYNC is answered at once and the card is as it was.
TEST(RmonTarget, AnUnfinishedBlockIsDroppedAfterAQuietLine) {
    TempDir dir("rmon-target-cut");
    std::string log = dir / "log";
    Program program({"--log", log});
    std::string path = slave_path(program);
    {
        Client host(path);
        ASSERT_TRUE(host.is_open());
        Bytes cut = frame({0x06, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}) + Bytes(100, 0xA5);
        EXPECT_EQ(hex(host.ask(cut, 1)), "33");
    }
    poll(nullptr, 0, 600);  // the time between the two sessions
    Client host(path);
    ASSERT_TRUE(host.is_open());
    EXPECT_EQ(hex(host.ask({0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, 1)), "33");
    Bytes card = {0x33};
    uint16_t sum = 0;
    for (uint32_t a = 0; a < 256; ++a) {
        card.push_back(card_pattern(a));
        sum = static_cast<uint16_t>(sum + card.back());
    }
    card.push_back(static_cast<uint8_t>(~sum));
    card.push_back(static_cast<uint8_t>(~sum >> 8));
    EXPECT_EQ(hex(host.ask(frame({0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), card.size())),
              hex(card));
    EXPECT_EQ(program.stop(SIGTERM), 0);
    EXPECT_EQ(read_text(log),
              "WMEM space=04 seg=0000 off=0000 count=1000 dropped after 100 of 4096 data bytes: "
              "the line went quiet\n"
              "SYNC -> ack\n"
              "RMEM space=04 seg=0000 off=0000 count=0100 -> ack, sum=807F\n");
    std::remove(log.c_str());
}

struct BadStart {
    std::vector<std::string> args;
    std::string message;
};

TEST(RmonTarget, BadOptionsAndFilesExitWithStatus2) {
    std::string dir = testing::TempDir();
    const BadStart cases[] = {
        {{"--bogus"}, "rmon-target: unknown option '--bogus' (see rmon-target --help)\n"},
        {{"--main"}, "rmon-target: option --main needs a value (see rmon-target --help)\n"},
        {{"--faults", "drop=2"},
         "rmon-target: --faults: probability for fault 'drop' must lie between 0 and 1 (see "
         "rmon-target --help)\n"},
        {{"--faults", "jitter=1"},
         "rmon-target: --faults: unknown fault 'jitter' (known: drop, flip, insert, stall, "
         "stallms, nak, status) (see rmon-target --help)\n"},
        {{"--seed", "x"},
         "rmon-target: --seed needs a non-negative whole number, not 'x' (see rmon-target "
         "--help)\n"},
        {{"--main", "/nonexistent/image"},
         "rmon-target: cannot open /nonexistent/image: No such file or directory\n"},
        {{"--card", "/etc/passwd/x"}, "rmon-target: cannot open /etc/passwd/x: Not a directory\n"},
        {{"--save-main", "/etc/passwd/x"},
         "rmon-target: cannot write /etc/passwd/x: Not a directory\n"},
        {{"--line", "/nonexistent/tty"},
         "rmon-target: cannot open /nonexistent/tty as a serial line: No such file or "
         "directory\n"},
    };
    {
        Program program({"--help"});
        EXPECT_EQ(program.read_out(5000, 25).substr(0, 25), "usage: rmon-target [optio");
        EXPECT_EQ(program.wait_exit(5000), 0);
    }
    for (const BadStart &c : cases) {
        Program program(c.args);
        EXPECT_EQ(program.read_err(5000), c.message);
        EXPECT_EQ(program.wait_exit(5000), 2) << c.args[0];
        EXPECT_EQ(program.read_out(0, 0), "");
    }
}

TEST(RmonTarget, ImageLargerThanTheMemoryIsRefused) {
    TempDir dir("rmon-target");
    std::string big = dir / "big";
    write_file(big, Bytes(CARD_SIZE + 1, 0));
    Program program({"--card", big});
    EXPECT_EQ(program.read_err(5000), "rmon-target: " + big + " is larger than 524288 bytes\n");
    EXPECT_EQ(program.wait_exit(5000), 2);
}

}  // namespace
