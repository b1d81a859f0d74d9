// The live figures of a file transfer: fed by the command at each block and by the data
// phase's byte hook while the block is on the wire; drawn by rewriting the progress line.
#include "console/progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "console/console.h"
#include "monitor/monitor.h"

namespace {

uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1'000'000'000u + (uint64_t)now.tv_nsec;
}

int live = 0;
uint32_t total_bytes = 0;
uint32_t block_start = 0;  // bytes that went through before the block on the wire
uint32_t block_moved = 0;  // of it so far (the most of any copy: a read-back counts once)
uint32_t image_bytes = 0;  // bytes that went through
unsigned long image_crc = 0;
uint64_t started_ns = 0, drawn_ns = 0;
uint64_t flushed_ns = 0;  // not live: when the block texts last went out
char text[96];            // the command's progress text of the block

// Bytes per second so far; 0 before any time has passed.
uint64_t rate(uint32_t done, uint64_t now) {
    uint64_t elapsed = now - started_ns;
    return elapsed ? (uint64_t)done * 1'000'000'000u / elapsed : 0;
}

// The progress line again: the command's text, then the figures.
void draw(uint64_t now) {
    uint32_t done = block_start + block_moved;
    if (total_bytes && done > total_bytes) done = total_bytes;
    uint64_t per_second = rate(done, now);
    char left[16] = "--:--";
    if (total_bytes && per_second) {
        uint64_t seconds = ((total_bytes - done) + per_second / 2) / per_second;
        snprintf(left, sizeof left, "%2u:%2.2u", (unsigned)(seconds / 60),
                 (unsigned)(seconds % 60));
    }
    if (total_bytes)
        con_printf("%s  %3u%%  %lu/%lu bytes  %lu B/s  %s left \033[K", text,
                   (unsigned)((uint64_t)done * 100 / total_bytes), (unsigned long)done,
                   (unsigned long)total_bytes, (unsigned long)per_second, left);
    else
        con_printf("%s  %lu bytes  %lu B/s \033[K", text, (unsigned long)done,
                   (unsigned long)per_second);
    drawn_ns = now;
}

// Every byte of a data phase: the figures are redrawn once their time has come.
void on_data(uint16_t moved, uint16_t) {
    if (moved > block_moved) block_moved = moved;
    uint64_t now = progress_clock();
    if (now - drawn_ns >= PROGRESS_REDRAW_NS) draw(now);
}

}  // namespace

uint64_t (*progress_clock)() = monotonic_ns;

void progress_start(uint32_t total) {
    int fd = fileno(console_out);
    live = fd >= 0 && isatty(fd);
    total_bytes = total;
    block_start = block_moved = image_bytes = 0;
    image_crc = crc32(0, Z_NULL, 0);
    started_ns = drawn_ns = progress_clock();
    flushed_ns = started_ns - PIPED_TEXT_NS;  // the first block's text goes out at once
    mon_data_hook = live ? on_data : nullptr;
}

void progress_block(const char *format, unsigned long value) {
    snprintf(text, sizeof text, format, value);
    block_start = image_bytes;
    block_moved = 0;
    if (live) {
        draw(progress_clock());
        return;
    }
    // Piped, each block of a fast line's transfer would cost a write that wakes the reader:
    // a text that follows the last one written within PIPED_TEXT_NS waits for the next text
    // after that time, the command's next message or its end.
    uint64_t now = progress_clock();
    con_buffer(text);
    if (now - flushed_ns >= PIPED_TEXT_NS) {
        con_flush();
        flushed_ns = now;
    }
}

void progress_image(const uint8_t *data, uint32_t count) {
    image_crc = crc32(image_crc, data, count);
    image_bytes += count;
}

void progress_end(int complete, int end_line) {
    mon_data_hook = nullptr;
    con_flush();
    int shown = live && complete;
    live = 0;
    if (!shown) return;
    uint64_t now = progress_clock();
    con_printf("%s  %lu bytes in %.2f s, %lu B/s, CRC-32 %8.8lx\n", end_line ? "\n" : "",
               (unsigned long)image_bytes, (double)(now - started_ns) / 1e9,
               (unsigned long)rate(image_bytes, now), image_crc);
}
