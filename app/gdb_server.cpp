// The bridge's connection to GDB on Linux.
#include "app/gdb_server.h"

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

#include "app/terminal.h"
#include "console/console.h"
#include "console/console_input.h"
#include "gdb/bridge.h"
#include "gdb/client.h"
#include "gdb/packets.h"
#include "link/link.h"
#include "platform/ports.h"

namespace {

constexpr int ACCEPT_WAIT_MS = 1000;  // one poll while no client is there
constexpr int WRITE_WAIT_MS = 10000;  // a client that takes nothing this long has gone
// Without --timeout a wait for the target gives up after this many seconds without progress:
// before GDB gives up on the reply itself (three times its remotetimeout of 2 s), so that a
// late reply is never taken for the next packet's.
constexpr double DEFAULT_TIMEOUT_S = 4;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000 + (uint64_t)ts.tv_nsec;
}

int listen_fd = -1;   // the TCP port; -1 when the client is standard input and output
int client_in = -1;   // where the current client's bytes come from
int client_out = -1;  // and where the replies go

// Ends a wait for the target like a key would: the time-out of OperatorKeyboard, or the
// client breaking in (Ctrl-C, giving up on the reply, going away).
class ClientKeyboard : public Keyboard {
  public:
    explicit ClientKeyboard(uint64_t timeout_ns)
        : timer_(-1, timeout_ns, platform_line_bytes, platform_request_counts, platform_char_ns) {}

    bool waiting() override {
        if (timer_.waiting() || (client_in >= 0 && client_broke_in())) return true;
        uint64_t now = now_ns();
        if (now - last_sign_ns_ >= KEEP_ALIVE_NS) {
            last_sign_ns_ = now;
            bridge_keep_alive();
        }
        return false;
    }

    void packet_started() {
        timer_.command_started();
        last_sign_ns_ = now_ns();
    }

  private:
    static constexpr uint64_t KEEP_ALIVE_NS = 1000000000;  // GDB waits 2 s at first
    OperatorKeyboard timer_;
    uint64_t last_sign_ns_ = 0;
};

ClientKeyboard *keyboard = nullptr;

// Every packet starts the time-out afresh; a line trace is written out between packets.
void on_bridge_waiting(int waiting) {
    if (!waiting) keyboard->packet_started();
    if (console_reading_hook) console_reading_hook(waiting);
}

ssize_t write_console(void *, const char *text, size_t length) {
    bridge_console_text(text, (int)length);
    return (ssize_t)length;
}

void say(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
}

// Waits for the next client on the port; false when the port failed.
bool accept_client() {
    for (;;) {
        pollfd p{listen_fd, POLLIN, 0};
        int n = poll(&p, 1, ACCEPT_WAIT_MS);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return false;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_in = client_out = fd;
        return true;
    }
}

}  // namespace

int client_read(uint8_t *buf, int max, int wait_ms) {
    pollfd p{client_in, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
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

bool gdb_server_open(const std::string &where, uint64_t timeout_ns, std::string &error) {
    if (where == "-") {
        client_in = STDIN_FILENO;
        client_out = STDOUT_FILENO;
        // GDB owns the terminal; a Ctrl-C there is GDB's to handle.
        signal(SIGINT, SIG_IGN);
    } else {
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
    }
    keyboard = new ClientKeyboard(timeout_ns ? timeout_ns : (uint64_t)(DEFAULT_TIMEOUT_S * 1e9));
    platform_set_keyboard(keyboard);
    bridge_waiting_hook = on_bridge_waiting;
    cookie_io_functions_t output{nullptr, write_console, nullptr, nullptr};
    console_out = fopencookie(nullptr, "w", output);
    return console_out != nullptr;
}

int gdb_server_run() {
    link_start();
    if (listen_fd < 0) {
        bridge_serve_client();
        return 0;
    }
    while (accept_client()) {
        say("rmon: GDB connected\n");
        int left = bridge_serve_client();
        close(client_in);
        client_in = client_out = -1;
        say(left ? "rmon: GDB detached; waiting for the next client\n"
                 : "rmon: GDB went away; waiting for the next client\n");
    }
    say("rmon: the GDB port failed\n");
    return 1;
}
