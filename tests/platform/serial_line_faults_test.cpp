// The serial line's transmitter while bytes wait in the receiver: a host that sends a frame
// before it has read a stale answer (the receiver is never emptied before a frame) must find
// the transmitter ready again once the device has taken its bytes.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

TEST(SerialLineTransmitter, BecomesReadyWhileAReceivedByteWaits) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
    SerialLine line;
    std::string error;
    ASSERT_TRUE(line.open(ptsname(master), error)) << error;

    // A stale answer sits in the host's receiver.
    ASSERT_EQ(write(master, "\x33", 1), 1);
    // The host sends, reading the status before each byte with the answer still unread, until
    // the transmitter reads as busy: the far end has not taken the bytes yet.
    size_t sent = 0;
    for (;;) {
        line.tick(true);
        if (!line.can_send()) break;
        line.send(0x55);
        ASSERT_LT(++sent, 1u << 20);
    }
    // The far end takes every byte, for at most a second or so; status reads with the receiver
    // still full must hand the device the rest and find the transmitter ready again.
    size_t got = 0;
    uint8_t taken[65536];
    for (int reads = 0; reads < 100000 && !(line.can_send() && got == sent); reads++) {
        ssize_t n = read(master, taken, sizeof taken);
        if (n > 0) got += (size_t)n;
        line.tick(true);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(line.can_send());
    close(master);
}

}  // namespace
