// The connection to GDB that the bridge stands on: bytes in with a bounded wait, bytes out.
// Implemented by the platform layer (a TCP socket, or standard input and output).
#pragma once

#include <cstdint>

// Reads up to max bytes from the client, waiting at most wait_ms for the first; the count
// read, 0 when nothing came in that time, -1 when the client has gone.
int client_read(uint8_t *buf, int max, int wait_ms);

// Writes count bytes to the client; 1 when all went out, 0 when the client has gone.
int client_write(const uint8_t *buf, int count);
