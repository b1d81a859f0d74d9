// MC and MM: compare memory with memory or with a file's bytes, and move memory, 4 KB a block.
#include <cstdio>

#include "console/commands.h"
#include "console/console.h"
#include "console/file_commands.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"
#include "link/platform.h"

namespace {

constexpr int RUNS_SHOWN = 16;      // runs that MC prints; the others are only counted
constexpr int RUN_BYTES_SHOWN = 8;  // bytes of each side that a run shows
constexpr int ADDRESS_TEXT = 24;    // room for one address as a run shows it

// A block of each side: the first (always memory) and the second (memory or the file).
uint8_t *const first_block = xfer_buf + BLOCK_BYTES;
uint8_t *const second_block = xfer_buf;  // read_block reads a file's bytes here
static_assert(2 * BLOCK_BYTES <= XFER_BUF_SIZE, "both blocks fit xfer_buf");

// What MC compares with: memory at a place, or the file open in xfer_fd.
struct Other {
    bool is_file;
    Place at;
};

// The runs of differing bytes found so far, and the one still open (length 0: none).
struct Runs {
    unsigned long runs, bytes;
    uint32_t start, length;
    uint8_t shown[2][RUN_BYTES_SHOWN];
};

// The address of the byte done bytes after place, as the commands take it: main memory keeps
// the typed segment while the offset fits (it then moves on by 64 KB), card memory gives the
// fields that KC counts.
void byte_address(const Place &place, uint32_t done, char *text) {
    uint16_t segment, offset;
    if (place.space == Main_memory) {
        uint32_t at = place.offset + done;
        segment = (uint16_t)(place.segment + 0x1000 * (at >> 16));
        offset = (uint16_t)at;
    } else {
        place_fields(place, done, segment, offset);
    }
    snprintf(text, ADDRESS_TEXT, "%s", address_text(place.space, segment, offset));
}

// The first bytes of one side of a run, each after a blank, " ..." when it goes on.
void shown_bytes(const uint8_t *bytes, uint32_t length, char *text) {
    uint32_t n = length < RUN_BYTES_SHOWN ? length : RUN_BYTES_SHOWN;
    for (uint32_t i = 0; i < n; i++) text += snprintf(text, 4, " %2.2x", bytes[i]);
    snprintf(text, 5, "%s", length > n ? " ..." : "");
}

// Counts the open run, prints it while fewer than RUNS_SHOWN have been, and closes it.
void close_run(Runs &runs, const Place &from, const Other &other) {
    if (runs.length == 0) return;
    runs.runs++;
    runs.bytes += runs.length;
    if (runs.runs <= RUNS_SHOWN) {
        char at[ADDRESS_TEXT], other_at[ADDRESS_TEXT];
        char mine[RUN_BYTES_SHOWN * 3 + 5], theirs[RUN_BYTES_SHOWN * 3 + 5];
        byte_address(from, runs.start, at);
        if (other.is_file)
            snprintf(other_at, sizeof other_at, MSG_COMPARE_FILE_AT, (unsigned long)runs.start);
        else
            byte_address(other.at, runs.start, other_at);
        shown_bytes(runs.shown[0], runs.length, mine);
        shown_bytes(runs.shown[1], runs.length, theirs);
        con_printf(MSG_COMPARE_RUN, at, other_at, (unsigned long)runs.length,
                   runs.length == 1 ? "byte" : "bytes", mine, theirs);
    }
    runs.length = 0;
}

// Goes through n bytes of both sides, done bytes after the start: opens, extends and closes
// the runs of differing bytes.
void compare_bytes(Runs &runs, const Place &from, const Other &other, uint32_t done, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        uint8_t a = first_block[i], b = second_block[i];
        if (a == b) {
            close_run(runs, from, other);
            continue;
        }
        if (runs.length == 0) runs.start = done + i;
        if (runs.length < RUN_BYTES_SHOWN) {
            runs.shown[0][runs.length] = a;
            runs.shown[1][runs.length] = b;
        }
        runs.length++;
    }
}

// 1 when the monitor's DIGESTs say that both memory blocks hold the same bytes; 0 when they
// differ or do not digest, and when a key gave a DIGEST up (the read that follows then fails).
int same_digests(uint8_t space, uint16_t segment, uint16_t offset, const Place &to, uint32_t done,
                 uint16_t size) {
    if (!extension_features() || !mon_digests(space) || !mon_digests(to.space)) return 0;
    uint16_t other_segment, other_offset;
    place_fields(to, done, other_segment, other_offset);
    uint32_t crc, other_crc;
    return mon_digest(space, segment, offset, size, crc) &&
           mon_digest(to.space, other_segment, other_offset, size, other_crc) && crc == other_crc;
}

// Both sides of the block done bytes after the start, size bytes, into first_block and
// second_block; got is the bytes there are (fewer than size at the end of a file) and same 1
// when the monitor said the block matches without reading it. 0 when a key or a read error
// stopped it.
int read_sides(const Place &from, const Other &other, uint32_t done, uint16_t size, uint16_t &got,
               int &same) {
    uint16_t segment, offset;
    place_fields(from, done, segment, offset);
    got = size;
    if (other.is_file) {
        if (!read_block(size)) return 0;
        got = xfer_len;
        same = got == size && target_holds(from.space, segment, offset, size, second_block);
    } else {
        same = same_digests(from.space, segment, offset, other.at, done, size);
    }
    if (same || got == 0) return 1;
    if (!verified_rmem(from.space, segment, offset, got, first_block)) return 0;
    if (other.is_file) return 1;
    uint16_t other_segment, other_offset;
    place_fields(other.at, done, other_segment, other_offset);
    return verified_rmem(other.at.space, other_segment, other_offset, got, second_block);
}

// The closing lines of MC: a stop, a file that ended early, then the summary; 1 when the
// whole count was compared and nothing differs.
int report_compare(const Runs &runs, uint32_t done, uint32_t count, int stopped) {
    if (stopped) {
        // A read error of the file is one; a key stops the exchange or the wait for a FIFO.
        if (!key_waiting()) con_printf("%s", MSG_READ_ERROR);
        con_printf(MSG_STOPPED_AFTER, (unsigned long)done, (unsigned long)count);
    } else if (done < count) {
        con_printf(MSG_COMPARE_FILE_ENDS, (unsigned long)done, (unsigned long)count);
    }
    if (runs.runs == 0) {
        if (!stopped) con_printf("%s", MSG_COMPARE_SAME);
    } else {
        con_printf(MSG_COMPARE_DIFFER, runs.runs, runs.runs == 1 ? "run" : "runs", runs.bytes,
                   runs.bytes == 1 ? "byte differs" : "bytes differ");
    }
    return !stopped && done == count && runs.runs == 0;
}

// MC once its sides are known: count bytes, block by block; 1 when they are the same.
int compare(const Place &from, const Other &other, uint32_t count) {
    Runs runs{};
    uint32_t done = 0;
    int stopped = 0;
    while (done < count) {
        uint16_t size = count - done < BLOCK_BYTES ? (uint16_t)(count - done) : BLOCK_BYTES, got;
        int same;
        if (!read_sides(from, other, done, size, got, same)) {
            stopped = 1;
            break;
        }
        if (same)
            close_run(runs, from, other);
        else
            compare_bytes(runs, from, other, done, got);
        done += got;
        if (got < size) break;  // the file ended
    }
    close_run(runs, from, other);
    return report_compare(runs, done, count, stopped);
}

// MM: count bytes from from to to, 4 KB a block, read whole before it is written; when the
// blocks overlap with to above from the last block goes first, as memmove copies. A block the
// target already holds there is not written again. 1 when every block went.
int move(const Place &from, const Place &to, uint32_t count) {
    bool backward =
        from.space == to.space && to.linear > from.linear && to.linear - from.linear < count;
    uint32_t blocks = (count + BLOCK_BYTES - 1) / BLOCK_BYTES;
    unsigned long moved = 0;
    for (uint32_t k = 0; k < blocks; k++) {
        uint32_t done = (backward ? blocks - 1 - k : k) * BLOCK_BYTES;
        uint16_t size = count - done < BLOCK_BYTES ? (uint16_t)(count - done) : BLOCK_BYTES;
        uint16_t segment, offset, to_segment, to_offset;
        place_fields(from, done, segment, offset);
        place_fields(to, done, to_segment, to_offset);
        if (!verified_rmem(from.space, segment, offset, size, xfer_buf) ||
            (!target_holds(to.space, to_segment, to_offset, size, xfer_buf) &&
             !verified_wmem(to.space, to_segment, to_offset, size, xfer_buf))) {
            con_printf(MSG_STOPPED_AFTER, moved, (unsigned long)count);
            return 0;
        }
        moved += size;
    }
    return 1;
}

}  // namespace

int cmd_cmp_move(char *cursor) {
    char which = *cursor;
    if (which >= 'a' && which <= 'z') which = (char)(which - 'a' + 'A');
    if (which != 'C' && which != 'M') {
        con_printf("%s", MSG_M_USAGE);
        return 0;
    }
    cursor++;
    Place from;
    uint32_t count;
    if (!parse_place(cursor, from) || !parse_count(cursor, from, count)) return refuse_arguments();
    // The second address, or for MC a file: a name that reads as an address is one.
    Other other = {false, {}};
    char *after = cursor;
    if (parse_place(after, other.at) && at_line_end(after)) {
        if (count > place_room(other.at)) refuse(cursor, REFUSED_PAST_END);
        if (refusal != REFUSED_NONE) return refuse_arguments();
    } else {
        // MM's refusal is the address's own; MC's the name's.
        if (which == 'M') {
            line_ends(after);
            return refuse_arguments();
        }
        refusal_clear();
        char *name = take_file_name(cursor);
        if (!*name) refuse(name, REFUSED_MISSING);
        if (!*name || !line_ends(cursor)) return refuse_arguments();
        if (!open_for_reading(name)) return report_open_error(name);
        other.is_file = true;
    }
    int done = command_sync(MSG_NO_SYNC, "") &&
               (which == 'M' ? move(from, other.at, count) : compare(from, other, count));
    close_file();
    return done;
}
