// C, KM, KC and P: move whole files between the host's disk and the target through xfer_buf.
#include "console/file_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/commands.h"
#include "console/console.h"
#include "console/parse.h"
#include "link/link.h"

uint16_t xfer_len = 0;
int xfer_fd = -1;

namespace {

constexpr uint32_t LOAD_MAX = 32768;         // bytes of a program image that C uses
constexpr uint16_t BLOCK = 0x1000;           // bytes per block of K and P
constexpr uint16_t LOAD_SEGMENT_GAP = 0x80;  // C loads at DS + 0x80
constexpr uint16_t LAST_MAIN_SEGMENT = 0x7F00;
constexpr uint32_t CARD_END = 0x80000;

void close_file() {
    if (xfer_fd >= 0) close(xfer_fd);
    xfer_fd = -1;
}

// Reads up to want bytes from xfer_fd into xfer_buf and sets xfer_len; 0 on a read error,
// 1 otherwise (xfer_len is 0 at the end of the file).
int read_block(uint32_t want) {
    uint32_t got = 0;
    while (got < want) {
        ssize_t n = read(xfer_fd, xfer_buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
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

// Writes count bytes of xfer_buf to xfer_fd; 1 when all of them were written.
int write_block(uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(xfer_fd, xfer_buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += (uint32_t)n;
    }
    return 1;
}

// Card addresses in WMEM/RMEM: segment field 4 per 64 KB, offset the low 16 bits.
uint16_t card_segment(uint32_t address) {
    return (uint16_t)(4 * (address >> 16));
}
uint16_t card_offset(uint32_t address) {
    return (uint16_t)(address & 0xFFFF);
}

// 1 when every block was read and written.
int save_main() {
    int ok = 1;
    for (uint32_t segadr = 0; segadr <= LAST_MAIN_SEGMENT; segadr += 0x100) {
        con_printf("\rsegadr = 0x%4.4x", segadr);
        if (!mon_rmem(Main_memory, (uint16_t)segadr, 0, BLOCK, xfer_buf)) {
            con_printf("RMEM failed\n");
            ok = 0;
            continue;
        }
        if (!write_block(BLOCK)) {
            con_printf("error writing file, segment %4.4x\n", segadr);
            ok = 0;
        }
    }
    return ok;
}

// A failed block is skipped like in KM: a failure means a key is waiting, and every later
// block then fails at once, so the command still ends.
int save_card() {
    int ok = 1;
    for (uint32_t address = 0; address < CARD_END; address += BLOCK) {
        con_printf("\rreading address %lu", (unsigned long)address);
        if (!mon_rmem(Card_memory, card_segment(address), card_offset(address), BLOCK, xfer_buf)) {
            con_printf("RMEM failed\n");
            ok = 0;
            continue;
        }
        if (!write_block(BLOCK)) {
            con_printf("error writing file\n");
            ok = 0;
        }
    }
    con_printf("\n");
    return ok;
}

}  // namespace

int cmd_load_call(char *cursor) {
    char *name = take_file_name(cursor);
    xfer_fd = open(name, O_RDONLY | O_CLOEXEC);
    if (xfer_fd < 0) {
        con_printf("error opening file\n");
        return 0;
    }
    int read_ok = read_block(LOAD_MAX);
    close_file();
    // A read error leaves an incomplete image, which is never called.
    if (!read_ok || xfer_len == 0) {
        con_printf("error reading file\n");
        return 0;
    }
    if (!mon_sync() || !mon_getregs(reg_block)) {
        con_printf("no sync\n");
        return 0;
    }
    uint16_t segment = (uint16_t)(reg_block[REG_DS] + LOAD_SEGMENT_GAP);
    if (!mon_wmem(Main_memory, segment, 0, xfer_len, xfer_buf)) {
        con_printf("WMEM failed\n");
        return 0;
    }
    int called = mon_call(segment, 0);
    con_printf(called ? "Cmd OK\n" : "Call failed\n");
    return called;
}

int cmd_save_memory(char *cursor) {
    char which = *cursor;
    if (which >= 'a' && which <= 'z') which = (char)(which - 'a' + 'A');
    if (which != 'M' && which != 'C') {
        con_printf("KM for Main_memory, KC for Card_memory\n");
        return 0;
    }
    cursor++;
    char *name = take_file_name(cursor);
    // The file is truncated only once the link answers, so a save that cannot start leaves an
    // existing file as it was.
    xfer_fd = open(name, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (xfer_fd < 0) return 0;
    if (!mon_sync()) {
        con_printf("no sync\n");
        close_file();
        return 0;
    }
    struct stat info;
    if (fstat(xfer_fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(xfer_fd, 0) != 0) {
        close_file();
        return 0;
    }
    int saved = which == 'M' ? save_main() : save_card();
    close_file();
    return saved;
}

int cmd_put_card(char *cursor) {
    char *name = take_file_name(cursor);
    xfer_fd = open(name, O_RDONLY | O_CLOEXEC);
    if (xfer_fd < 0) {
        con_printf("error opening file\n");
        return 0;
    }
    int ok = 1;
    uint32_t address = 0;
    for (;;) {
        if (!read_block(BLOCK)) {
            // A failing read may never reach the end of the file: report it once and stop.
            con_printf("error reading file\n");
            ok = 0;
            break;
        }
        if (xfer_len == 0) break;
        // The card ends at 512 KB; writing on would wrap round onto its first blocks.
        if (address >= CARD_END) {
            con_printf("  file larger than Card_memory: stopped at 524288 bytes\n");
            ok = 0;
            break;
        }
        if (!mon_sync()) {
            con_printf("no sync\n");
            ok = 0;
        } else {
            con_printf("\rwriting to address %lu", (unsigned long)address);
            if (!mon_wmem(Card_memory, card_segment(address), card_offset(address), xfer_len,
                          xfer_buf)) {
                con_printf("WMEM failed\n");
                ok = 0;
            }
        }
        address += xfer_len;
    }
    close_file();
    con_printf("\n");
    return ok;
}
