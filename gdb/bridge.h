// The bridge between GDB's remote protocol and the monitor's requests: GDB's register and
// memory packets become RREG/WREG and RMEM/WMEM exchanges, its monitor command runs one
// console line, and what the monitor cannot do (run, step, break) is refused at once.
#pragma once

// Set by the platform (null: nobody to tell). Called with 1 before the bridge waits for the
// client's next packet, and with 0 when a packet is about to be served: the waits for the
// target that it causes count their time-out from here.
extern void (*bridge_waiting_hook)(int waiting);

// Serves one client from its first packet until it detaches, kills or goes away. The line
// and the target stay as they are for the next client. 1 when the client left with D or k.
int bridge_serve_client();

// While a monitor command runs: sends GDB an empty piece of console output, which tells it
// the command is still under way (it gives up on a reply after a few seconds of silence).
void bridge_keep_alive();

// Text that a console command printed: during a monitor command it goes to the client as
// console output; otherwise to standard error.
void bridge_console_text(const char *text, int length);
