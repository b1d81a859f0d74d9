// The pacing relay between the host's pty and QEMU's.
#include "pty_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int baud_of(speed_t s) {
    switch (s) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B150:
            return 150;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
    }
}

int rate_of(int fd) {
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return 0;
    return baud_of(cfgetospeed(&t));
}

// Ten bits a character: start, eight data, stop.
std::chrono::nanoseconds char_time(int rate) {
    return std::chrono::nanoseconds(10'000'000'000LL / (rate > 0 ? rate : 9600));
}

bool open_pair(int &master, int &slave, std::string &path, std::string &error) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("posix_openpt: ") + strerror(errno);
        return false;
    }
    const char *name = ptsname(master);
    if (!name) {
        error = "ptsname failed";
        return false;
    }
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        error = "open " + path + ": " + strerror(errno);
        return false;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
    return true;
}

}  // namespace

PtyRelay::PtyRelay() : PtyRelay(Options{}) {}

PtyRelay::PtyRelay(Options options) : options_(options) {
    if (!open_pair(host_master_, host_slave_, host_path_, error_)) return;
    if (!open_pair(guest_master_, guest_slave_, guest_path_, error_)) return;
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) error_ = "pipe failed";
    for (int fd : {host_master_, host_slave_, guest_master_, guest_slave_})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    set_gate(false);
    if (const char *path = getenv("RMON_RELAY_TRACE")) {
        trace_ = fopen(path, "a");
        if (trace_) setvbuf(trace_, nullptr, _IOLBF, 0);
    }
}

PtyRelay::~PtyRelay() {
    stop();
    for (int fd : {host_master_, host_slave_, guest_master_, guest_slave_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
    if (trace_) fclose(trace_);
}

void PtyRelay::start() {
    if (!ok() || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void PtyRelay::stop() {
    if (!thread_.joinable()) return;
    char c = 'q';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
}

uint64_t PtyRelay::corrupted_to_guest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return to_guest_.corrupted;
}

uint64_t PtyRelay::corrupted_to_host() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return to_host_.corrupted;
}

int PtyRelay::host_rate() const {
    return rate_of(host_master_);
}
int PtyRelay::guest_rate() const {
    return rate_of(guest_master_);
}

void PtyRelay::set_gate(bool open) {
    if (open == gate_open_) return;
    tcflow(guest_slave_, open ? TCOON : TCOOFF);
    gate_open_ = open;
}

// Reads what a side sent and queues it, each byte tagged with the sender's rate.
void PtyRelay::take(int from_fd, int rate, Direction &dir, Clock::time_point now) {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(from_fd, buf, sizeof buf);
        if (n <= 0) return;
        if (trace_)
            fprintf(trace_, "%10.6f read %zd from the %s\n",
                    std::chrono::duration<double>(now.time_since_epoch()).count(), n,
                    &dir == &to_guest_ ? "host" : "guest");
        for (ssize_t i = 0; i < n; ++i) {
            Clock::time_point start = std::max(now, dir.line_free);
            dir.line_free = start + char_time(rate);
            dir.queue.push_back(Pending{buf[i], rate, dir.line_free, {}, false});
        }
    }
}

bool PtyRelay::deliver(Direction &dir, int to_fd, bool to_guest, Clock::time_point now) {
    int receiver_rate = 0;  // read once, and only when a byte is due
    while (!dir.queue.empty() && dir.queue.front().due <= now) {
        Pending &p = dir.queue.front();
        if (!receiver_rate) receiver_rate = rate_of(to_fd);
        uint8_t byte = p.byte;
        bool corrupt = false;
        if (p.rate != receiver_rate) {
            if (!p.mismatch_seen) {
                p.mismatch_seen = true;
                p.mismatch_since = now;
            }
            if (!dir.mismatch_waited && now - p.mismatch_since < options_.grace)
                return true;  // wait for a switch
            dir.mismatch_waited = true;
            corrupt = true;
            byte = static_cast<uint8_t>(~byte);
        } else {
            dir.mismatch_waited = false;
        }
        if (to_guest) set_gate(false);  // the guest's answer waits in its UART
        ssize_t n = write(to_fd, &byte, 1);
        if (n != 1) return false;
        if (corrupt) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++dir.corrupted;
        }
        if (to_guest) {
            reopen_at_ =
                now + std::max<Clock::duration>(options_.settle_min,
                                                options_.settle_chars * char_time(receiver_rate));
        }
        if (trace_) {
            int unread = 0;
            ioctl(to_guest ? guest_slave_ : host_slave_, FIONREAD, &unread);
            fprintf(trace_, "%10.6f %s %02X%s unread %d\n",
                    std::chrono::duration<double>(now.time_since_epoch()).count(),
                    to_guest ? "to guest" : "to host ", byte, corrupt ? " corrupted" : "", unread);
        }
        dir.queue.pop_front();
    }
    return true;
}

void PtyRelay::run() {
    // A line keeps time even on a busy machine: wake precisely, and ahead of ordinary work
    // where the system allows it (the relay only ever sleeps in ppoll, so it cannot hog).
    prctl(PR_SET_TIMERSLACK, 1UL);
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    bool host_readable = true, guest_readable = true;  // what the last ppoll reported
    for (;;) {
        Clock::time_point now = Clock::now();

        // Reopen the guest's output once it has had time to answer. First take everything
        // it sent before the stop, at the rate of the last opening; then read the rate the
        // waiting byte (if any) was sent at.
        if (!gate_open_ && now >= reopen_at_ &&
            (to_guest_.queue.empty() || to_guest_.queue.front().due > now + options_.settle_min)) {
            take(guest_master_, gate_rate_, to_host_, now);
            gate_rate_ = rate_of(guest_master_);
            set_gate(true);
        }

        if (host_readable) take(host_master_, rate_of(host_master_), to_guest_, now);
        if (guest_readable) take(guest_master_, gate_rate_, to_host_, now);
        bool guest_blocked = !deliver(to_guest_, guest_master_, true, now);
        bool host_blocked = !deliver(to_host_, host_master_, false, now);

        // Sleep until the next byte is due, the gate is to reopen, or a side has data.
        Clock::time_point next = now + std::chrono::milliseconds(200);
        auto consider = [&](const Direction &d) {
            if (d.queue.empty()) return;
            const Pending &p = d.queue.front();
            Clock::time_point t = p.due;
            if (p.mismatch_seen) t = std::max(t, now + std::chrono::microseconds(500));
            next = std::min(next, t);
        };
        consider(to_guest_);
        consider(to_host_);
        // A gate kept shut by a byte about to go to the guest reopens after that byte; its
        // due time is already in next.
        if (!gate_open_ && reopen_at_ > now) next = std::min(next, reopen_at_);
        // The relay holds both slaves open, so neither master ever reports a hang-up.
        pollfd fds[3] = {
            {wake_[0], POLLIN, 0},
            {host_master_, static_cast<short>(POLLIN | (host_blocked ? POLLOUT : 0)), 0},
            {guest_master_, static_cast<short>(POLLIN | (guest_blocked ? POLLOUT : 0)), 0}};
        auto wait = std::max(std::chrono::nanoseconds(0), next - Clock::now());
        timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                    static_cast<long>(wait.count() % 1'000'000'000)};
        ppoll(fds, 3, &ts, nullptr);
        if (fds[0].revents & POLLIN) break;
        host_readable = fds[1].revents & POLLIN;
        guest_readable = fds[2].revents & POLLIN;
    }
    set_gate(true);
}
