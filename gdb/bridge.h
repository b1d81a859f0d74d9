// The bridge between GDB's remote protocol and the monitor's requests: GDB's register and
// memory packets become RREG/WREG and RMEM/WMEM exchanges, its monitor command runs one
// console line. With a monitor that runs programs (gdb/run_control.h) it continues, steps and
// breaks; otherwise what the monitor cannot do is refused at once.
#pragma once

// Set by the platform (null: nobody to tell). Called with 1 before the bridge waits for the
// client's next packet, and with 0 when a packet is about to be served: the waits for the
// target that it causes count their time-out from here.
extern void (*bridge_waiting_hook)(int waiting);

// What ends a wait for the target, for the platform's keyboard.
enum BridgeWait {
    BRIDGE_SERVING,   // a packet's exchanges: the time-out, or the client breaking in
    BRIDGE_RUNNING,   // a RUN: only the client (Ctrl-C, another packet, gone) or a stop signal
    BRIDGE_CLEANING,  // breakpoints put back as the session ends: the time-out only
};
extern BridgeWait bridge_wait;

// 1 once the client no longer waits for the monitor command under way (it moved on to
// another packet): the command is to end.
int bridge_client_left_command();

// Serves one client from its first packet until it detaches, kills or goes away (or a stop
// signal came), then puts back every breakpoint it planted. The line and the target stay as
// they are for the next client. 1 when the client left with D or k.
int bridge_serve_client();

// While a monitor command runs and the client has said that it got nothing for its time-out:
// sends it an empty piece of console output, which tells it the command is still under way
// (it gives up on a reply after three such time-outs). Sent only when asked for, it never
// reaches a client that has given the command up (GDB does so on Ctrl-C without a word), to
// be taken for the reply to its next packet.
void bridge_keep_alive();

// Text that a console command printed: during a monitor command it goes to the client as
// console output; otherwise to standard error.
void bridge_console_text(const char *text, int length);
