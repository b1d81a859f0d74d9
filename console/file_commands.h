// The state of the file transfer commands C, KM, KC, N, P and L (declared with the commands
// in console/commands.h): the byte count of the last file read and the handle of the file in
// use. Files are raw byte images, one open at a time, closed before the command returns.
//
// KM, KC and N replace a regular file (or create a new one) only with a complete image, through
// the durable file unit (files/durable_file.h): they write NAME.partial beside it (a shorter
// name where that one is too long) and rename it onto NAME once all its blocks are in it and on
// the disk. The .partial file has NAME's permission bits (0600 for a new name) and the image
// keeps them (a new name gets a plain create's); a file that could not be opened for writing is
// not replaced. A symbolic link stays a link and the file it leads to gets the image, created
// if need be. A save that is not complete leaves NAME as it was and what was read in the
// .partial file, and says so in one closing line; a save that cannot start leaves no .partial
// file. Devices and other special files are written directly. FIFOs, read or written, are
// waited on in poll(), and a waiting key gives the wait up like any other.
#pragma once

#include <cstdint>

extern uint16_t xfer_len;  // bytes last read from a file into xfer_buf
extern int xfer_fd;        // the file in use; -1 while none is open

// Opens name for reading into xfer_fd (a FIFO without waiting for its writer); 1 when open.
int open_for_reading(const char *name);

// Reads up to want bytes (at most XFER_BUF_SIZE) from xfer_fd into xfer_buf and sets xfer_len;
// 0 on a read error or when a key gives up the wait for data, 1 otherwise (xfer_len is 0 at the
// end of the file).
int read_block(uint32_t want);

// Closes xfer_fd if it is open.
void close_file();

// Prints error opening file and, as a hint, the name and the system's reason (errno as the
// failed open left it); the result is 0.
int report_open_error(const char *name);
