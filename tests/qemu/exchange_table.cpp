// The exchange tables: request bytes, the answer bytes, and what comes after. Effects on memory,
// registers and ports are checked by the rows that read them back.
#include "exchange_table.h"

#include <zlib.h>

#include <cstring>

#include "console/rates.h"
#include "wire/packing.h"

namespace exchanges {

// Rows keep the address of one of these two: run() skips a row that points to the other target,
// and a row with a null pointer runs on both. They live at namespace scope because the tables are
// returned by value and still hold the pointers.
const Target kFirmware = Target::firmware;
const Target kSimulated = Target::simulated;

// The silence that must follow the answer, in milliseconds. A value of 0 does not mean no check:
// run() takes it as 30 ms.
Then quiet_for(int ms) {
    return {Then::quiet, ms};
}
// Changes the host's own port once the row's answer is in, so that answer is still read at the old
// rate and the rows after it go out at the new one.
Then host_at(int baud) {
    return {Then::host_rate, baud};
}
// The pauses before the probes start at 1.5 s and double, so the number bounds the wait: 1 probe
// allows 1.5 s, 3 allow 1.5 + 3 + 6 = 10.5 s, and 5 allow 46.5 s, plus up to a second of listening
// per probe.
Then gives_up(int probes) {
    return {Then::gives_up, probes};
}

// The offset goes before the segment on the wire: call(0x1F80, 0) has the payload 09 00 00 80 1F.
Bytes call(uint16_t seg, uint16_t off) {
    return frame(Bytes{0x09} + le16(off) + le16(seg));
}

// The last byte is a parameter only so that a row can send 01 and see it refused; the requests
// that are meant to work pass 00.
Bytes baud(uint8_t format, uint16_t divisor, uint8_t last) {
    return frame(Bytes{0x08, format} + le16(divisor) + Bytes{last});
}

// The answer to a read. The checksum is the complement of the 16-bit sum, low byte first, and
// leaves the ACK out: F8 03 adds up to 00FB, so 04 FF follows it. With no data the sum is 0 and
// the checksum FF FF, as the rows with a count of 0 spell out.
Bytes with_sum(const Bytes &data) {
    return Bytes{ACK} + data + block_sum(data);
}

// The answer to a write: the data is not echoed, only its checksum comes back. The ACK of the
// request and the checksum after the data stand together because run() sends the frame and its
// data in one go and reads the answer afterwards. For abcd the sum is 018A and the answer ends in
// 75 FE.
Bytes sum_of(const Bytes &data) {
    return Bytes{ACK} + block_sum(data);
}

// Card address as the host builds it: segment field 4 x (address / 64 K), offset address mod 64 K.
Bytes card_rmem(uint32_t address, uint16_t count) {
    // Address 0x7FFFF gives segment field 4 x 7 = 001C and offset FFFF; the cast to 16 bits does
    // the mod 64 K. One byte further would be segment field 0020, which the card rows use to show
    // that the card starts over there.
    return rmem(CARD, static_cast<uint16_t>(4 * (address >> 16)), static_cast<uint16_t>(address),
                count);
}
Bytes card_wmem(uint32_t address, const Bytes &data) {
    return wmem(CARD, static_cast<uint16_t>(4 * (address >> 16)), static_cast<uint16_t>(address),
                data);
}

namespace {

// The frame alone, for a WMEM that is refused before its data.
Bytes card_wmem_frame(uint32_t address, uint16_t count) {
    // If data followed a refused frame, it would arrive where the monitor looks for the next
    // lead-in, and the row would no longer show that the refusal comes before the data.
    return frame(Bytes{0x06, CARD} + le16(static_cast<uint16_t>(address)) +
                 le16(static_cast<uint16_t>(4 * (address >> 16))) + le16(count));
}

// DIGEST: the fields in RMEM's layout.
Bytes digest(uint8_t space, uint16_t seg, uint16_t off, uint16_t count) {
    return frame(Bytes{0x0D, space} + le16(off) + le16(seg) + le16(count));
}
Bytes card_digest(uint32_t address, uint16_t count) {
    return digest(CARD, static_cast<uint16_t>(4 * (address >> 16)), static_cast<uint16_t>(address),
                  count);
}
// DIGEST's answer: ACK, the CRC-32 low byte first, and the checksum of those 4 bytes.
Bytes crc_answer(uint32_t crc) {
    // For CBF43926 the four bytes are 26 39 F4 CB; they add up to 021E, so the checksum after them
    // is E1 FD.
    return with_sum(le16(static_cast<uint16_t>(crc)) + le16(static_cast<uint16_t>(crc >> 16)));
}
// The rows store the same nine digits at several awkward places and expect this one value each
// time, so a DIGEST that walks to a wrong address shows up as a different CRC.
constexpr uint32_t kCrcOfDigits = 0xCBF43926;  // the CRC-32 of "123456789"

}  // namespace

// ACK and the complement of the right checksum: a write the monitor could not complete.
Bytes refused_sum(const Bytes &data) {
    // Sends the plain sum where sum_of sends its complement. A number never equals its own
    // complement, so the host is sure to see a mismatch whatever the data was. For WXYZ the sum is
    // 0162: refused_sum ends in 62 01, sum_of in 9D FE.
    uint16_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint16_t>(sum + b);
    return Bytes{ACK} + le16(sum);
}

// RPACK and WPACK: the fields in RMEM's layout.
Bytes pack_frame(uint8_t code, uint8_t space, uint16_t seg, uint16_t off, uint16_t count) {
    return frame(Bytes{code, space} + le16(off) + le16(seg) + le16(count));
}
Bytes rpack(uint8_t space, uint16_t seg, uint16_t off, uint16_t count) {
    return pack_frame(RPACK, space, seg, off, count);
}
uint32_t crc_of(const Bytes &plain) {
    // The inner call yields zlib's start value, 0, which is also the result for an empty plain;
    // this agrees with the rows that expect a CRC of 0 for a count of 0. The cast is needed where
    // zlib's unsigned long has 64 bits.
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), plain.data(), plain.size()));
}
// The packed block of plain, as every end packs it.
Bytes packed(const Bytes &plain) {
    // pack_block writes into a buffer of the largest block size and returns the length it used, to
    // which the block is then cut. The count passed is 16 bits wide, so plain has to stay within
    // that; the tables go no higher than PACK_COUNT_MAX.
    Bytes block(PACK_BLOCK_MAX);
    block.resize(
        pack_block(plain.data(), static_cast<uint16_t>(plain.size()), crc_of(plain), block.data()));
    return block;
}
// A WPACK of plain with the given block (packed(plain) unless a row spoils it).
Bytes wpack(uint8_t space, uint16_t seg, uint16_t off, uint16_t count, const Bytes &block) {
    // The count is given apart from the block, so that a row can make the two disagree. The block
    // follows the frame at once, without waiting for the ACK.
    return pack_frame(WPACK, space, seg, off, count) + block;
}
Bytes card_rpack(uint32_t address, uint16_t count) {
    return rpack(CARD, static_cast<uint16_t>(4 * (address >> 16)), static_cast<uint16_t>(address),
                 count);
}
// Only the size of plain is used here, as the count; its bytes are not sent. What goes out is
// block, which a spoilt row builds by hand.
Bytes card_wpack(uint32_t address, const Bytes &plain, const Bytes &block) {
    return wpack(CARD, static_cast<uint16_t>(4 * (address >> 16)), static_cast<uint16_t>(address),
                 static_cast<uint16_t>(plain.size()), block);
}

namespace {

// A header, a body and the CRC-32 of plain: blocks spoilt in one way each.
Bytes block_of(uint8_t kind, const Bytes &body, uint32_t crc) {
    // The CRC is that of the unpacked bytes, not of the body, and is passed in so that a row can
    // give a wrong one. The length is taken from the body and is thus right: a body of 6 bytes
    // makes the header kind, 06, 00 and a block of 3 + 6 + 4 = 13 bytes.
    return Bytes{kind} + le16(static_cast<uint16_t>(body.size())) + body +
           le16(static_cast<uint16_t>(crc)) + le16(static_cast<uint16_t>(crc >> 16));
}

// Fourteen words, 28 bytes on the wire, in the order AX BX CX DX DS SI ES DI CS IP SS SP BP FL.
// WREG, RREG and the helpers for stopped programs all use this order. Flags 0202 are the interrupt
// flag and the bit 1 that is set on any x86.
const Bytes kFirmwareStart =
    words({0, 0, 0, 0, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000, 0xFFFE, 0, 0x0202});
const Bytes kSimulatedStart =
    words({0, 0, 0, 0, 0x1F00, 0, 0x1F00, 0, 0x1F00, 0x0100, 0x1F00, 0xFFFE, 0, 0x0202});

// The registers the CALL rows run with: interrupts off, a stack at 3000:8000.
const Bytes kCallRegs = words({0x0101, 0x0202, 0x0303, 0x0404, 0x2000, 0x0606, 0x2000, 0x0808,
                               kProgramSeg, 0x0000, 0x3000, 0x8000, 0x0C0C, 0x0002});

// The block after a call that stopped at ip with ax (the far return address still on the
// stack) and the flags fl.
Bytes stopped_at(uint16_t ax, uint16_t cx, uint16_t ip, uint16_t fl) {
    // Starts from kCallRegs and changes only what the programs touch. The call pushed a far return
    // address of 4 bytes that was never popped, so SP is 8000 - 4 = 7FFC.
    return words({ax, 0x0202, cx, 0x0404, 0x2000, 0x0606, 0x2000, 0x0808, kProgramSeg, ip, 0x3000,
                  0x7FFC, 0x0C0C, fl});
}

// The text ring after the 300 characters of many_chars (the nth is n mod 200): the last 256,
// the nth at n mod 256.
Bytes ring_after_many_chars() {
    Bytes ring(256);
    // The first 44 characters are overwritten: place 0 ends up with the 256th, 256 mod 200 = 56,
    // and place 43 with the 299th, which is 99. Place 44 still has its first value, 44, and place
    // 200 holds 0.
    for (int n = 0; n < 300; ++n) ring[n % 256] = static_cast<uint8_t>(n % 200);
    return ring;
}

}  // namespace

// The length byte counts the payload and the two checksum bytes, so 03, 05, 06, 07 and 0A occur in
// good requests and the lengths between them can be refused before anything else arrives. After
// such a refusal the rest of the frame must not draw a second answer, which the silence after the
// row checks. INB with OUTB's length passes the length test, since 06 is possible, and is refused
// for not fitting its code. The frame cut off after 0A gets no answer at all, so the probes have
// to find out when the monitor is listening again.
Table framing() {
    return {
        {"SYNC", frame({0x01}), {ACK}},
        {"a bad checksum", {0x55, 0xAA, 0x03, 0x01, 0xFF, 0xFF}, {NAK}},
        {"noise and a repeated lead-in before a frame",
         Bytes{0x12, 0x55, 0x55} + frame({0x01}),
         {ACK}},
        {"length byte 02: answered at once", {0x55, 0xAA, 0x02}, {NAK}},
        {"length byte 04: answered at once", {0x55, 0xAA, 0x04}, {NAK}},
        {"length byte 08: answered at once", {0x55, 0xAA, 0x08}, {NAK}},
        {"length byte 09: answered at once", {0x55, 0xAA, 0x09}, {NAK}},
        {"length byte 0B: answered at once", {0x55, 0xAA, 0x0B}, {NAK}},
        {"a whole frame of length 04 (SYNC and a stray byte): one 00, the rest is noise",
         frame({0x01, 0x00}),
         {NAK}},
        {"a whole frame of length 08", frame({0x02, 0xFF, 0x03, 0x00, 0x00, 0x00}), {NAK}},
        {"a whole frame of length 09", frame({0x07, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x01}), {NAK}},
        {"an unknown request code", frame({0x7F}), {NAK}},
        {"INB with the length of OUTB", frame({0x02, 0xFF, 0x03, 0x00}), {NAK}},
        {"still serving", frame({0x01}), {ACK}},
        {"a frame that stops after its length byte is dropped",
         {0x55, 0xAA, 0x0A},
         {},
         gives_up(3),
         &kFirmware,
         "rmon-target keeps its own frame time-out (simulator/README.md)"},
        {"SYNC after it", frame({0x01}), {ACK}},
    };
}

// Takes the rate rows from first up to but not including end. Whatever the slice, it begins and
// ends at 9600, so slices can run in any order on a line that is at 9600; an empty one still sets
// the rate back.
Table rates(int first, int end) {
    // The row count offered to callers has to match the console's rate table, or the slices would
    // miss rates or index past it.
    static_assert(RATE_ROWS == RATE_COUNT);
    Table t;
    // The refusals come once, with the slice that holds row 0. A SYNC at the old rate follows them
    // because a monitor that answered NAK and switched anyway would otherwise go unnoticed until
    // later rows.
    if (first == 0)
        t = {
            {"BAUD with format 1B (8E1) is refused", baud(0x1B, 12, 0x00), {NAK}},
            {"... and the line is still 9600 8N1", frame({0x01}), {ACK}},
            {"BAUD with last byte 01 is refused", baud(0x03, 12, 0x01), {NAK}},
            {"BAUD with divisor 0 is refused", baud(0x03, 0, 0x00), {NAK}},
            {"still 9600", frame({0x01}), {ACK}},
        };
    for (int row = first; row < end; ++row) {
        // Static because the rows get c_str() pointers into these strings and the table is used
        // after this function has returned.
        static std::string names[RATE_COUNT][3];
        uint32_t rate = rate_baud(row);
        names[row][0] = "BAUD " + std::to_string(rate);
        names[row][1] = "SYNC at " + std::to_string(rate);
        names[row][2] = "RMEM at " + std::to_string(rate);
        // The ACK still comes at the old rate, then the host follows with host_at. The divisor is
        // 115200 / rate: 12 for 9600, 1536 for 75. The SYNC and the RMEM after it prove the new
        // rate in both directions, the latter with a longer request and answer.
        t.push_back({names[row][0].c_str(),
                     baud(0x03, static_cast<uint16_t>(115200 / rate), 0x00),
                     {ACK},
                     host_at(static_cast<int>(rate))});
        t.push_back({names[row][1].c_str(), frame({0x01}), {ACK}});
        t.push_back({names[row][2].c_str(), rmem(MAIN, 0x0040, 0x0000, 2), with_sum({0xF8, 0x03})});
    }
    // Whoever uses the line next expects 9600, so the rate has to be put back before the table
    // ends.
    t.push_back({"back to 9600", baud(0x03, 12, 0x00), {ACK}, host_at(9600)});
    t.push_back({"SYNC at 9600", frame({0x01}), {ACK}});
    return t;
}

// Addresses are linear, segment x 16 + offset, and wrap at 1 MB. 1000:FFFE is 1FFFE, so abcd ends
// at 20001 and cd is found at 2000:0000; an offset that merely wrapped would have put cd at
// 1000:0000. FFFF:F010 is 10F000, which wraps to 0F000, that is 0F00:0000. The rows read what
// earlier rows wrote, so their order matters. In the block cut short, the 3 bytes that came do
// stay in memory, unlike a WREG that stops halfway.
Table main_memory() {
    return {
        {"WMEM across a segment end", wmem(MAIN, 0x1000, 0xFFFE, text("abcd")),
         sum_of(text("abcd"))},
        {"... its last two bytes are at 2000:0000", rmem(MAIN, 0x2000, 0x0000, 2),
         with_sum(text("cd"))},
        {"RMEM across the segment end", rmem(MAIN, 0x1000, 0xFFFE, 4), with_sum(text("abcd"))},
        {"the same bytes as 1FFF:000E", rmem(MAIN, 0x1FFF, 0x000E, 4), with_sum(text("abcd"))},
        {"WMEM above 1 MB wraps to the bottom", wmem(MAIN, 0xFFFF, 0xF010, text("wrap")),
         sum_of(text("wrap"))},
        {"... at 0F00:0000", rmem(MAIN, 0x0F00, 0x0000, 4), with_sum(text("wrap"))},
        {"FFFF:0410 is the BIOS data area at 0040:0000", rmem(MAIN, 0xFFFF, 0x0410, 2),
         with_sum({0xF8, 0x03})},
        {"any space byte but 04 is main memory", rmem(0x00, 0x0F00, 0x0000, 4),
         with_sum(text("wrap"))},
        {"RMEM of count 0", rmem(MAIN, 0x1000, 0x0100, 0), {ACK, 0xFF, 0xFF}},
        {"WMEM of count 0", wmem(MAIN, 0x1000, 0x0100, {}), {ACK, 0xFF, 0xFF}},
        {"a WMEM block that stops after 3 of 20 bytes",
         frame(Bytes{0x06, MAIN} + le16(0x0000) + le16(0x1100) + le16(20)) + text("xyz"),
         {ACK},
         gives_up(5),
         &kFirmware,
         "rmon-target keeps its own time-out for a data block (simulator/README.md)"},
        {"... the bytes that came are written",
         rmem(MAIN, 0x1100, 0x0000, 3),
         with_sum(text("xyz")),
         {},
         &kFirmware,
         "(follows the row before)"},
        {"still serving", frame({0x01}), {ACK}},
    };
}

// The rows build on one another. From ABCDEFGH at 10, xyz at 11 gives AxyzEFGH, q at 14 gives
// AxyzqFGH, and rs at 15 gives AxyzqrsH; a write that lost the other half of a word would show in
// the neighbours. PQ at 100 puts different bytes through the buffer, so that the next read cannot
// succeed on leftovers. The card has 80000 hex bytes: XY at 7FFFF leaves X in the last byte and Y
// in byte 0.
Table card_memory() {
    return {
        {"WMEM card 10", card_wmem(0x10, text("ABCDEFGH")), sum_of(text("ABCDEFGH"))},
        {"odd start, odd count: the words around it keep their other bytes",
         card_wmem(0x11, text("xyz")), sum_of(text("xyz"))},
        {"... read back", card_rmem(0x10, 8), with_sum(text("AxyzEFGH"))},
        {"even start, odd count", card_wmem(0x14, text("q")), sum_of(text("q"))},
        {"... read back", card_rmem(0x10, 8), with_sum(text("AxyzqFGH"))},
        {"odd start, even count", card_wmem(0x15, text("rs")), sum_of(text("rs"))},
        {"... read back", card_rmem(0x10, 8), with_sum(text("AxyzqrsH"))},
        {"other card bytes through the bounce buffer", card_wmem(0x100, text("PQ")),
         sum_of(text("PQ"))},
        {"WMEM of count 0 at an odd card address", card_wmem(0x13, {}), {ACK, 0xFF, 0xFF}},
        {"... writes nothing", card_rmem(0x10, 8), with_sum(text("AxyzqrsH"))},
        {"a block across the end of the card", card_wmem(0x7FFFF, text("XY")), sum_of(text("XY"))},
        {"... its last byte is card byte 0", card_rmem(0x0, 1), with_sum(text("Y"))},
        {"segment field 20 is the card's start again", rmem(CARD, 0x0020, 0x0000, 1),
         with_sum(text("Y"))},
        {"reading across the end", card_rmem(0x7FFFF, 2), with_sum(text("XY"))},
    };
}

// DIGEST has to walk memory just as RMEM and WMEM do, so the digits lie across each kind of
// boundary: 1000:FFFC leaves four of them below 20000 and five above, and card address 7FFFC
// leaves four at the end and five at the start. The two requests refused with NAK have lengths
// that are possible for a frame but wrong for their code. A count of 0 is no error, not even at an
// odd card address: it gives the CRC 0.
Table extensions() {
    Bytes all_bytes(256);
    for (int n = 0; n < 256; ++n) all_bytes[n] = static_cast<uint8_t>(n);
    return {
        {"QUERY: level 1, DIGEST, RPACK and WPACK of main and card memory, run control",
         frame({0x0C}), with_sum({0x01, 0x00, 0x1F, 0x00})},
        {"QUERY with the length of INB", frame({0x0C, 0x00, 0x00}), {NAK}},
        {"DIGEST with the length of OUTW", frame({0x0D, MAIN, 0x00, 0x00, 0x00}), {NAK}},
        {"WMEM 123456789", wmem(MAIN, 0x1200, 0x0000, text("123456789")),
         sum_of(text("123456789"))},
        {"DIGEST of it: CBF43926, low byte first", digest(MAIN, 0x1200, 0x0000, 9),
         with_sum({0x26, 0x39, 0xF4, 0xCB})},
        {"DIGEST of its first byte", digest(MAIN, 0x1200, 0x0000, 1), crc_answer(0x83DCEFB7)},
        {"WMEM 123456789 across a segment end", wmem(MAIN, 0x1000, 0xFFFC, text("123456789")),
         sum_of(text("123456789"))},
        {"DIGEST across the segment end", digest(MAIN, 0x1000, 0xFFFC, 9),
         crc_answer(kCrcOfDigits)},
        {"the same bytes as 1FFF:000C", digest(MAIN, 0x1FFF, 0x000C, 9), crc_answer(kCrcOfDigits)},
        {"WMEM 123456789 at 0F00:0000", wmem(MAIN, 0x0F00, 0x0000, text("123456789")),
         sum_of(text("123456789"))},
        {"DIGEST above 1 MB wraps to the bottom: FFFF:F010", digest(MAIN, 0xFFFF, 0xF010, 9),
         crc_answer(kCrcOfDigits)},
        {"WMEM of the bytes 00 to FF", wmem(MAIN, 0x1300, 0x0007, all_bytes), sum_of(all_bytes)},
        {"DIGEST of them", digest(MAIN, 0x1300, 0x0007, 256), crc_answer(0x29058C73)},
        {"DIGEST of count 0", digest(MAIN, 0x1200, 0x0000, 0), crc_answer(0)},
        {"WMEM card 20000", card_wmem(0x20000, text("123456789")), sum_of(text("123456789"))},
        {"DIGEST card 20000", card_digest(0x20000, 9), crc_answer(kCrcOfDigits)},
        {"WMEM card at an odd address", card_wmem(0x30001, text("123456789")),
         sum_of(text("123456789"))},
        {"DIGEST card at the odd address", card_digest(0x30001, 9), crc_answer(kCrcOfDigits)},
        {"WMEM card across the card's end", card_wmem(0x7FFFC, text("123456789")),
         sum_of(text("123456789"))},
        {"DIGEST card across the end", card_digest(0x7FFFC, 9), crc_answer(kCrcOfDigits)},
        {"DIGEST card of count 0 at an odd address", card_digest(0x13, 0), crc_answer(0)},
        {"still serving", frame({0x01}), {ACK}},
    };
}

// Covers good blocks first, then spoilt ones. Where a block goes wrong while it is unpacked, main
// memory is only checked for staying untouched beyond the block, whereas the card must keep its
// old contents altogether. A count above 4096 gets NAK in place of the ACK, so the row sends the
// frame without a block.
Table packing() {
    static const Bytes zeros(PACK_COUNT_MAX, 0x00);
    static const Bytes digits = text("123456789");
    // 256 bytes without a repeat, 300 times 41 and abc: 559 bytes. Written at 1000:FF00, the first
    // 256 end exactly at the segment's end, so the run begins at 2000:0000, where the next row
    // finds four 41s.
    static const Bytes mixed = [] {
        Bytes b(256);
        for (int n = 0; n < 256; ++n) b[n] = static_cast<uint8_t>(n);
        return b + Bytes(300, 0x41) + text("abc");
    }();
    // Packs into 80 07 41 01 62 63: the byte after 80 is the run's length less one, so eight 41s,
    // and 01 opens a literal of two bytes. That is 6 bytes for 10. The nine digits would need 1 +
    // 9 = 10 bytes as a literal, more than they have, and so go raw.
    static const Bytes aaa = text("AAAAAAAAbc");
    // The old contents of the target block; sixes is what the spoilt card block would put there,
    // so the read after it tells whether anything was written.
    static const Bytes fives(16, 0x55);
    static const Bytes sixes(16, 0x66);
    // A runs body that makes 17 bytes of a 16-byte block, and one that makes 15.
    static const Bytes too_long = {0x80, 0x10, 0x77};
    // 80 0E is a run of 15 and 80 10 one of 17; 80 0F would fill the 16 bytes exactly.
    static const Bytes too_short = {0x80, 0x0E, 0x77};
    // Stored straight after the 16-byte block, at 1300:0010, where a byte too many would land.
    static const Bytes sentinel = text("####");
    // The runs of 17 and 15 bytes carry the CRC of what they really unpack to, so the wrong length
    // alone has to get them refused. A fault found while unpacking still draws a checksum, one
    // that cannot match. A header that cannot be right is different: the block is dropped there
    // and nothing follows the ACK. Those rows send no body, and a single probe after 1.5 s must
    // already be answered. A runs body as long as the count is among them, because runs are used
    // only when they are shorter.
    return {
        {"WPACK of 4096 zeros: one run", wpack(MAIN, 0x1000, 0x0000, 4096, packed(zeros)),
         sum_of(packed(zeros))},
        {"... RMEM of its last bytes", rmem(MAIN, 0x1000, 0x0FFC, 4), with_sum(Bytes(4, 0x00))},
        {"RPACK of them", rpack(MAIN, 0x1000, 0x0000, 4096), with_sum(packed(zeros))},
        {"WMEM AAAAAAAAbc", wmem(MAIN, 0x1200, 0x0000, aaa), sum_of(aaa)},
        {"RPACK of it: a run of 8 and a literal of 2", rpack(MAIN, 0x1200, 0x0000, 10),
         with_sum(block_of(PACK_RUNS, {0x80, 0x07, 0x41, 0x01, 0x62, 0x63}, crc_of(aaa)))},
        {"WPACK of 9 digits goes raw", wpack(MAIN, 0x1200, 0x0100, 9, packed(digits)),
         sum_of(block_of(PACK_RAW, digits, kCrcOfDigits))},
        {"RPACK of them", rpack(MAIN, 0x1200, 0x0100, 9),
         with_sum(block_of(PACK_RAW, digits, kCrcOfDigits))},
        {"WPACK of literals of 128, 128, a run and 3 literals across a segment end",
         wpack(MAIN, 0x1000, 0xFF00, static_cast<uint16_t>(mixed.size()), packed(mixed)),
         sum_of(packed(mixed))},
        {"... RMEM of the bytes after the end", rmem(MAIN, 0x2000, 0x0000, 4),
         with_sum({0x41, 0x41, 0x41, 0x41})},
        {"RPACK of them", rpack(MAIN, 0x1000, 0xFF00, static_cast<uint16_t>(mixed.size())),
         with_sum(packed(mixed))},
        {"WPACK card of 4096 zeros", card_wpack(0x20000, zeros, packed(zeros)),
         sum_of(packed(zeros))},
        {"RPACK card", card_rpack(0x20000, 4096), with_sum(packed(zeros))},
        {"WPACK card across the card's end", card_wpack(0x7FFFC, digits, packed(digits)),
         sum_of(packed(digits))},
        {"RPACK card across the end", card_rpack(0x7FFFC, 9), with_sum(packed(digits))},
        {"RPACK of count 0", rpack(MAIN, 0x1000, 0x0000, 0), with_sum(packed({}))},
        {"WPACK of count 0", wpack(MAIN, 0x1000, 0x0000, 0, packed({})), sum_of(packed({}))},
        {"RPACK of 4097 bytes is refused", rpack(MAIN, 0x1000, 0x0000, 4097), {NAK}},
        {"WPACK of 4097 bytes is refused", pack_frame(WPACK, MAIN, 0x1000, 0x0000, 4097), {NAK}},
        {"RPACK card beyond 4096 is refused", card_rpack(0x10000, 5000), {NAK}},
        {"WMEM 16 x 55 and a sentinel", wmem(MAIN, 0x1300, 0x0000, fives + sentinel),
         sum_of(fives + sentinel)},
        {"WPACK whose CRC is wrong: a checksum that cannot match",
         wpack(MAIN, 0x1300, 0x0000, 16, block_of(PACK_RUNS, {0x80, 0x0F, 0x66}, 0x12345678)),
         refused_sum(block_of(PACK_RUNS, {0x80, 0x0F, 0x66}, 0x12345678))},
        {"WPACK whose run makes 17 of 16 bytes",
         wpack(MAIN, 0x1300, 0x0000, 16, block_of(PACK_RUNS, too_long, crc_of(Bytes(17, 0x77)))),
         refused_sum(block_of(PACK_RUNS, too_long, crc_of(Bytes(17, 0x77))))},
        {"... nothing after the block is written", rmem(MAIN, 0x1300, 0x0010, 4),
         with_sum(sentinel)},
        {"WPACK whose run makes 15 of 16 bytes",
         wpack(MAIN, 0x1300, 0x0000, 16, block_of(PACK_RUNS, too_short, crc_of(Bytes(15, 0x77)))),
         refused_sum(block_of(PACK_RUNS, too_short, crc_of(Bytes(15, 0x77))))},
        {"WPACK whose literal runs past its body",
         wpack(MAIN, 0x1300, 0x0000, 16, block_of(PACK_RUNS, {0x05, 0x01, 0x02}, crc_of(fives))),
         refused_sum(block_of(PACK_RUNS, {0x05, 0x01, 0x02}, crc_of(fives)))},
        {"... nothing after the block is written", rmem(MAIN, 0x1300, 0x0010, 4),
         with_sum(sentinel)},
        {"WMEM card 16 x 55", card_wmem(0x30000, fives), sum_of(fives)},
        {"WPACK card whose CRC is wrong",
         card_wpack(0x30000, sixes, block_of(PACK_RUNS, {0x80, 0x0F, 0x66}, crc_of(fives))),
         refused_sum(block_of(PACK_RUNS, {0x80, 0x0F, 0x66}, crc_of(fives)))},
        {"... leaves the card as it was", card_rmem(0x30000, 16), with_sum(fives)},
        {"WPACK card of 16 x 66", card_wpack(0x30000, sixes, packed(sixes)), sum_of(packed(sixes))},
        {"... is written", card_rmem(0x30000, 16), with_sum(sixes)},
        {"WPACK with kind 02: the block is dropped at its header",
         pack_frame(WPACK, MAIN, 0x1300, 0x0000, 16) + Bytes{0x02, 0x03, 0x00},
         {ACK},
         gives_up(1)},
        {"WPACK raw with a length other than the count: dropped",
         pack_frame(WPACK, MAIN, 0x1300, 0x0000, 16) + Bytes{0x00, 0x0F, 0x00},
         {ACK},
         gives_up(1)},
        {"WPACK of runs as long as the count: dropped",
         pack_frame(WPACK, MAIN, 0x1300, 0x0000, 16) + Bytes{0x01, 0x10, 0x00},
         {ACK},
         gives_up(1)},
        {"still serving", frame({0x01}), {ACK}},
    };
}

Table packing_past_the_end() {
    static const Bytes fives(16, 0x55);
    static const Bytes sentinel = text("####");
    // What the good block unpacks to: twelve 66s and abcd, 16 bytes.
    static const Bytes plain = Bytes(12, 0x66) + text("abcd");
    // Runs bodies shorter than the count that make more than its 16 bytes: a literal that ends
    // one byte past the block, one that starts past it, a run after the block is full.
    static const Bytes literal_past = Bytes{0x80, 0x0B, 0x66, 0x04} + text("abcde");
    // The run of 16 fills the block, so the one-byte literal after it has no room at all;
    // run_after does the same with a run of one.
    static const Bytes literal_after = Bytes{0x80, 0x0F, 0x66, 0x00, 0x61};
    static const Bytes run_after = {0x80, 0x0F, 0x66, 0x80, 0x00, 0x77};
    // 12 + 4 = 16 bytes from a body of 8. It shows that a literal ending exactly at the block's
    // end is accepted, so the refusals around it are not just off by one.
    static const Bytes fits = Bytes{0x80, 0x0B, 0x66, 0x03} + text("abcd");
    // Each body gets the CRC of twelve 66s and abcd. For literal_past those are the first 16 of
    // its 17 bytes, so a monitor that merely cut the literal off at the block's end would find the
    // CRC right; the excess itself has to cause the refusal. The bodies are 9, 5, 6 and 8 bytes
    // long, all below the count of 16, which gets them past the check of the header.
    auto spoilt = [](const Bytes &body) {
        return block_of(PACK_RUNS, body, crc_of(Bytes(12, 0x66) + text("abcd")));
    };
    return {
        {"WMEM 16 x 55 and a sentinel", wmem(MAIN, 0x1300, 0x0000, fives + sentinel),
         sum_of(fives + sentinel)},
        {"WPACK whose literal ends a byte past the block",
         wpack(MAIN, 0x1300, 0x0000, 16, spoilt(literal_past)), refused_sum(spoilt(literal_past))},
        {"... nothing after the block is written", rmem(MAIN, 0x1300, 0x0010, 4),
         with_sum(sentinel)},
        {"WPACK whose literal starts past the block",
         wpack(MAIN, 0x1300, 0x0000, 16, spoilt(literal_after)),
         refused_sum(spoilt(literal_after))},
        {"WPACK whose run comes when the block is full",
         wpack(MAIN, 0x1300, 0x0000, 16, spoilt(run_after)), refused_sum(spoilt(run_after))},
        {"... nothing after the block is written", rmem(MAIN, 0x1300, 0x0010, 4),
         with_sum(sentinel)},
        {"WPACK of a run and a literal that make the block",
         wpack(MAIN, 0x1300, 0x0000, 16, spoilt(fits)), sum_of(spoilt(fits))},
        {"... read back with the sentinel", rmem(MAIN, 0x1300, 0x0000, 20),
         with_sum(plain + sentinel)},
        {"WMEM card 16 x 55", card_wmem(0x30000, fives), sum_of(fives)},
        {"WPACK card whose literal ends past the block",
         card_wpack(0x30000, plain, spoilt(literal_past)), refused_sum(spoilt(literal_past))},
        {"... leaves the card as it was", card_rmem(0x30000, 16), with_sum(fives)},
        {"still serving", frame({0x01}), {ACK}},
    };
}

Table registers_and_ports() {
    // The words all differ, so two registers swapped or stored in the wrong place would show. The
    // flags word sets the carry, parity, auxiliary, zero, sign, interrupt, direction and overflow
    // flags and leaves the trap flag clear.
    const Bytes regs = words({0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888,
                              0x9999, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0x0ED7});
    // WREG takes effect only when its 28 bytes are complete: after 10 bytes of EE the old block
    // must still read back. XREQ then replaces it with the start values, which is why it comes
    // after that check. In the firmware row for port 3F8 the written byte appears behind the ACK
    // because that port is the transmitter of the line itself. For the word ports, 34 12 on the
    // wire is 1234, and reading gives the same order back.
    return {
        {"WREG", frame({0x0B}) + regs, sum_of(regs)},
        {"RREG returns what WREG stored", frame({0x0A}), with_sum(regs)},
        {"a WREG block that stops after 10 of 28 bytes",
         frame({0x0B}) + Bytes(10, 0xEE),
         {ACK},
         gives_up(5),
         &kFirmware,
         "rmon-target keeps its own time-out for a data block (simulator/README.md)"},
        {"... leaves the registers as they were", frame({0x0A}), with_sum(regs)},
        {"XREQ", frame({0x00}), {ACK}},
        {"RREG: the start values",
         frame({0x0A}),
         with_sum(kFirmwareStart),
         {},
         &kFirmware,
         "start values of their own (simulator/README.md)"},
        {"RREG: the start values",
         frame({0x0A}),
         with_sum(kSimulatedStart),
         {},
         &kSimulated,
         "start values of their own (firmware/README.md)"},
        {"OUTB 3F8 41: the ACK leaves before the byte written to the UART",
         frame({0x04, 0xF8, 0x03, 0x41}),
         {ACK, 0x41},
         {},
         &kFirmware,
         "rmon-target has no UART at 3F8: the write is dropped"},
        {"OUTB to the UART's scratch register",
         frame({0x04, 0xFF, 0x03, 0xA5}),
         {ACK},
         {},
         &kFirmware,
         "rmon-target's scratch register is at 300"},
        {"INB reads it back",
         frame({0x02, 0xFF, 0x03}),
         {ACK, 0xA5},
         {},
         &kFirmware,
         "(follows the row before)"},
        {"OUTB to the scratch register",
         frame({0x04, 0x00, 0x03, 0xA5}),
         {ACK},
         {},
         &kSimulated,
         "the PC's scratch register is the UART's, at 3FF"},
        {"INB reads it back",
         frame({0x02, 0x00, 0x03}),
         {ACK, 0xA5},
         {},
         &kSimulated,
         "(follows the row before)"},
        {"OUTW to two DMA page registers",
         frame({0x05, 0x8A, 0x00, 0x34, 0x12}),
         {ACK},
         {},
         &kFirmware,
         "rmon-target has no DMA page registers"},
        {"INW reads them back, low byte first",
         frame({0x03, 0x8A, 0x00}),
         {ACK, 0x34, 0x12},
         {},
         &kFirmware,
         "(follows the row before)"},
        {"OUTW to the scratch registers",
         frame({0x05, 0x00, 0x03, 0x34, 0x12}),
         {ACK},
         {},
         &kSimulated,
         "the PC has no word-wide scratch register pair at 300"},
        {"INW reads them back, low byte first",
         frame({0x03, 0x00, 0x03}),
         {ACK, 0x34, 0x12},
         {},
         &kSimulated,
         "(follows the row before)"},
    };
}

Table call_ends(const Bytes &programs) {
    // The memory from 0050:0020 on as one piece: the count 012C = 300, 30 zero bytes, then the
    // ring at 0050:0040. That makes 2 + 30 + 256 = 288 bytes, the 120 hex the row reads. The count
    // is 300 and not 301 although the call before wrote an X, so each call starts counting afresh.
    const Bytes text_area = Bytes{0x2C, 0x01} + Bytes(30, 0) + ring_after_many_chars();
    const char *own_text = "rmon-target writes the text on its standard output";
    // The first ACK of a call acknowledges the request, the second byte tells how the code ended.
    // The registers are loaded again before calls whose outcome is compared, since an earlier call
    // may have left others. An INT 21h exit leaves IP behind the INT, at 0055, while a fault
    // leaves it on the instruction itself, at 0065 for the DIV. The endless loop has to stay last:
    // on the firmware nothing answers after it.
    return {
        {"load the programs", wmem(MAIN, kProgramSeg, 0x0000, programs), sum_of(programs)},
        {"registers for the calls", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that writes X with INT 21h AH=02h", call(kProgramSeg, 0x0000), {ACK, ACK}},
        {"... one byte of text",
         rmem(MAIN, 0x0050, 0x0020, 2),
         with_sum(le16(1)),
         {},
         &kFirmware,
         own_text},
        {"... X", rmem(MAIN, 0x0050, 0x0040, 1), with_sum(text("X")), {}, &kFirmware, own_text},
        {"a call that writes 300 characters", call(kProgramSeg, 0x0010), {ACK, ACK}},
        {"... the count is the total, the ring keeps the last 256",
         rmem(MAIN, 0x0050, 0x0020, 0x120),
         with_sum(text_area),
         {},
         &kFirmware,
         own_text},
        {"... and nothing after the ring changed: XREQ",
         frame({0x00}),
         {ACK},
         {},
         &kFirmware,
         own_text},
        {"... gives the start values",
         frame({0x0A}),
         with_sum(kFirmwareStart),
         {},
         &kFirmware,
         own_text},
        {"registers for the calls again", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that returns with the direction flag set", call(kProgramSeg, 0x0040), {ACK, ACK}},
        {"... the next block still runs upwards", rmem(MAIN, kProgramSeg, 0x0000, 6),
         with_sum(Bytes(programs.begin(), programs.begin() + 6))},
        {"registers for the next call", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that ends with INT 21h AH=4Ch", call(kProgramSeg, 0x0050), {ACK, ACK}},
        {"... the registers where it stopped, after the INT", frame({0x0A}),
         with_sum(stopped_at(0x4C00, 0x0303, 0x0055, 0x0002))},
        {"registers for the next call", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that divides by zero", call(kProgramSeg, 0x0060), {ACK, FAULT}},
        {"... the registers at the DIV", frame({0x0A}),
         with_sum(stopped_at(0x1234, 0x0000, 0x0065, 0x0046))},
        {"registers for the next call", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that runs an invalid opcode", call(kProgramSeg, 0x0070), {ACK, FAULT}},
        {"... the registers at the UD2", frame({0x0A}),
         with_sum(stopped_at(0x0101, 0x0303, 0x0070, 0x0002))},
        {"the monitor still serves", frame({0x01}), {ACK}},
        {"a call that never returns: acknowledged, then nothing (the host gives up)",
         call(kProgramSeg, 0x0080),
         {ACK},
         quiet_for(3000),
         &kFirmware,
         "rmon-target stops the code at its instruction limit and answers 4C"},
        {"a call that never returns: stopped at the instruction limit",
         call(kProgramSeg, 0x0080),
         {ACK, 0x4C},
         {},
         &kSimulated,
         "the monitor on a PC cannot stop it: nothing comes until a reset"},
    };
}

namespace {

// The registers a RUN or STEP starts from: those of the calls, at ip with the flags fl.
Bytes run_regs(uint16_t ip, uint16_t fl = 0x0002) {
    // Unlike a CALL, a RUN or STEP pushes no return address, so the program starts with SP at 8000
    // and, unless it is stopped inside a call, ends with it there. The default flags keep
    // interrupts off.
    return words({0x0101, 0x0202, 0x0303, 0x0404, 0x2000, 0x0606, 0x2000, 0x0808, kProgramSeg, ip,
                  0x3000, 0x8000, 0x0C0C, fl});
}
// The registers after a stop at ip with ax, bx, cx, dx, the stack pointer sp and the flags fl.
Bytes run_stop(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t ip, uint16_t sp,
               uint16_t fl) {
    return words(
        {ax, bx, cx, dx, 0x2000, 0x0606, 0x2000, 0x0808, kProgramSeg, ip, 0x3000, sp, 0x0C0C, fl});
}
// The stop block of reason with detail, after the ACK that has already come.
Bytes stop(uint8_t reason, uint8_t detail) {
    // The checksum covers reason and detail only. The ACK is left out because the break-in row
    // gets a stop block with none in front: its ACK was already read by the RUN row before.
    Bytes block{reason, detail};
    return block + block_sum(block);
}

}  // namespace

Table run_control(const Bytes &programs) {
    // The state after three INCs from 0200: AX 0101, BX 0202 and CX 0303 have each gone up by one,
    // and IP is on the breakpoint byte at 0203. The last result, 04 in CL, has an odd number of
    // bits, so the parity flag is clear.
    const Bytes at_breakpoint = run_stop(0x0102, 0x0203, 0x0304, 0x0404, 0x0203, 0x8000, 0x0002);
    // The same registers with IP moved over the one-byte CC. The host has to store this itself; a
    // RUN from 0203 would meet the same breakpoint again.
    const Bytes past_breakpoint = run_stop(0x0102, 0x0203, 0x0304, 0x0404, 0x0204, 0x8000, 0x0002);
    // Stopped inside a CALL, with its far return address still on the stack: SP is 7FFC. The RUN
    // after call_resumed pops it, ends with the reason STOP_RETURN and brings SP back to 8000.
    const Bytes call_stopped = run_stop(0x0101, 0x0202, 0x0303, 0x0404, 0x0220, 0x7FFC, 0x0002);
    const Bytes call_resumed = run_stop(0x0101, 0x0202, 0x0303, 0x0404, 0x0221, 0x7FFC, 0x0002);
    // Each stop is checked twice, by the stop block and by an RREG after it. The detail is the x86
    // exception number for a step (01), a breakpoint (03), a divide error (00) and an invalid
    // opcode (06), and the exit code for an exit. The parity flag in the expected flags follows
    // the last INC: DX 0405 has 05 in its low byte, two bits, so 0006. The loop must first stay
    // silent for 500 ms, which shows that it really runs before the next row breaks in.
    return {
        {"QUERY: run control as well", frame({0x0C}), with_sum({0x01, 0x00, 0x1F, 0x00})},
        {"load the programs", wmem(MAIN, kProgramSeg, 0x0000, programs), sum_of(programs)},
        {"registers at the first of three steps", frame({0x0B}) + run_regs(0x0200),
         sum_of(run_regs(0x0200))},
        {"STEP: INC AX", frame({STEP}), Bytes{ACK} + stop(STOP_STEP, 0x01)},
        {"... the registers after it", frame({0x0A}),
         with_sum(run_stop(0x0102, 0x0202, 0x0303, 0x0404, 0x0201, 0x8000, 0x0002))},
        {"RUN: INC BX, INC CX, and the breakpoint", frame({RUN}),
         Bytes{ACK} + stop(STOP_BREAKPOINT, 0x03)},
        {"... IP on the CC byte, the trap flag clear", frame({0x0A}), with_sum(at_breakpoint)},
        {"IP past the breakpoint", frame({0x0B}) + past_breakpoint, sum_of(past_breakpoint)},
        {"RUN: INC DX and INT 21h AH=4Ch with code 7", frame({RUN}),
         Bytes{ACK} + stop(STOP_EXIT, 0x07)},
        {"... the registers after the INT, PF set by INC DX", frame({0x0A}),
         with_sum(run_stop(0x4C07, 0x0203, 0x0304, 0x0405, 0x020A, 0x8000, 0x0006))},
        {"registers at the division by zero", frame({0x0B}) + run_regs(0x0060),
         sum_of(run_regs(0x0060))},
        {"RUN: a divide error", frame({RUN}), Bytes{ACK} + stop(STOP_FAULT, 0x00)},
        {"... the registers at the DIV", frame({0x0A}),
         with_sum(run_stop(0x1234, 0x0202, 0x0000, 0x0404, 0x0065, 0x8000, 0x0046))},
        {"registers at the invalid opcode", frame({0x0B}) + run_regs(0x0070),
         sum_of(run_regs(0x0070))},
        {"RUN: an invalid opcode", frame({RUN}), Bytes{ACK} + stop(STOP_FAULT, 0x06)},
        {"... the registers at the UD2", frame({0x0A}),
         with_sum(run_stop(0x0101, 0x0202, 0x0303, 0x0404, 0x0070, 0x8000, 0x0002))},
        {"registers at an endless loop, interrupts on", frame({0x0B}) + run_regs(0x0080, 0x0202),
         sum_of(run_regs(0x0080, 0x0202))},
        {"RUN: acknowledged, then nothing while it loops", frame({RUN}), {ACK}, quiet_for(500)},
        {"a byte from the host breaks in", {BREAK_IN}, stop(STOP_BREAK_IN, 0x00)},
        {"... the registers at the loop", frame({0x0A}),
         with_sum(run_stop(0x0101, 0x0202, 0x0303, 0x0404, 0x0080, 0x8000, 0x0202))},
        {"the line is in step", frame({0x01}), {ACK}},
        {"registers for a call", frame({0x0B}) + kCallRegs, sum_of(kCallRegs)},
        {"a call that reaches a breakpoint",
         call(kProgramSeg, 0x0220),
         {ACK, COMPLETION_BREAKPOINT}},
        {"... IP on the CC byte, the call's return on the stack", frame({0x0A}),
         with_sum(call_stopped)},
        {"IP past it", frame({0x0B}) + call_resumed, sum_of(call_resumed)},
        {"RUN: INC BX and the far return into the monitor", frame({RUN}),
         Bytes{ACK} + stop(STOP_RETURN, 0x00)},
        {"... CS:IP the call's address, the stack as before the call, PF set by INC BX",
         frame({0x0A}), with_sum(run_stop(0x0101, 0x0203, 0x0303, 0x0404, 0x0220, 0x8000, 0x0006))},
        {"the monitor still serves", frame({0x01}), {ACK}},
    };
}

Table bios_refusals(const Bytes &programs) {
    // Values for the byte at offset 0180 of the loaded programs, which the hooked INT 15h goes by;
    // the rows change it with an ordinary WMEM between the card requests.
    const Bytes refuse_into_card = {1}, refuse_out_of_card = {2}, refuse_none = {0};
    // A WMEM to the card first moves the old bytes out, then takes the data, then moves the result
    // back, and the two refusals show at different points. Refused on the way out, the request
    // gets NAK before its data, so that row sends the frame alone. Refused on the way back, the
    // data has already been taken and only a checksum that cannot match is left to tell. The new
    // text is in capitals, so a read of wxyz proves that nothing was stored.
    return {
        {"load the programs", wmem(MAIN, kProgramSeg, 0x0000, programs), sum_of(programs)},
        {"hook INT 15h", call(kProgramSeg, 0x0100), {ACK, ACK}},
        {"WMEM card 200 while the BIOS moves", card_wmem(0x200, text("wxyz")),
         sum_of(text("wxyz"))},
        {"the BIOS refuses moves into the card", wmem(MAIN, kProgramSeg, 0x0180, refuse_into_card),
         sum_of(refuse_into_card)},
        {"WMEM card: the write-back is refused, the checksum cannot match",
         card_wmem(0x200, text("WXYZ")), refused_sum(text("WXYZ"))},
        {"... the card is unchanged", card_rmem(0x200, 4), with_sum(text("wxyz"))},
        {"the BIOS refuses moves out of the card",
         wmem(MAIN, kProgramSeg, 0x0180, refuse_out_of_card), sum_of(refuse_out_of_card)},
        {"RMEM card: refused", card_rmem(0x200, 4), {NAK}},
        {"DIGEST card: refused", card_digest(0x200, 4), {NAK}},
        {"WMEM card: refused before the data", card_wmem_frame(0x200, 4), {NAK}},
        {"the BIOS moves again", wmem(MAIN, kProgramSeg, 0x0180, refuse_none), sum_of(refuse_none)},
        {"... the card is as it was", card_rmem(0x200, 4), with_sum(text("wxyz"))},
    };
}

Table small_card() {
    // 384 KB is 60000 hex, so 5FFFF is the last byte that exists. A block of two at 5FFFE fits; at
    // 5FFFF its second byte is missing and the whole block is refused. The block at 7FFFF, which a
    // full card would continue at byte 0, is refused as well. A count of 0 touches no byte and
    // succeeds even beyond the end, with the empty checksum FF FF or the CRC 0.
    return {
        {"the last two bytes of 384 KB", card_wmem(0x5FFFE, text("ab")), sum_of(text("ab"))},
        {"... read back", card_rmem(0x5FFFE, 2), with_sum(text("ab"))},
        {"WMEM across the end of what exists", card_wmem_frame(0x5FFFF, 2), {NAK}},
        {"RMEM across it", card_rmem(0x5FFFF, 2), {NAK}},
        {"WMEM beyond", card_wmem_frame(0x60000, 1), {NAK}},
        {"RMEM beyond", card_rmem(0x7FFFF, 1), {NAK}},
        {"DIGEST of the last two bytes", card_digest(0x5FFFE, 2), crc_answer(0x9E83486D)},
        {"DIGEST across the end of what exists", card_digest(0x5FFFF, 2), {NAK}},
        {"DIGEST beyond", card_digest(0x60000, 1), {NAK}},
        {"DIGEST of count 0 beyond", card_digest(0x70000, 0), crc_answer(0)},
        {"a block across the card's end", card_wmem_frame(0x7FFFF, 2), {NAK}},
        {"a count of 0 beyond moves nothing", card_wmem(0x70000, {}), {ACK, 0xFF, 0xFF}},
        {"the card that exists is unchanged", card_rmem(0x5FFFE, 2), with_sum(text("ab"))},
    };
}

}  // namespace exchanges
