// Live progress of the file transfer commands when the console's output is a terminal: after
// the command's own progress text, percent done, bytes, rate and time left, redrawn while a
// block is on the wire; after a complete transfer, one line with the bytes, the time, the rate
// and the CRC-32 of the image. When the output is not a terminal only the command's own text
// shows, exactly as without this file.
#pragma once

#include <cstdint>

// Nanoseconds of a monotonic clock; a test may put its own in place.
extern uint64_t (*progress_clock)();

constexpr uint64_t PROGRESS_REDRAW_NS = 500'000'000;  // figures redrawn at least this often
// Not live: a block's text that comes within this long of the last one written waits for the
// next text after it, the command's next message or its end.
constexpr uint64_t PIPED_TEXT_NS = 50'000'000;

// Starts a transfer of total bytes (0: not known in advance, no percent or time left); it is
// live when the console's output is a terminal.
void progress_start(uint32_t total);

// Prints the command's progress text for the next block (a printf format with one unsigned
// long); live, the figures follow. They count the bytes that went through (progress_image) and
// those of the block on the wire, never a block that failed.
void progress_block(const char *format, unsigned long value);

// Counts count bytes of the image that went through, for the closing line's figures and CRC.
void progress_image(const uint8_t *data, uint32_t count);

// Ends the transfer; when it is live and complete, prints the closing line, after a line end
// when the command's text did not end with one (end_line 1).
void progress_end(int complete, int end_line);
