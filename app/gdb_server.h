// rmon as a GDB server: the bridge on its connection (gdb/connection.h), the keyboard that
// ends a wait for the target (the time-out, or the client breaking in), and the console's
// output turned into the client's console text.
#pragma once

#include <cstdint>
#include <string>

// Takes the place where clients come from: "-" for standard input and output, or a TCP port
// (0: any free one) on 127.0.0.1, which it starts to listen on. Installs the keyboard:
// timeout_ns (0: a default under GDB's own patience) limits every wait for the target. False with a
// one-line message in error when the port cannot be had.
bool gdb_server_open(const std::string &where, uint64_t timeout_ns, std::string &error);

// Starts the link and serves clients, one at a time, until standard input ends ("-") or the
// program is stopped; on the port, refuses other users' clients unread and drops one that sends
// no packet for the idle limit. The exit status: 0 when standard input ended, 1 when the port
// failed.
int gdb_server_run();
