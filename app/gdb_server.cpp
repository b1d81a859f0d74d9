// rmon as a GDB server on Linux: the keyboard that ends a wait for the target, the console's
// output turned into the client's console text, and the bridge on its connection.
#include "app/gdb_server.h"

#include <signal.h>

#include <cstdio>

#include "app/terminal.h"
#include "console/console.h"
#include "console/console_input.h"
#include "gdb/bridge.h"
#include "gdb/connection.h"
#include "gdb/packets.h"
#include "link/link.h"
#include "platform/ports.h"

namespace {

// Without --timeout a wait for the target gives up after this many seconds without progress:
// before GDB gives up on the reply itself (three times its remotetimeout of 2 s), so that a
// late reply is never taken for the next packet's.
constexpr double DEFAULT_TIMEOUT_S = 4;

// Ends a wait for the target like a key would: the time-out of OperatorKeyboard, or the
// client breaking in (Ctrl-C, giving up on the reply, going away, leaving a monitor command),
// or a stop signal. A RUN waits for the client alone; putting breakpoints back at the end of
// a session, for the time-out alone.
class ClientKeyboard : public Keyboard {
  public:
    explicit ClientKeyboard(uint64_t timeout_ns)
        : timer_(-1, timeout_ns, platform_line_bytes, platform_request_counts, platform_char_ns) {}

    bool waiting() override {
        if (bridge_wait != last_wait_) {
            // After a RUN, however long, the exchanges that follow get the whole time-out.
            if (last_wait_ == BRIDGE_RUNNING) packet_started();
            last_wait_ = bridge_wait;
        }
        if (bridge_wait == BRIDGE_CLEANING) return timer_.waiting();
        bool client = gdb_client_connected() && client_broke_in();
        if (bridge_wait == BRIDGE_RUNNING) return client || gdb_stop_signal();
        if (timer_.waiting() || client || gdb_stop_signal() || bridge_client_left_command())
            return true;
        if (gdb_client_connected() && client_timed_out()) bridge_keep_alive();
        return false;
    }

    // The client's Ctrl-C, once it has broken a run in.
    bool take() override { return gdb_client_connected() && client_ctrl_c_take(); }

    void packet_started() { timer_.command_started(); }

  private:
    OperatorKeyboard timer_;
    BridgeWait last_wait_ = BRIDGE_SERVING;
};

ClientKeyboard *keyboard = nullptr;

// Every packet starts the time-out afresh; a line trace is written out between packets.
void on_bridge_waiting(int waiting) {
    gdb_connection_awaiting(waiting);
    if (!waiting) keyboard->packet_started();
    if (console_reading_hook) console_reading_hook(waiting);
}

ssize_t write_console(void *, const char *text, size_t length) {
    bridge_console_text(text, (int)length);
    return (ssize_t)length;
}

}  // namespace

bool gdb_server_open(const std::string &where, uint64_t timeout_ns, std::string &error) {
    if (!gdb_connection_open(where, error)) return false;
    // On standard input and output GDB owns the terminal; a Ctrl-C there is GDB's to handle.
    if (where == "-") signal(SIGINT, SIG_IGN);
    gdb_connection_catch_stops(where != "-");
    keyboard = new ClientKeyboard(timeout_ns ? timeout_ns : (uint64_t)(DEFAULT_TIMEOUT_S * 1e9));
    platform_set_keyboard(keyboard);
    bridge_waiting_hook = on_bridge_waiting;
    cookie_io_functions_t output{nullptr, write_console, nullptr, nullptr};
    console_out = fopencookie(nullptr, "w", output);
    return console_out != nullptr;
}

int gdb_server_run() {
    link_start();
    int status = gdb_connection_serve();
    // Stopped by a signal once the session's breakpoints are out: ends as the signal would.
    if (int number = gdb_stop_signal()) {
        signal(number, SIG_DFL);
        raise(number);
    }
    return status;
}
