// The serial device behind the 8250 model, over a pseudo-terminal: termios settings at every
// rate of the table, bytes both ways, waits, exclusive use, a device that goes away and comes
// back, and a device that takes nothing.
#include "platform/serial_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "link/link.h"
#include "platform/services.h"
#include "tests/platform/pty_pair.h"

namespace {

class SerialLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(line.open(pty.path, error)) << error;
        line.set_reporter([this](const std::string &m) { reports.push_back(m); });
        platform_uart().reset();
        platform_uart().attach(&line);
        divisor = 12;
        link_start();
    }
    void TearDown() override {
        platform_uart().attach(nullptr);
        divisor = 12;
    }

    void put_all(const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes)
            while (uart_put(b) != 0) {
            }
    }

    PtyPair pty;
    SerialLine line;
    std::vector<std::string> reports;
};

TEST_F(SerialLineTest, RawEightNOneAtEveryRateOfTheTable) {
    termios t = pty.slave_settings();
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    struct Rate {
        uint16_t divisor;
        speed_t speed;
    };
    for (Rate r : {Rate{1, B115200},
                   {2, B57600},
                   {3, B38400},
                   {6, B19200},
                   {12, B9600},
                   {24, B4800},
                   {48, B2400},
                   {96, B1200},
                   {192, B600},
                   {384, B300},
                   {768, B150},
                   {1536, B75}}) {
        SCOPED_TRACE(r.divisor);
        divisor = r.divisor;
        uart_init();
        t = pty.slave_settings();
        EXPECT_EQ(cfgetospeed(&t), r.speed);
        EXPECT_EQ(cfgetispeed(&t), r.speed);
        // A receive wait of 65,536 empty reads spans at least four characters (10 bits each),
        // and never less than 1 us a read.
        EXPECT_GE(65536 * line.tick_ns(), 4 * 10 * 1000000000ull * r.divisor / 115200);
        EXPECT_GE(line.tick_ns(), 1000u);
    }
}

TEST_F(SerialLineTest, BytesPassBothWaysUnchanged) {
    put_all({0x55, 0xAA, 0xFF, 0x00, 0x33});
    EXPECT_EQ(pty.read_all(1000, 5), (std::vector<uint8_t>{0x55, 0xAA, 0xFF, 0x00, 0x33}));

    pty.write_bytes({0x41, 0xFF, 0x00, 0xFF, 0xFF, 0x33});
    std::vector<uint16_t> got;
    for (int i = 0; i < 6; i++) got.push_back(uart_get());
    EXPECT_EQ(got, (std::vector<uint16_t>{0x0041, 0x00FF, 0x0000, 0x00FF, 0x00FF, 0x0033}));
}

TEST_F(SerialLineTest, SilenceTimesOutAndALateByteIsTaken) {
    EXPECT_EQ(uart_get(), 0x8000);
    std::thread late([this] {
        poll(nullptr, 0, 100);
        pty.write_bytes({0x5A});
    });
    uint16_t got = uart_get();
    late.join();
    EXPECT_EQ(got, 0x005A);
}

TEST_F(SerialLineTest, OpeningFailuresSayWhy) {
    struct Case {
        std::string path, error;
    };
    for (const Case &c : std::vector<Case>{
             {pty.path, pty.path + " is in use"},
             {"/nonexistent/ttyS9", "cannot open /nonexistent/ttyS9: No such file or directory"},
             {"/dev/null", "/dev/null is not a serial device"},
         }) {
        SerialLine second;
        std::string error;
        EXPECT_FALSE(second.open(c.path, error));
        EXPECT_EQ(error, c.error);
    }
}

// A line at 9600 baud whose reports of going away and coming back are kept.
class SerialLineLost : public ::testing::Test {
  protected:
    void start(const std::string &path) {
        std::string error;
        ASSERT_TRUE(line.open(path, error)) << error;
        line.set_reporter([this](const std::string &m) { reports.push_back(m); });
        platform_uart().reset();
        platform_uart().attach(&line);
        divisor = 12;
        link_start();
    }
    void TearDown() override { platform_uart().attach(nullptr); }
    SerialLine line;
    std::vector<std::string> reports;
};

// The device is reached through a link, as /dev/serial/by-id names are: "unplugging" closes
// the pseudo-terminal and removes the link, "plugging in" points the link at a new one.
TEST_F(SerialLineLost, ReportedOnceAndReopenedWhenItComesBack) {
    char dir_template[] = "/tmp/rmon-line-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string link_path = std::string(dir_template) + "/adapter";
    auto first = std::make_unique<PtyPair>();
    ASSERT_EQ(symlink(first->path.c_str(), link_path.c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(start(link_path));

    // Unplugged: the pseudo-terminal closes and its name goes away (its number may be given
    // to someone else's pseudo-terminal at once, as a USB adapter's may).
    first.reset();
    unlink(link_path.c_str());
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(uart_put(0x55), 0);  // the byte falls away, the sender is not held
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(reports, (std::vector<std::string>{"lost " + link_path +
                                                 ": hung up; waiting for it to come back"}));

    PtyPair second;
    ASSERT_EQ(symlink(second.path.c_str(), link_path.c_str()), 0);
    for (int i = 0; i < 10 && reports.size() < 2; i++) (void)uart_get();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], link_path + " is back");
    second.write_bytes({0x33});
    EXPECT_EQ(uart_get(), 0x0033);
    EXPECT_EQ(uart_put(0xA5), 0);
    EXPECT_EQ(second.read_all(1000, 1), (std::vector<uint8_t>{0xA5}));
    termios settings = second.slave_settings();
    EXPECT_EQ(cfgetospeed(&settings), B9600);  // configured as before

    unlink(link_path.c_str());
    rmdir(dir_template);
}

// A pseudo-terminal opened by its own name is not looked for again: the number it had is
// given to the next pseudo-terminal opened, which belongs to somebody else.
TEST_F(SerialLineLost, APseudoTerminalIsNotReopened) {
    auto first = std::make_unique<PtyPair>();
    std::string path = first->path;
    ASSERT_NO_FATAL_FAILURE(start(path));

    first.reset();
    EXPECT_EQ(uart_get(), 0x8000);
    PtyPair stranger;  // most often under the same name
    stranger.write_bytes({0x33});
    for (int i = 0; i < 3; i++) EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(uart_put(0xA5), 0);
    EXPECT_EQ(stranger.read_all(200), std::vector<uint8_t>{});
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "lost " + path + ": hung up; a pseudo-terminal does not come back"}));
    EXPECT_EQ(line.fd(), -1);
}

// Nobody reads the far side: once the kernel's buffer is full and stays full, bytes fall
// away instead of holding the sender for ever; what went out first arrives in order.
TEST_F(SerialLineTest, DeviceThatTakesNothingDoesNotHoldTheSender) {
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7);
    put_all(bytes);
    std::vector<uint8_t> got = pty.read_all(500);
    ASSERT_GT(got.size(), 1000u);
    ASSERT_LT(got.size(), bytes.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
}

}  // namespace
