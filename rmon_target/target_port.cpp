// The pseudo-terminal or serial device rmon-target serves on.
#include "rmon_target/target_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "line/termios_speed.h"

namespace {

// Starts from the terminal's current settings, so whatever is not changed here, the speed included
// when set_speed is false, stays as it was.
bool make_raw(int fd, uint16_t divisor, bool set_speed) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works.
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (set_speed) cfsetspeed(&t, speed_for(divisor));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

bool TargetPort::open(const std::string &device, uint16_t divisor) {
    is_pty_ = device.empty();
    fd_ = is_pty_ ? posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)
                  : ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    if (is_pty_ && (grantpt(fd_) != 0 || unlockpt(fd_) != 0)) return false;
    if (is_pty_) {
        opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Runs after unlockpt(), on the slave's path.
        if (opens_ >= 0 && inotify_add_watch(opens_, ptsname(fd_), IN_OPEN) < 0) {
            ::close(opens_);
            opens_ = -1;  // the port works without: a host is looked for now and then
        }
    }
    return make_raw(fd_, divisor, !is_pty_);
}

void TargetPort::announce() const {
    if (!is_pty_) return;
    std::printf("%s\n", ptsname(fd_));
    // Standard output into a pipe is block-buffered; unflushed, the path would not reach a waiting
    // reader.
    std::fflush(stdout);
}

void TargetPort::switch_rate(uint16_t divisor) {
    // Bytes still queued would otherwise go out at the new rate.
    tcdrain(fd_);
    make_raw(fd_, divisor, true);
}

uint16_t TargetPort::host_divisor(uint16_t fallback) const {
    termios t;
    // On Linux a pty's master and slave share these settings, so the master's descriptor shows the
    // host's speed.
    if (tcgetattr(fd_, &t) != 0) return fallback;
    return divisor_for(cfgetospeed(&t));
}

bool TargetPort::hung_up() const {
    pollfd q{fd_, POLLIN, 0};
    // POLLHUP is reported without being asked for; a failed poll() also counts as hung up.
    return poll(&q, 1, 0) < 0 || (q.revents & POLLHUP);
}

void TargetPort::forget_opens() {
    char events[1024];
    // The descriptor is non-blocking, so an empty queue ends the loop with -1.
    while (opens_ >= 0 && read(opens_, events, sizeof events) > 0) {
    }
}

void TargetPort::write_some(std::vector<uint8_t> &bytes) {
    ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) bytes.erase(bytes.begin(), bytes.begin() + n);
    // With EAGAIN or EINTR the bytes stay for a later call.
    if (n < 0 && errno != EAGAIN && errno != EINTR) bytes.clear();
}

void TargetPort::close() {
    if (fd_ >= 0) ::close(fd_);
    if (opens_ >= 0) ::close(opens_);
    // Makes a second call, such as the destructor's, harmless.
    fd_ = opens_ = -1;
}
