// The real-time loop between rmon-target's port and its responder.
#include "rmon_target/pump.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "wire/wire.h"

namespace {

constexpr uint64_t IDLE_WAIT_US = 1000000;  // longest wait with nothing due
constexpr uint64_t HANGUP_WAIT_US = 50000;  // longest wait while nobody has the port
constexpr size_t READ_BYTES = 4096;         // the most one read takes from the port
constexpr uint64_t HOST_LOOK_US = 500;      // how long an answered host is looked for awake

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

// Catches SIGINT and SIGTERM, ignores SIGPIPE, and blocks the two except inside the waits, so
// none is lost between a check of stop_requested and the next wait; the result is the mask to
// wait with.
sigset_t catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    return wait_mask;
}

// Waits until deadline_us (or an fd event, or a signal), without spinning.
int wait_until(pollfd *fds, nfds_t n, uint64_t deadline_us, const sigset_t &mask) {
    uint64_t now = now_us();
    uint64_t wait = deadline_us > now ? deadline_us - now : 0;
    timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    return ppoll(fds, n, &ts, &mask);
}

// A host that has just had its answer sends its next request soon: look for it without
// sleeping, for at most HOST_LOOK_US. Asking how much the kernel holds does not wait for the
// kernel's worker as a read of an empty pseudo-terminal does.
void look_for_host(int fd) {
    uint64_t until = now_us() + HOST_LOOK_US;
    int held = 0;
    while (ioctl(fd, FIONREAD, &held) == 0 && held == 0 && now_us() < until) {
    }
}

}  // namespace

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void pump(TargetPort &port, Responder &responder) {
    sigset_t wait_mask = catch_stop_signals();
    std::vector<uint8_t> owed;  // bytes for the host that the port has not taken yet
    bool hung_up = false;
    while (!stop_requested && !responder.finished()) {
        responder.advance(now_us(), owed);
        bool answered = !owed.empty();
        if (answered) port.write_some(owed);
        // A serial device changes speed once the BAUD acknowledgement has left.
        if (owed.empty()) {
            if (uint16_t divisor = responder.take_rate_switch(); divisor && !port.is_pty())
                port.switch_rate(divisor);
        }
        if (responder.finished()) break;

        bool take = responder.wants_input(owed.size());
        if (hung_up) {
            // Nobody has the far side open: look again once a host opens it (or the wait's
            // time is up), without spinning on POLLHUP.
            pollfd opened{port.opens_fd(), POLLIN, 0};
            if (wait_until(&opened, opened.fd >= 0 ? 1 : 0, now_us() + HANGUP_WAIT_US, wait_mask) <
                0)
                continue;
            port.forget_opens();
            hung_up = port.hung_up();
            continue;
        }
        if (answered && owed.empty() && take && responder.awaits_host()) look_for_host(port.fd());
        uint64_t deadline = std::min(now_us() + IDLE_WAIT_US, responder.next_due(owed.size()));
        pollfd p{port.fd(), static_cast<short>((take ? POLLIN : 0) | (owed.empty() ? 0 : POLLOUT)),
                 0};
        if (wait_until(&p, 1, deadline, wait_mask) <= 0) continue;
        bool gone = p.revents & (POLLHUP | POLLERR);
        if ((p.revents & POLLIN) && (!gone || responder.reads_after_hang_up())) {
            // A hang-up that came with the bytes shows again at the next wait.
            uint8_t buffer[READ_BYTES];
            ssize_t n = read(port.fd(), buffer, sizeof buffer);
            if (n > 0) responder.host_bytes(buffer, (size_t)n, now_us());
        } else if (gone && responder.host_gone(owed)) {
            break;
        } else if (gone) {
            hung_up = true;
        }
    }
}
