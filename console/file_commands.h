// The state of the file transfer commands C, KM, KC and P (declared with the commands in
// console/commands.h): the byte count of the last file read and the handle of the file in use.
// Files are raw byte images, one open at a time, closed before the command returns.
#pragma once

#include <cstdint>

extern uint16_t xfer_len;  // bytes last read from a file into xfer_buf
extern int xfer_fd;        // the file in use; -1 while none is open
