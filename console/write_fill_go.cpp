// W, F and G: write a list of bytes, fill a range with one, call code at an address.
#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"

namespace {

// F's list is kept after the block it is repeated into (at most one line's worth).
constexpr uint32_t LIST_AT = 2 * BLOCK_BYTES;
static_assert(LIST_AT + LINE_BUF_SIZE <= XFER_BUF_SIZE, "F's list and its block fit xfer_buf");

}  // namespace

int cmd_write_list(char *cursor) {
    uint8_t space;
    uint16_t segment, offset;
    uint32_t count;
    if (!parse_exact_address(cursor, space, segment, offset) ||
        !parse_byte_list(cursor, xfer_buf, XFER_BUF_SIZE, count))
        return refuse_arguments();
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_ABORTED)) return 0;
    if (verified_wmem(space, segment, offset, (uint16_t)count, xfer_buf)) return 1;
    con_printf("%s", MSG_CMD_ABORTED);
    return 0;
}

// The list is laid out once over a block and as much again as the list is long, so that
// block k starts at the list's phase (k x block size) mod its length.
int cmd_fill(char *cursor) {
    Place to;
    uint32_t count, length;
    uint8_t *list = xfer_buf + LIST_AT;
    if (!parse_place(cursor, to) || !parse_count(cursor, to, count) ||
        !parse_byte_list(cursor, list, LINE_BUF_SIZE, length))
        return refuse_arguments();
    for (uint32_t i = 0; i < BLOCK_BYTES + length; i++) xfer_buf[i] = list[i % length];
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_ABORTED)) return 0;
    for (uint32_t done = 0; done < count; done += BLOCK_BYTES) {
        uint16_t segment, offset;
        place_fields(to, done, segment, offset);
        uint16_t size = count - done < BLOCK_BYTES ? (uint16_t)(count - done) : BLOCK_BYTES;
        const uint8_t *block = xfer_buf + done % length;
        // A block the target already holds is not written again.
        if (!target_holds(to.space, segment, offset, size, block) &&
            !verified_wmem(to.space, segment, offset, size, block)) {
            con_printf("%s", MSG_CMD_ABORTED);
            return 0;
        }
    }
    return 1;
}

int cmd_go(char *cursor) {
    Place at;
    const char *start = skip_blanks(cursor);
    if (!parse_place(cursor, at) || (at.space != Main_memory && !refuse(start, REFUSED_SPACE)) ||
        !line_ends(cursor))
        return refuse_arguments();
    if (!command_sync(MSG_NO_SYNC, "")) return 0;
    return report_call(mon_call(at.segment, at.offset));
}
