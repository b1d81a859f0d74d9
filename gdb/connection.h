// The bridge's connection to GDB: a TCP port on 127.0.0.1 that lets in only the user that runs
// rmon and drops a client that sends no packet for long, or standard input and output. Bytes
// in with a bounded wait, bytes out, clients served one at a time; what happens to the session
// is said on standard error.
#pragma once

#include <cstdint>
#include <string>

// Takes the place where clients come from: "-" for standard input and output, or a TCP port
// (0: any free one) on 127.0.0.1, which it starts to listen on and names. False with a one-line
// message in error when the port cannot be had.
bool gdb_connection_open(const std::string &where, std::string &error);

// Serves clients with the bridge, one at a time: on the port, refuses other users' clients
// unread and drops one that sends no packet for the idle limit. 0 when standard input ends
// ("-") or a stop signal came, 1 when the port fails.
int gdb_connection_serve();

// The bridge waits for the client's next packet (1) or serves one (0): the idle limit counts
// the waits.
void gdb_connection_awaiting(int waiting);

// From here on SIGTERM (and SIGINT when interrupt_too) stops serving instead of ending the
// program at once: the waits for the client end, the session ends as if the client had gone
// (its breakpoints put back), and gdb_connection_serve returns.
void gdb_connection_catch_stops(bool interrupt_too);

// The stop signal that came, 0 for none.
int gdb_stop_signal();

// 1 while a client is connected.
int gdb_client_connected();

// Reads up to max bytes from the client, waiting at most wait_ms for the first; the count
// read, 0 when nothing came in that time, -1 when the client has gone (or was dropped idle).
int client_read(uint8_t *buf, int max, int wait_ms);

// Writes count bytes to the client; 1 when all went out, 0 when the client has gone.
int client_write(const uint8_t *buf, int count);
