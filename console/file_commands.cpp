// C, KM, KC, N, P and L: move files between the host's disk and the target through xfer_buf.
#include "console/file_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/progress.h"
#include "console/verified.h"
#include "files/durable_file.h"
#include "link/link.h"
#include "link/platform.h"
#include "wire/wire.h"

uint16_t xfer_len = 0;
int xfer_fd = -1;

namespace {

constexpr uint32_t LOAD_MAX = 32768;         // bytes of a program image that C uses
constexpr uint16_t LOAD_SEGMENT_GAP = 0x80;  // C loads at DS + 0x80
constexpr int WAIT_MS = 100;  // a wait on a FIFO or device looks at the keyboard this often

int xfer_waits = 0;  // 1 when xfer_fd is a FIFO or device, opened non-blocking

// A save into a regular file goes to save_file's temporary file and takes its target's place
// once the image is complete; save_file.partial is empty while a file is written directly.
const char *save_name = "";  // the name as typed
DurableFile save_file = {-1, 0, 0, {}, {}};
uint32_t save_written = 0;  // bytes written to the file so far
uint32_t save_size = 0;     // bytes the complete file holds

}  // namespace

void close_file() {
    if (xfer_fd >= 0) close(xfer_fd);
    xfer_fd = -1;
}

// Waits until xfer_fd is ready for events (or hung up) without spending CPU; 0 once a key is
// waiting first or poll fails.
static int wait_ready(short events) {
    for (int timeout = 0;; timeout = WAIT_MS) {
        pollfd ready{xfer_fd, events, 0};
        int n = poll(&ready, 1, timeout);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 0;
        if (key_waiting()) return 0;
    }
}

// Opens name for C, P, L and MC. A FIFO is opened without waiting for its writer, which read_block
// waits for instead.
int open_for_reading(const char *name) {
    xfer_fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (xfer_fd < 0) return 0;
    struct stat info;
    xfer_waits = fstat(xfer_fd, &info) != 0 || !S_ISREG(info.st_mode);
    return 1;
}

// Reads up to want bytes from xfer_fd into xfer_buf and sets xfer_len; 0 on a read error or
// when a key gives up the wait for data, 1 otherwise (xfer_len is 0 at the end of the file).
int read_block(uint32_t want) {
    uint32_t got = 0;
    while (got < want) {
        if (xfer_waits && !wait_ready(POLLIN)) {
            xfer_len = (uint16_t)got;
            return 0;
        }
        ssize_t n = read(xfer_fd, xfer_buf + got, want - got);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && xfer_waits))) continue;
        if (n < 0) {
            xfer_len = (uint16_t)got;
            return 0;
        }
        if (n == 0) break;
        got += (uint32_t)n;
    }
    xfer_len = (uint16_t)got;
    return 1;
}

namespace {

// Writes count bytes of xfer_buf to xfer_fd; 1 when all of them were written.
int write_block(uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(xfer_fd, xfer_buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && xfer_waits) {
            if (!wait_ready(POLLOUT)) return 0;
            continue;
        }
        if (n <= 0) return 0;
        done += (uint32_t)n;
        save_written += (uint32_t)n;
    }
    return 1;
}

// A device or other special file that KM, KC or N writes directly; a FIFO is waited for until
// its reader comes or a key is waiting. 1 when it is open.
int open_special(const char *name, mode_t type) {
    xfer_waits = 1;
    for (;;) {
        xfer_fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // A FIFO without a reader refuses a non-blocking open with ENXIO.
        if (xfer_fd >= 0 || errno != ENXIO || !S_ISFIFO(type) || key_waiting()) return xfer_fd >= 0;
        poll(nullptr, 0, WAIT_MS);
    }
}

// Opens the file that KM, KC or N writes, size bytes when complete. A device or other special
// file is written directly; a regular file, or a name that does not exist yet, through a
// temporary file of the durable file unit, so that the old file stays whole until the new
// image is.
int open_save(const char *name, uint32_t size) {
    save_name = name;
    save_size = size;
    save_file.partial[0] = 0;
    save_written = 0;
    xfer_waits = 0;
    if (!*name) return 0;
    struct stat info {};
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) return open_special(name, info.st_mode);
    if (!durable_open(save_file, name)) return 0;
    xfer_fd = save_file.fd;
    return 1;
}

// A save that did not start: nothing of it is left behind.
void discard_save() {
    if (save_file.partial[0]) {
        durable_discard(save_file);
        xfer_fd = -1;
    }
    close_file();
}

// Ends a save whose blocks all went (saved 1) or not. A complete image takes its target's
// place; anything else stays in the temporary file and the target is left as it was. 1 when
// the target now holds the image.
int finish_save(int saved) {
    int durable = save_file.partial[0] != 0;
    int written;
    if (durable) {
        written = saved ? durable_finish(save_file) : durable_close(save_file);
    } else {
        written = close(xfer_fd) == 0;
    }
    xfer_fd = -1;
    if (!written) con_printf("%s", MSG_WRITE_ERROR);
    if (!durable) return saved && written;
    if (!saved || !written) {
        con_printf(MSG_INCOMPLETE, (unsigned long)save_written, (unsigned long)save_size,
                   save_file.partial, save_name, save_file.replaces ? "unchanged" : "not written");
        return 0;
    }
    return 1;
}

// What a save or a load prints for each block, by command. The progress line shows the
// block's segment field (KM) or its linear address (the others).
struct BlockTexts {
    const char *progress;     // printf format, given the segment field or the address
    bool by_segment;          // the progress line and write_error show the segment field
    const char *write_error;  // a block that could not be written to the file (saves)
    const char *closing;      // after the last block
};

const BlockTexts KM_TEXTS = {"\rsegadr = 0x%4.4lx", true, MSG_KM_WRITE_ERROR, ""};
const BlockTexts SAVE_TEXTS = {"\rreading address %lu", false, MSG_WRITE_ERROR, "\n"};
const BlockTexts LOAD_TEXTS = {"\rwriting to address %lu", false, "", "\n"};

const char *memory_name(uint8_t space) {
    return space == Main_memory ? "Main_memory" : "Card_memory";
}

// The progress line of the block done bytes after from; its segment and offset fields.
unsigned long block_start(const Place &from, uint32_t done, const BlockTexts &texts,
                          uint16_t &segment, uint16_t &offset) {
    place_fields(from, done, segment, offset);
    unsigned long shown = texts.by_segment ? segment : (unsigned long)(from.linear + done);
    progress_block(texts.progress, shown);
    return shown;
}

// The image a save replaces, open for reading when it is a regular file of count bytes and the
// extensions are on: its blocks that the target still holds need not cross the line. -1 when
// there is none.
int open_old_image(uint32_t count) {
    if (!use_extensions || !save_file.partial[0] || !save_file.replaces) return -1;
    int fd = open(save_file.target, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != count)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// 1 with the old image's block in xfer_buf when the target still holds it.
int old_block_holds(int old_fd, uint32_t done, uint16_t size, const Place &from, uint16_t segment,
                    uint16_t offset) {
    return old_fd >= 0 && pread(old_fd, xfer_buf, size, done) == size &&
           target_holds(from.space, segment, offset, size, xfer_buf);
}

// KM, KC and N: count bytes from from into the file, 4 KB a block (the last may be shorter);
// a block of the image replaced that the target still holds is taken from it. A failed block
// is skipped: a failure means a key is waiting, and every later block then fails at once, so
// the command still ends. 1 when every block was read and written.
int save_blocks(const Place &from, uint32_t count, const BlockTexts &texts) {
    int ok = 1;
    int old_fd = open_old_image(count);
    for (uint32_t done = 0; done < count; done += BLOCK_BYTES) {
        uint16_t segment, offset;
        unsigned long shown = block_start(from, done, texts, segment, offset);
        uint16_t size = count - done < BLOCK_BYTES ? (uint16_t)(count - done) : BLOCK_BYTES;
        if (!old_block_holds(old_fd, done, size, from, segment, offset) &&
            !verified_rmem(from.space, segment, offset, size, xfer_buf)) {
            con_printf("%s", MSG_RMEM_FAILED);
            ok = 0;
            continue;
        }
        if (!write_block(size)) {
            con_printf(texts.write_error, shown);
            ok = 0;
        }
        progress_image(xfer_buf, size);
    }
    if (old_fd >= 0) close(old_fd);
    con_printf("%s", texts.closing);
    return ok;
}

// P and L: the file into memory from to, 4 KB a block, up to the end of that memory. A block
// that fails is reported and the address still moves on by its length; with a key waiting,
// the rest of the file is still read to its end. 1 when every block went.
int load_blocks(const Place &to) {
    uint32_t room = place_room(to);
    int ok = 1;
    // The percent and time left go by what the memory takes of a regular file.
    struct stat info;
    uint32_t size = 0;
    if (!xfer_waits && fstat(xfer_fd, &info) == 0)
        size = info.st_size < (off_t)room ? (uint32_t)info.st_size : room;
    progress_start(size);
    for (uint32_t done = 0;;) {
        // At the end of memory one byte more tells whether the file goes on beyond it.
        uint32_t want = room - done < BLOCK_BYTES ? room - done : BLOCK_BYTES;
        if (!read_block(want ? want : 1)) {
            // A failing read may never reach the end of the file: report it once and stop.
            con_printf("%s", MSG_READ_ERROR);
            ok = 0;
            break;
        }
        if (xfer_len == 0) break;
        // Writing on would wrap round onto the memory's first blocks.
        if (done >= room) {
            con_printf(MSG_FILE_TOO_LARGE, memory_name(to.space), (unsigned long)done);
            ok = 0;
            break;
        }
        if (!command_sync(MSG_NO_SYNC, "")) {
            ok = 0;
        } else {
            uint16_t segment, offset;
            block_start(to, done, LOAD_TEXTS, segment, offset);
            // A block the target already holds is not written again.
            if (!target_holds(to.space, segment, offset, xfer_len, xfer_buf) &&
                !verified_wmem(to.space, segment, offset, xfer_len, xfer_buf)) {
                con_printf("%s", MSG_WMEM_FAILED);
                ok = 0;
            } else {
                progress_image(xfer_buf, xfer_len);
            }
        }
        done += xfer_len;
    }
    close_file();
    con_printf("%s", LOAD_TEXTS.closing);
    progress_end(ok, 0);
    return ok;
}

// KM, KC and N once the place and size are known: the file, the link check, the blocks.
int save_to_file(const char *name, const Place &from, uint32_t count, const BlockTexts &texts) {
    // Nothing is truncated before the link answers, so a save that cannot start leaves an
    // existing file as it was.
    if (!open_save(name, count)) return report_open_error(name);
    if (!command_sync(MSG_NO_SYNC, "")) {
        discard_save();
        return 0;
    }
    progress_start(count);
    int saved = finish_save(save_blocks(from, count, texts));
    progress_end(saved, texts.closing[0] != '\n');
    return saved;
}

}  // namespace

int report_open_error(const char *name) {
    int reason = errno;
    con_printf("%s", MSG_OPEN_ERROR);
    if (*name)
        console_hint(MSG_HINT_FILE, name, strerror(reason));
    else
        console_hint("%s", MSG_HINT_NO_FILE_NAME);
    return 0;
}

int report_call(int called) {
    con_printf("%s", called ? MSG_CMD_OK : MSG_CALL_FAILED);
    return called;
}

int cmd_load_call(char *cursor) {
    char *name = take_file_name(cursor);
    if (!open_for_reading(name)) return report_open_error(name);
    int read_ok = read_block(LOAD_MAX);
    close_file();
    // A read error leaves an incomplete image, which is never called.
    if (!read_ok || xfer_len == 0) {
        con_printf("%s", MSG_READ_ERROR);
        return 0;
    }
    if (!mon_sync() || !mon_getregs(reg_block)) {
        con_printf("%s", MSG_NO_SYNC);
        return 0;
    }
    uint16_t segment = (uint16_t)(reg_block[REG_DS] + LOAD_SEGMENT_GAP);
    if (!target_holds(Main_memory, segment, 0, xfer_len, xfer_buf) &&
        !verified_wmem(Main_memory, segment, 0, xfer_len, xfer_buf)) {
        con_printf("%s", MSG_WMEM_FAILED);
        return 0;
    }
    return report_call(mon_call(segment, 0));
}

int cmd_save_memory(char *cursor) {
    char which = *cursor;
    if (which >= 'a' && which <= 'z') which = (char)(which - 'a' + 'A');
    if (which != 'M' && which != 'C') {
        con_printf("%s", MSG_K_USAGE);
        return 0;
    }
    cursor++;
    char *name = take_file_name(cursor);
    Place from = {which == 'M' ? Main_memory : Card_memory, 0, 0, 0};
    return save_to_file(name, from, IMAGE_BYTES, which == 'M' ? KM_TEXTS : SAVE_TEXTS);
}

int cmd_put_card(char *cursor) {
    char *name = take_file_name(cursor);
    if (!open_for_reading(name)) return report_open_error(name);
    return load_blocks({Card_memory, 0, 0, 0});
}

int cmd_load_file(char *cursor) {
    Place to;
    int valid = parse_place(cursor, to);
    char *name = take_file_name(cursor);
    if (valid && !*name) refuse(name, REFUSED_MISSING);
    if (!valid || !*name) return refuse_arguments();
    if (!open_for_reading(name)) return report_open_error(name);
    return load_blocks(to);
}

int cmd_save_range(char *cursor) {
    Place from;
    uint32_t count;
    int valid = parse_place(cursor, from) && parse_count(cursor, from, count);
    char *name = take_file_name(cursor);
    if (valid && !*name) refuse(name, REFUSED_MISSING);
    if (!valid || !*name) return refuse_arguments();
    return save_to_file(name, from, count, SAVE_TEXTS);
}
