// The bridge's connection to GDB on Linux: the listening port, the check of who connects,
// the idle limit, and the client's bytes.
#include "gdb/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gdb/bridge.h"
#include "gdb/loopback_peer.h"

namespace {

constexpr int ACCEPT_WAIT_MS = 1000;  // one poll while no client is there
constexpr int WRITE_WAIT_MS = 10000;  // a client that takes nothing this long has gone
// A client that sends no packet this long is dropped, so that one left idle does not hold the
// port for ever. RMON_GDB_IDLE_MS in the environment sets another limit (the tests use one
// short enough to wait for).
constexpr uint64_t IDLE_LIMIT_NS = 600ull * 1000000000;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000 + (uint64_t)ts.tv_nsec;
}

int listen_fd = -1;   // the TCP port; -1 when the client is standard input and output
int client_in = -1;   // where the current client's bytes come from
int client_out = -1;  // and where the replies go

uint64_t idle_limit_ns = IDLE_LIMIT_NS;
bool awaiting_packet = false;  // the bridge waits for the client's next packet
uint64_t awaiting_since_ns = 0;
bool idle_dropped = false;  // the client was dropped for sending no packet
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int number) {
    stop_signal = number;
}

void say(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
}

// True when the client on fd is this program's own user; otherwise says why it is refused.
bool own_user(int fd) {
    uint32_t uid = 0;
    bool known = loopback_peer_uid(fd, uid);
    if (known && uid == geteuid()) return true;
    char text[120];
    if (known)
        snprintf(text, sizeof text,
                 "rmon: refused a GDB client of uid %u: only uid %u may connect\n", (unsigned)uid,
                 (unsigned)geteuid());
    else
        snprintf(text, sizeof text,
                 "rmon: refused a GDB client whose user is unknown: only uid %u may connect\n",
                 (unsigned)geteuid());
    say(text);
    return false;
}

// The time-out of a read while the bridge waits for a packet: wait_ms, or what is left of
// the idle limit; -1 when the limit has passed.
int idle_wait_ms(int wait_ms) {
    if (listen_fd < 0 || !awaiting_packet) return wait_ms;
    uint64_t idle = now_ns() - awaiting_since_ns;
    if (idle >= idle_limit_ns) return -1;
    uint64_t left_ms = (idle_limit_ns - idle + 999999) / 1000000;
    return left_ms < (uint64_t)wait_ms ? (int)left_ms : wait_ms;
}

// Waits for the next client of this program's user on the port, refusing others before
// reading a byte; false when the port failed.
bool accept_client() {
    for (;;) {
        if (stop_signal) return false;
        pollfd p{listen_fd, POLLIN, 0};
        int n = poll(&p, 1, ACCEPT_WAIT_MS);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return false;
        }
        if (!own_user(fd)) {
            close(fd);
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_in = client_out = fd;
        return true;
    }
}

}  // namespace

int client_read(uint8_t *buf, int max, int wait_ms) {
    if (stop_signal) return -1;
    wait_ms = idle_wait_ms(wait_ms);
    if (wait_ms < 0) {
        idle_dropped = true;
        return -1;
    }
    pollfd p{client_in, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    if (stop_signal) return -1;
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    ssize_t got = read(client_in, buf, (size_t)max);
    if (got > 0) return (int)got;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;
}

int client_write(const uint8_t *buf, int count) {
    while (count > 0) {
        pollfd p{client_out, POLLOUT, 0};
        int n = poll(&p, 1, WRITE_WAIT_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
        ssize_t put = listen_fd >= 0 ? send(client_out, buf, (size_t)count, MSG_NOSIGNAL)
                                     : write(client_out, buf, (size_t)count);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return 0;
        }
        buf += put;
        count -= (int)put;
    }
    return 1;
}

void gdb_connection_catch_stops(bool interrupt_too) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    if (interrupt_too) sigaction(SIGINT, &action, nullptr);
}

int gdb_stop_signal() {
    return stop_signal;
}

int gdb_client_connected() {
    return client_in >= 0;
}

void gdb_connection_awaiting(int waiting) {
    awaiting_packet = waiting;
    if (waiting) awaiting_since_ns = now_ns();
}

bool gdb_connection_open(const std::string &where, std::string &error) {
    if (where == "-") {
        client_in = STDIN_FILENO;
        client_out = STDOUT_FILENO;
        return true;
    }
    char *end = nullptr;
    long port = strtol(where.c_str(), &end, 10);
    if (where.empty() || *end || port < 0 || port > 65535) {
        error = "--gdb needs a TCP port or -, not '" + where + "'";
        return false;
    }
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd < 0 || bind(listen_fd, (sockaddr *)&address, size) != 0 ||
        listen(listen_fd, 1) != 0 || getsockname(listen_fd, (sockaddr *)&address, &size)) {
        error = "cannot listen on 127.0.0.1:" + where + ": " + strerror(errno);
        return false;
    }
    char text[80];
    snprintf(text, sizeof text, "rmon: waiting for GDB on 127.0.0.1:%u\n",
             (unsigned)ntohs(address.sin_port));
    say(text);
    const char *idle_ms = getenv("RMON_GDB_IDLE_MS");
    if (idle_ms && strtoull(idle_ms, nullptr, 10) > 0)
        idle_limit_ns = strtoull(idle_ms, nullptr, 10) * 1000000;
    return true;
}

int gdb_connection_serve() {
    if (listen_fd < 0) {
        bridge_serve_client();
        return 0;
    }
    while (accept_client()) {
        say("rmon: GDB connected\n");
        idle_dropped = false;
        int left = bridge_serve_client();
        close(client_in);
        client_in = client_out = -1;
        if (stop_signal) break;
        if (idle_dropped) {
            char text[120];
            snprintf(text, sizeof text,
                     "rmon: GDB sent no packet for %g s; dropped it, waiting for the next client\n",
                     (double)idle_limit_ns / 1e9);
            say(text);
        } else {
            say(left ? "rmon: GDB detached; waiting for the next client\n"
                     : "rmon: GDB went away; waiting for the next client\n");
        }
    }
    if (stop_signal) return 0;
    say("rmon: the GDB port failed\n");
    return 1;
}
