// The pacing relay on its own: a host port on one side and, on the other, a stand-in for
// QEMU's UART that writes its pty slave as QEMU does (non-blocking, waiting for room).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "host_port.h"
#include "pty_relay.h"

namespace {

using namespace std::chrono_literals;

// The guest's end: QEMU's view of COM1.
class FakeGuest {
  public:
    explicit FakeGuest(const std::string &path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~FakeGuest() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Programs the guest's rate, as QEMU does when the divisor latch changes.
    void set_rate(speed_t speed) {
        termios t{};
        tcgetattr(fd_, &t);
        cfsetspeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
    }
    // Transmits one byte, waiting (at most a second) while the line will not take it.
    bool transmit(uint8_t byte) {
        for (int tries = 0; tries < 100; ++tries) {
            if (write(fd_, &byte, 1) == 1) return true;
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
        }
        return false;
    }
    // Bytes received within the time-out, up to n.
    Bytes receive(size_t n, std::chrono::milliseconds timeout) {
        Bytes out;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[256];
            ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

  private:
    int fd_;
};

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(relay.ok()) << relay.error();
        ASSERT_TRUE(guest.ok());
        ASSERT_TRUE(host.open(relay.host_path()));
        guest.set_rate(B9600);
        relay.start();
    }
    PtyRelay relay;
    FakeGuest guest{relay.guest_path()};
    HostPort host;
};

TEST_F(RelayTest, SameRateBytesPassUnchangedBothWays) {
    Bytes request = frame({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x20, 0x00});
    ASSERT_TRUE(host.send(request));
    EXPECT_EQ(hex(guest.receive(request.size(), 2s)), hex(request));
    for (uint8_t b : Bytes{0x33, 0x00, 0xFF, 0x55}) ASSERT_TRUE(guest.transmit(b));
    EXPECT_EQ(hex(host.receive(4, 2s)), "33 00 FF 55");
    EXPECT_EQ(relay.corrupted_to_guest(), 0u);
    EXPECT_EQ(relay.corrupted_to_host(), 0u);
}

TEST_F(RelayTest, BytesBetweenDifferentRatesArriveCorrupted) {
    ASSERT_TRUE(host.set_rate(115200));
    ASSERT_TRUE(host.send({0x55, 0xAA, 0x03}));
    EXPECT_EQ(hex(guest.receive(3, 2s)), "AA 55 FC");
    ASSERT_TRUE(guest.transmit(0x33));
    EXPECT_EQ(hex(host.receive(1, 2s)), "CC");
    EXPECT_EQ(relay.corrupted_to_guest(), 3u);
    EXPECT_EQ(relay.corrupted_to_host(), 1u);
}

// A lower bound only: a byte never arrives before one character time (10 bits) has passed.
TEST_F(RelayTest, EachByteTakesOneCharacterTimeAtTheSendersRate) {
    Bytes block(48, 0xA5);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.send(block));
    EXPECT_EQ(guest.receive(block.size(), 5s), block);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 48 * 10 * 1s / 9600);
}

// The guest acknowledges at the old rate and then switches, as a right monitor does: the
// acknowledgement waits in its UART while the relay reads the rate, so it passes, and so does
// the next frame at the new rate. Switching first spoils the acknowledgement.
TEST_F(RelayTest, RateSwitchOrderDecidesWhetherTheAnswerSurvives) {
    struct Case {
        const char *what;
        bool switch_first;
        const char *answer_at_host;
    };
    for (const Case &c :
         {Case{"answer, then switch", false, "33"}, Case{"switch, then answer", true, "CC"}}) {
        SCOPED_TRACE(c.what);
        guest.set_rate(B9600);
        ASSERT_TRUE(host.set_rate(9600));
        ASSERT_TRUE(host.send(frame({0x08, 0x03, 0x01, 0x00, 0x00})));
        ASSERT_EQ(guest.receive(10, 2s).size(), 10u);
        if (c.switch_first) guest.set_rate(B115200);
        ASSERT_TRUE(guest.transmit(0x33));
        if (!c.switch_first) guest.set_rate(B115200);
        EXPECT_EQ(hex(host.receive(1, 2s)), c.answer_at_host);
        ASSERT_TRUE(host.set_rate(115200));
        ASSERT_TRUE(host.send(frame({0x01})));
        EXPECT_EQ(hex(guest.receive(6, 2s)), "55 AA 03 01 FE FF");
    }
}

}  // namespace
