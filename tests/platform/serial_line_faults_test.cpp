// The serial line's transmitter while bytes wait in the receiver: a host that sends a frame
// before it has read a stale answer (the receiver is never emptied before a frame) must find
// the transmitter ready again once the device has taken its bytes.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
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
    // The host sends until the transmitter reads as busy; the far end takes every byte.
    int sent = 0;
    while (line.can_send() && sent < 64) {
        line.send(0x55);
        sent++;
    }
    ASSERT_FALSE(line.can_send());
    // The pty hands the bytes over in pieces: gather them, for at most a second.
    uint8_t taken[64];
    int got = 0;
    for (int tries = 0; got < sent && tries < 100; tries++) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(master, taken + got, sizeof taken - got);
        if (n > 0) got += (int)n;
    }
    ASSERT_EQ(got, sent);

    // Status reads with the receiver full: the transmitter must come back.
    for (int reads = 0; reads < 100000 && !line.can_send(); reads++) line.tick(true);
    EXPECT_TRUE(line.can_send());
    close(master);
}

}  // namespace
