// The host's end of a serial line for the QEMU tests.
#include "host_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/protocol.h"

namespace {

// Drives a tty as the host side of the line and builds the byte sequences sent over it. The port
// must be opened first, which makes it raw and sets 9600 baud; set_rate may change the speed
// later. The descriptor is non-blocking, so waiting happens in poll, where send, receive and drain
// can bound it. The free functions stack up: le16 serves block_sum, which closes a frame, which
// rmem and wmem fill.
speed_t speed_of(int baud) {
    switch (baud) {
        case 75:
            return B75;
        case 150:
            return B150;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

}  // namespace

HostPort::~HostPort() {
    if (fd_ >= 0) close(fd_);
}

bool HostPort::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // If the rate cannot be set, the descriptor stays in fd_ and the destructor closes it.
    return fd_ >= 0 && set_rate(9600);
}

bool HostPort::set_rate(int baud) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    speed_t s = speed_of(baud);
    // B0 means hang up to termios, so it serves as the mark of an unknown rate and must be caught
    // before it is applied.
    if (s == B0 || cfsetspeed(&t, s) != 0) return false;
    return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool HostPort::send(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full line (EAGAIN) is no error: poll waits up to a second for room, and the loop goes
        // on from done.
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
    }
    return true;
}

Bytes HostPort::receive(size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        pollfd p{fd_, POLLIN, 0};
        // The cast cuts off fractions of a millisecond; adding 1 keeps the last wait from becoming
        // a busy loop of zero time-outs.
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        uint8_t buf[4096];
        // Bytes beyond n stay in the tty, where a later drain finds them as surplus.
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = read(fd_, buf, want);
        if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes HostPort::drain(std::chrono::milliseconds quiet) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        // The quiet time starts anew after each read.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
        uint8_t buf[4096];
        ssize_t got = read(fd_, buf, sizeof buf);
        if (got <= 0) return out;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes frame(const Bytes &payload) {
    // The length counts the payload and two checksum bytes: SYNC is 55 AA 03 01 FE FF.
    Bytes out = {0x55, 0xAA, static_cast<uint8_t>(payload.size() + 2)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out + block_sum(payload);
}

Bytes block_sum(const Bytes &data) {
    uint16_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint16_t>(sum + b);
    return le16(static_cast<uint16_t>(~sum));
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le16(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

Bytes words(std::initializer_list<uint16_t> values) {
    Bytes out;
    for (uint16_t v : values) out = out + le16(v);
    return out;
}

Bytes text(const char *s) {
    return Bytes(s, s + strlen(s));
}

Bytes rmem(uint8_t space, uint16_t seg, uint16_t off, uint16_t count) {
    return frame(Bytes{0x07, space} + le16(off) + le16(seg) + le16(count));
}

Bytes wmem(uint8_t space, uint16_t seg, uint16_t off, const Bytes &data) {
    // The data follows the finished frame, outside its length and checksum.
    return frame(Bytes{0x06, space} + le16(off) + le16(seg) +
                 le16(static_cast<uint16_t>(data.size()))) +
           data;
}

std::string hex(const Bytes &bytes) {
    return protocol::hex_text(bytes.data(), bytes.size());
}
