// The monitor core answering requests: exact bytes out for frames in, and the state they
// change.
#include "simulator/sim_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tests/simulator/wire.h"

using namespace simtarget;

namespace {

// One row of the request table: the raw bytes the host sends and the exact bytes the target must
// answer. A request frame is 55 AA, a length that counts payload plus two checksum bytes, the
// payload, then the complement of the payload's 16-bit sum, low byte first. For SYNC the payload
// is 01, so the length is 03 and the checksum FFFE goes out as FE FF.
struct Case {
    // Serves as the failure text and, with its punctuation replaced, as the test's name, so two
    // rows must differ in more than punctuation.
    const char *name;
    // May hold several frames, block data and noise in one stream; the target has to find the
    // frame boundaries by itself.
    Bytes in;
    // The answers to all of the input joined together, so a missing answer or an extra one fails
    // the row as surely as a wrong byte.
    Bytes out;
};

// Its sum is 0x61 + 0x62 + 0x63 = 0x126, the complement of which is 0xFED9: the D9 FE in the
// answers of the plain memory rows that use it.
const Bytes abc = {0x61, 0x62, 0x63};

// Multi-byte fields go low byte first, and memory requests carry space, offset, segment, count in
// that order. Space 04 is the card, where a segment step is 16 KiB (4 gives 0x10000, 0x20 wraps to
// 0); main memory uses 16-byte paragraphs, so 1200:0345 is 0x12345. Both suites below run every
// row on a target in its start state, so a row that reads back a write has to make that write
// itself.
const Case cases[] = {
    {"sync", {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFF}, {0x33}},
    {"xreq", {0x55, 0xAA, 0x03, 0x00, 0xFF, 0xFF}, {0x33}},
    {"noise before a frame is ignored",
     Bytes{0x00, 0x55, 0x12, 0xAA, 0x55} + frame({0x01}),
     {0x33}},
    {"bad checksum", {0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFE}, {0x00}},
    {"unknown code", {0x55, 0xAA, 0x03, 0x7F, 0x80, 0xFF}, {0x00}},
    {"INB with a one-byte payload", frame({0x02}), {0x00}},
    {"SYNC with a three-byte payload", frame({0x01, 0x00, 0x00}), {0x00}},
    {"no request has length 4: rejected at once, then resynchronised",
     Bytes{0x55, 0xAA, 0x04, 0x01, 0x02} + frame({0x01}),
     {0x00, 0x33}},
    {"bad frame then good one",
     Bytes{0x55, 0xAA, 0x03, 0x01, 0x00, 0x00} + frame({0x01}),
     {0x00, 0x33}},
    {"INB latch at start", frame({0x02, 0x80, 0x00}), {0x33, 0x00}},
    {"INB unknown port", frame({0x02, 0x34, 0x12}), {0x33, 0xFF}},
    {"OUTB latch, INB latch",
     frame({0x04, 0x80, 0x00, 0xA5}) + frame({0x02, 0x80, 0x00}),
     {0x33, 0x33, 0xA5}},
    {"OUTB example frame of the host",
     {0x55, 0xAA, 0x06, 0x04, 0xF8, 0x03, 0x41, 0xBF, 0xFE},
     {0x33}},
    {"OUTW scratch, INW scratch",
     frame({0x05, 0x00, 0x03, 0xEF, 0xBE}) + frame({0x03, 0x00, 0x03}),
     {0x33, 0x33, 0xEF, 0xBE}},
    {"INW reads two byte ports, low first", frame({0x03, 0x7F, 0x00}), {0x33, 0xFF, 0x00}},
    {"CMOS hour through index/data",
     frame({0x04, 0x70, 0x00, 0x04}) + frame({0x02, 0x71, 0x00}),
     {0x33, 0x33, 0x12}},
    {"CMOS RAM write and read back",
     frame({0x04, 0x70, 0x00, 0x40}) + frame({0x04, 0x71, 0x00, 0x5A}) +
         frame({0x04, 0x70, 0x00, 0x40}) + frame({0x02, 0x71, 0x00}),
     {0x33, 0x33, 0x33, 0x33, 0x5A}},
    {"RMEM BIOS data area",
     frame({0x07, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x04, 0x00}),
     {0x33, 0xF8, 0x03, 0xF8, 0x02, 0x0A, 0xFE}},
    {"RMEM main pattern",
     frame({0x07, 0xFF, 0x45, 0x03, 0x00, 0x12, 0x02, 0x00}),
     {0x33, 0x67, 0x64, 0x34, 0xFF}},
    {"RMEM wraps at 1 MiB",
     frame({0x07, 0xFF, 0x0E, 0x00, 0xFF, 0xFF, 0x04, 0x00}),
     {0x33, 0xFC, 0x0F, 0x00, 0xE0, 0x14, 0xFE}},
    {"RMEM card pattern",
     frame({0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}),
     {0x33, 0xFF, 0xFE, 0xFD, 0xFC, 0x09, 0xFC}},
    {"RMEM card wraps at 512 KiB",
     frame({0x07, 0x04, 0x00, 0x00, 0x20, 0x00, 0x04, 0x00}),
     {0x33, 0xFF, 0xFE, 0xFD, 0xFC, 0x09, 0xFC}},
    {"RMEM other space reads main memory",
     frame({0x07, 0x01, 0x00, 0x00, 0x40, 0x00, 0x02, 0x00}),
     {0x33, 0xF8, 0x03, 0x04, 0xFF}},
    {"RMEM count 0", frame({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}), {0x33, 0xFF, 0xFF}},
    {"WMEM count 0", frame({0x06, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}), {0x33, 0xFF, 0xFF}},
    {"WMEM main then RMEM",
     frame({0x06, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}) + abc +
         frame({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}),
     {0x33, 0xD9, 0xFE, 0x33, 0x61, 0x62, 0x63, 0xD9, 0xFE}},
    {"WMEM data may hold frame bytes",
     frame({0x06, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00}) + Bytes{0x55, 0xAA, 0x03} +
         frame({0x07, 0xFF, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00}),
     {0x33, 0xFD, 0xFE, 0x33, 0x55, 0xAA, 0x03, 0xFD, 0xFE}},
    {"WMEM card at linear 0x10000 then RMEM",
     frame({0x06, 0x04, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00}) + abc +
         frame({0x07, 0x04, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00}),
     {0x33, 0xD9, 0xFE, 0x33, 0x61, 0x62, 0x63, 0xD9, 0xFE}},
    // The extensions: QUERY's block (version 1, digests and packed blocks of both memories) and
    // its checksum; DIGEST's CRC-32 of what an RMEM of the same fields sends, and its checksum.
    {"QUERY", {0x55, 0xAA, 0x03, 0x0C, 0xF3, 0xFF}, {0x33, 0x01, 0x00, 0x1F, 0x00, 0xDF, 0xFF}},
    {"WMEM main then DIGEST",
     frame({0x06, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}) + abc +
         frame({0x0D, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}),
     {0x33, 0xD9, 0xFE, 0x33, 0xC2, 0x41, 0x24, 0x35, 0xA3, 0xFE}},
    {"DIGEST wraps at 1 MiB as RMEM does",
     frame({0x0D, 0xFF, 0x0E, 0x00, 0xFF, 0xFF, 0x04, 0x00}),
     {0x33, 0x46, 0xD3, 0xA2, 0x46, 0xFE, 0xFD}},
    {"DIGEST of the card pattern",
     frame({0x0D, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}),
     {0x33, 0xF0, 0xA6, 0x02, 0x55, 0x12, 0xFE}},
    {"DIGEST count 0",
     frame({0x0D, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}),
     {0x33, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    // RPACK's packed block and the checksum of its bytes; WPACK's block from the host, answered
    // with that checksum when it decoded to the count's bytes whose CRC-32 is the block's, with
    // its complement otherwise; a header that cannot belong to the count drops the block.
    {"WPACK main of 16 x 77 as one run, then RMEM and RPACK",
     frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) +
         Bytes{0x01, 0x03, 0x00, 0x80, 0x0F, 0x77, 0xF4, 0x33, 0x06, 0xC7} +
         frame({0x07, 0xFF, 0x0E, 0x01, 0x00, 0x10, 0x02, 0x00}) +
         frame({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}),
     {0x33, 0x01, 0xFD, 0x33, 0x77, 0x77, 0x11, 0xFF, 0x33, 0x01, 0x03,
      0x00, 0x80, 0x0F, 0x77, 0xF4, 0x33, 0x06, 0xC7, 0x01, 0xFD}},
    {"RPACK of the card pattern goes raw",
     frame({0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}),
     {0x33, 0x00, 0x04, 0x00, 0xFF, 0xFE, 0xFD, 0xFC, 0xF0, 0xA6, 0x02, 0x55, 0x18, 0xFA}},
    {"WPACK raw abc, then RMEM",
     frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}) +
         Bytes{0x00, 0x03, 0x00, 0x61, 0x62, 0x63, 0xC2, 0x41, 0x24, 0x35} +
         frame({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x03, 0x00}),
     {0x33, 0x7A, 0xFD, 0x33, 0x61, 0x62, 0x63, 0xD9, 0xFE}},
    {"RPACK and WPACK of count 0: an empty raw block",
     frame({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}) +
         frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}) + Bytes(7, 0x00),
     {0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x33, 0xFF, 0xFF}},
    {"RPACK and WPACK of 4097 bytes are refused",
     frame({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x01, 0x10}) +
         frame({0x0F, 0x04, 0x00, 0x01, 0x00, 0x10, 0x01, 0x10}),
     {0x00, 0x00}},
    {"WPACK card whose CRC is not the plain bytes': the complement, the card as it was",
     frame({0x0F, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}) +
         Bytes{0x01, 0x03, 0x00, 0x80, 0x0F, 0x66, 0xF4, 0x33, 0x06, 0xC7} +
         frame({0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}),
     {0x33, 0xED, 0x02, 0x33, 0xFF, 0xFE, 0x02, 0xFE}},
    {"WPACK whose header cannot belong to the count: no answer, its next bytes hunted over",
     frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) + Bytes{0x01, 0x10, 0x00} +
         Bytes{0x8F, 0x00} + frame({0x01}),
     {0x33, 0x33}},
    {"RREG at start", frame({0x0A}), {0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x1F, 0x00,
                                      0x00, 0x00, 0x1F, 0x00, 0x01, 0x00, 0x1F, 0xFE,
                                      0xFF, 0x00, 0x00, 0x02, 0x02, 0x81, 0xFD}},
    {"BAUD with another format is refused", frame({0x08, 0x07, 0x01, 0x00, 0x00}), {0x00}},
    {"BAUD to divisor 0 is refused", frame({0x08, 0x03, 0x00, 0x00, 0x00}), {0x00}},
};

// googletest finds this overload by argument lookup and uses it to show the parameter of a failing
// row; without it the struct would be printed as a dump of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name << ": " << hex(c.in);
}

// Two tests share this suite and so the same table: one runs each row on a new target, the other
// on one that was changed and then restarted. A row added to the table is checked both ways.
class Requests : public testing::TestWithParam<Case> {};

TEST_P(Requests, AnswerWithExactBytes) {
    // A new target for each row keeps latches, CMOS index, memory and line rate of one row from
    // leaking into the next.
    SimTarget target;
    // Comparing hex text rather than byte vectors makes a mismatch readable as the wire bytes
    // themselves.
    EXPECT_EQ(hex(converse(target, GetParam().in)), hex(GetParam().out));
}

// Requests and a call that change every part of the target's state, the last frame left
// unfinished.
void disturb(SimTarget &target) {
    // Goes to 1F80:0000, linear 0x1F800, by the first WMEM below. It has to end in a far return so
    // that the CALL comes back and the frames after it are served.
    const Bytes code = {0xA3, 0x00, 0x00, 0xE6, 0x80, 0xCB};  // mov [0], ax; out 80h, al; retf
    // The order counts. The code is written before CALL runs it, and WREG sets all 14 saved
    // registers to 0x7777 before that, so the program runs with registers unlike the start block.
    // BAUD changes the divisor once its ACK is taken. The four closing bytes announce a frame of
    // length 0x0A and stop after its code; they must stay last, because bytes sent after them
    // would be taken as the rest of that frame.
    converse(target, frame({0x06, 0xFF, 0x00, 0x00, 0x80, 0x1F, 0x06, 0x00}) + code +
                         frame({0x06, 0x04, 0xF0, 0xFF, 0x1C, 0x00, 0x02, 0x00}) +
                         Bytes{0xCA, 0xFE} + frame({0x04, 0x70, 0x00, 0x40}) +
                         frame({0x04, 0x71, 0x00, 0x5A}) + frame({0x05, 0x00, 0x03, 0xEF, 0xBE}) +
                         frame({0x0B}) + Bytes(28, 0x77) + frame({0x09, 0x00, 0x00, 0x80, 0x1F}) +
                         frame({0x08, 0x03, 0x01, 0x00, 0x00}) + Bytes{0x55, 0xAA, 0x0A, 0x06});
}

// A target set back with restart() answers every request as a new one does.
TEST_P(Requests, AnswerAlikeAfterARestart) {
    // Static, so the one target is carried from row to row: restart() has to undo what the row
    // before did as well as what disturb() does. The rows still pass alone or in another order,
    // since each one restarts the target before its request.
    static SimTarget target;
    disturb(target);
    // Must also forget the half-received frame that disturb() leaves, or the first bytes of the
    // row's input would be swallowed as its payload.
    target.restart();
    EXPECT_EQ(hex(converse(target, GetParam().in)), hex(GetParam().out));
}

// Compares a restarted target with one never used, looking straight at the state instead of
// through answers, so that a leftover no table row happens to read is still found.
TEST(Restart, BringsBackMemoryRegistersPortsAndRate) {
    SimTarget target, fresh;
    disturb(target);
    // These two asserts guard the test itself: had disturb() changed nothing, the comparisons
    // after restart() would pass without proving anything.
    ASSERT_NE(target.divisor(), fresh.divisor());
    ASSERT_FALSE(
        std::equal(target.main_memory(), target.main_memory() + MAIN_SIZE, fresh.main_memory()));
    target.restart();
    // Covers the whole megabyte, so bytes the called program stored are checked along with the
    // code that WMEM placed.
    EXPECT_TRUE(
        std::equal(target.main_memory(), target.main_memory() + MAIN_SIZE, fresh.main_memory()));
    EXPECT_TRUE(
        std::equal(target.card_memory(), target.card_memory() + CARD_SIZE, fresh.card_memory()));
    EXPECT_TRUE(std::equal(target.regs(), target.regs() + REG_COUNT, fresh.regs()));
    // The ports disturb() reached: 0x80 by the program's OUT, 0x300 and 0x301 by the one OUTW of
    // 0xBEEF, and 0x71, which shows the CMOS byte chosen by the index last written to 0x70.
    for (uint16_t port : {0x80, 0x300, 0x301, 0x71}) {
        EXPECT_EQ(target.in_port(port), fresh.in_port(port)) << port;
    }
    EXPECT_EQ(target.divisor(), fresh.divisor());
    // No answer byte may be left waiting, or it would come out in front of the answer to the next
    // request.
    EXPECT_FALSE(target.output_ready());
}

// Makes one test per row for every TEST_P of the suite. The generator turns the row's name into a
// test name, for which googletest accepts only letters, digits and underscores and which must be
// unique: "INB latch at start" becomes INB_latch_at_start.
INSTANTIATE_TEST_SUITE_P(Table, Requests, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c) {
                                 // The cast is needed because isalnum() is undefined for a
                                 // negative value, which a plain char may hold.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// WREG takes its 28 bytes after the frame, not inside it, and answers with the ACK and the
// checksum of those bytes. They fill 14 words low byte first: 10 11 becomes 0x1110 in the first
// register and 2A 2B becomes 0x2B2A in the last.
TEST(Registers, WregStoresTheBlockAndRregReturnsIt) {
    SimTarget target;
    Bytes block;
    for (int i = 0; i < 28; ++i) block.push_back(static_cast<uint8_t>(0x10 + i));
    // Sum of 0x10..0x2B is 0x33A, so the checksum is 0xFCC5.
    EXPECT_EQ(hex(converse(target, frame({0x0B}) + block)), "33 C5 FC");
    EXPECT_EQ(target.regs()[0], 0x1110);
    EXPECT_EQ(target.regs()[13], 0x2B2A);
    // RREG sends the same 28 bytes in the same order with the same checksum, so a block read from
    // the target can be written back unchanged.
    EXPECT_EQ(hex(converse(target, frame({0x0A}))), hex(Bytes{0x33} + block + Bytes{0xC5, 0xFC}));
}

// The table shows just the ACK of XREQ; this shows its effect. Two registers are spoilt directly
// through regs(), one whose start value is zero and one that starts at the program segment 0x1F00,
// so that clearing the whole block would not pass.
TEST(Registers, XreqRestoresTheStartBlock) {
    SimTarget target;
    target.regs()[0] = 0x1234;
    target.regs()[4] = 0x2000;
    EXPECT_EQ(hex(converse(target, frame({0x00}))), "33");
    EXPECT_EQ(target.regs()[0], 0x0000);
    EXPECT_EQ(target.regs()[4], 0x1F00);
}

TEST(Baud, AcknowledgedAtTheOldRateThenSwitches) {
    SimTarget target;
    EXPECT_EQ(target.divisor(), 12);
    // Fed byte by byte through receive() because the test needs to see the target while the ACK
    // still waits in its output; converse() hands back the answer already taken.
    for (uint8_t b : frame({0x08, 0x03, 0x01, 0x00, 0x00})) target.receive(b);
    ASSERT_TRUE(target.output_ready());
    EXPECT_EQ(target.divisor(), 12);  // the ACK still goes out at 9600
    // Taking the ACK is what makes the new divisor current. A caller that looks at divisor()
    // before it has drained the output still sees 12, which is 115200 / 12 = 9600 baud.
    EXPECT_EQ(target.take_output(), 0x33);
    EXPECT_FALSE(target.output_ready());
    EXPECT_EQ(target.divisor(), 1);
}

// Pins the start contents that other rows and tests count on. A vector is stored offset first, so
// 21 E0 00 F0 is F000:E021, or linear 0xF0000 + 0xE021 = 0xFE021, where the IRET is looked for.
// The word at 0x413 is 0x0280, which is 640.
TEST(Memory, DefaultContentsAndLandmarks) {
    SimTarget target;
    const uint8_t *m = target.main_memory();
    const uint8_t *c = target.card_memory();
    EXPECT_EQ(m[0x12345], 0x67);
    EXPECT_EQ(c[0x12345], 0x98);
    EXPECT_EQ(hex(Bytes(m + 0x21 * 4, m + 0x21 * 4 + 4)), "21 E0 00 F0");  // INT 21h vector
    EXPECT_EQ(m[0xFE021], 0xCF);                                           // its IRET stub
    EXPECT_EQ(hex(Bytes(m + 0x400, m + 0x404)), "F8 03 F8 02");            // COM1, COM2
    EXPECT_EQ(hex(Bytes(m + 0x413, m + 0x415)), "80 02");                  // 640 KB
    EXPECT_EQ(std::string(m + 0xFFFF5, m + 0xFFFFD), "01/01/90");
    EXPECT_EQ(m[0xFFFFE], 0xFC);
}

// Fixes the exact text of the log, which protocol::read_log_line() parses. Segment is printed
// before offset although the frame carries the offset first: 00 10 00 00 in the WMEM frame is
// off=1000 seg=0000. The WMEM line ends with the sum of its data, so it can be completed only
// after the three bytes have come in.
TEST(Log, OneLinePerRequest) {
    SimTarget target;
    std::vector<std::string> lines;
    target.set_log([&](const std::string &line) { lines.push_back(line); });
    converse(target, frame({0x07, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x04, 0x00}) +
                         Bytes{0x55, 0xAA, 0x03, 0x01, 0x00, 0x00} +
                         frame({0x06, 0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00}) + abc);
    // An assert, not an expect: the lines are indexed next, and going on with fewer than three
    // would read past the end of the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "RMEM space=FF seg=0040 off=0000 count=0004 -> ack, sum=FE0A");
    EXPECT_EQ(lines[1], "bad frame: checksum 0000, expected FFFE -> 00");
    EXPECT_EQ(lines[2], "WMEM space=04 seg=0000 off=1000 count=0003 -> ack, sum=FED9");
}

// What the log's readers take from each line, read back from the lines the target wrote.
TEST(Log, LinesReadBackAsRecords) {
    SimTarget target;
    std::vector<std::string> lines;
    target.set_log([&](const std::string &line) { lines.push_back(line); });
    LineFaults faults;
    // A probability of 1 refuses every frame, so the outcome does not depend on the seed.
    faults.nak = 1;
    converse(target, frame({0x07, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x04, 0x00}) +
                         Bytes{0x55, 0xAA, 0x03, 0x01, 0x00, 0x00} + frame({0x02, 0x80, 0x00}) +
                         frame({0x0A}) + frame({0x06, 0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00}) +
                         abc);
    // Set only after the first conversation; earlier, the fault would refuse those requests too
    // and their rows could not show an ACK.
    target.set_faults(faults, 1);
    converse(target, frame({0x01}));
    // What read_log_line() should yield for each line. A value of -1 means the line has no such
    // field, which keeps it apart from a real zero: the INB row expects the value 0x00, the others
    // -1. The last row keeps its request name although it was refused, whereas the bad frame has
    // none.
    struct Row {
        bool request;
        const char *name;
        bool acked, injected_nak;
        long sum, value, space, seg, count;
    } rows[] = {
        {true, "RMEM", true, false, 0xFE0A, -1, 0xFF, 0x0040, 4},
        {false, "", false, false, -1, -1, -1, -1, -1},  // the bad frame
        {true, "INB", true, false, -1, 0x00, -1, -1, -1},
        {true, "RREG", true, false, 0xFD81, -1, -1, -1, -1},
        {true, "WMEM", true, false, 0xFED9, -1, 0x04, 0x0000, 3},
        {true, "SYNC", false, true, -1, -1, -1, -1, -1},  // refused by the injected fault
    };
    ASSERT_EQ(lines.size(), std::size(rows)) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); i++) {
        const Row &row = rows[i];
        // A new record for every line, so that a field found in one line cannot pass for a field
        // of the next.
        protocol::LogRecord r;
        EXPECT_EQ(protocol::read_log_line(lines[i], r), row.request) << lines[i];
        EXPECT_EQ(r.request, row.name) << lines[i];
        EXPECT_EQ(r.acked, row.acked) << lines[i];
        EXPECT_EQ(r.injected_nak, row.injected_nak) << lines[i];
        EXPECT_EQ(r.sum, row.sum) << lines[i];
        EXPECT_EQ(r.value, row.value) << lines[i];
        EXPECT_EQ(r.field("space"), row.space) << lines[i];
        EXPECT_EQ(r.field("seg"), row.seg) << lines[i];
        EXPECT_EQ(r.field("count"), row.count) << lines[i];
    }
}

// A packed block's lines: the kind and the body's length as the log writes and reads them
// back, a WPACK answered with a checksum that cannot match marked, a refusal and a dropped
// block.
TEST(Log, PackedBlocksReadBack) {
    SimTarget target;
    std::vector<std::string> lines;
    target.set_log([&](const std::string &line) { lines.push_back(line); });
    // A packed block: kind 01 for runs, body length 0003, the body 80 0F 77, then a four-byte
    // CRC-32 of the unpacked bytes. Its ten bytes add up to 0x02FE, so the sum answered is 0xFD01.
    const Bytes run = {0x01, 0x03, 0x00, 0x80, 0x0F, 0x77, 0xF4, 0x33, 0x06, 0xC7};
    Bytes spoilt = run;
    // Changes the repeated byte from 0x77 to 0x66 and leaves the CRC as it was, so the block still
    // decodes to 16 bytes but fails the CRC. The byte sum falls by 0x11 to 0x02ED, whose checksum
    // would be 0xFD12; the target answers the complement of that, 0x02ED, which the host cannot
    // mistake for a match.
    spoilt[5] = 0x66;
    // Five requests for five lines: a good WPACK, RPACK of the same bytes, the spoilt WPACK, a
    // count of 0x1001 = 4097 that is one above the limit, and a WPACK whose raw header gives 15
    // bytes for a count of 16. The last ends right after its header, as the target drops the block
    // there without waiting for a body.
    converse(target, frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) + run +
                         frame({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) +
                         frame({0x0F, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}) + spoilt +
                         frame({0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x10}) +
                         frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) +
                         Bytes{0x00, 0x0F, 0x00});
    struct Row {
        const char *line;
        bool acked, bad_block;
        const char *kind;
        long length, sum;
    } rows[] = {
        {"WPACK space=FF seg=1000 off=0100 count=0010 -> ack, kind=runs, length=0003, sum=FD01",
         true, false, "runs", 3, 0xFD01},
        {"RPACK space=FF seg=1000 off=0100 count=0010 -> ack, kind=runs, length=0003, sum=FD01",
         true, false, "runs", 3, 0xFD01},
        {"WPACK space=04 seg=0000 off=0000 count=0010 -> ack, kind=runs, length=0003, sum=02ED "
         "(bad block)",
         true, true, "runs", 3, 0x02ED},
        {"RPACK space=04 seg=0000 off=0000 count=1001 -> 00 (count above 4096)", false, false, "",
         -1, -1},
        {"WPACK space=FF seg=1000 off=0100 count=0010 dropped: its header (kind 00, length "
         "000F) cannot belong to the count",
         false, false, "", -1, -1},
    };
    ASSERT_EQ(lines.size(), std::size(rows)) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); i++) {
        const Row &row = rows[i];
        EXPECT_EQ(lines[i], row.line);
        protocol::LogRecord r;
        protocol::read_log_line(lines[i], r);
        EXPECT_EQ(r.acked, row.acked) << lines[i];
        EXPECT_EQ(r.bad_block, row.bad_block) << lines[i];
        EXPECT_EQ(r.kind, row.kind) << lines[i];
        EXPECT_EQ(r.length, row.length) << lines[i];
        EXPECT_EQ(r.sum, row.sum) << lines[i];
    }
}

// A WPACK whose bytes stop coming, in its header or in its body: after a quiet line of the
// frame time-out the block is dropped unanswered, main memory keeps what it had, and the next
// frame is served.
TEST(Silence, DropsAnUnfinishedPackedBlock) {
    // The expected totals show how the target learns the block's size: until the header is
    // complete it waits for 3 bytes, and with a body length of 3 it then waits for 3 + 3 + 4 = 10,
    // counting header and CRC.
    const struct {
        const char *what;
        Bytes sent;
        const char *line;
    } cuts[] = {
        {"in the header",
         {0x01, 0x03},
         "WPACK space=FF seg=1000 off=0100 count=0010 dropped after 2 of 3 data bytes: the line "
         "went quiet"},
        {"in the body",
         {0x01, 0x03, 0x00, 0x80, 0x0F, 0x77, 0xF4},
         "WPACK space=FF seg=1000 off=0100 count=0010 dropped after 7 of 10 data bytes: the "
         "line went quiet"},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.what);
        SimTarget target;
        std::vector<std::string> lines;
        target.set_log([&](const std::string &line) { lines.push_back(line); });
        // Just the ACK of the request: an unfinished block gets no checksum.
        EXPECT_EQ(
            hex(converse(target, frame({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}) + c.sent)),
            "33");
        // The second argument is the quiet time before this byte. The time-out takes effect as the
        // byte arrives: the old block is dropped first, and 0x55 then counts as the start of a new
        // frame, not as block data. At divisor 12 sixteen characters last about 17 ms, so the 250
        // ms minimum applies.
        target.receive(0x55, frame_silence_us(target.divisor()));
        // The rest of the SYNC frame whose first byte went in above with the pause.
        EXPECT_EQ(hex(converse(target, {0xAA, 0x03, 0x01, 0xFE, 0xFF})), "33");
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, "SYNC -> ack"}));
        // 1000:0100 is linear 0x10100, the first byte the block would have changed.
        EXPECT_EQ(target.main_memory()[0x10100], main_pattern(0x10100));
    }
}

// RUN and STEP of a program at 1F00:0100, where the start registers point: the ACK, then
// (once the program stopped, or the host broke in with 03) the stop block and its checksum,
// and where the saved IP is.
struct RunCase {
    // Also becomes the test's name, so it has to stay unique once its punctuation is replaced.
    const char *name;
    Bytes code;
    uint8_t request;  // RUN or STEP
    bool break_in;    // the host sends 03 once the program has run a while
    bool waits;       // meanwhile the program waits in HLT: it wants no line time
    // Reason, detail, and the complement of their sum, low byte first. For a fault with vector
    // 0x60 that is 03 60, sum 0x63, checksum 0xFF9C, sent as 9C FF.
    Bytes stop;       // after the ACK
    // Offset in segment 1F00, where the code starts at 0x0100. A breakpoint or fault leaves it on
    // the instruction that caused the stop, so a RUN from there meets the same instruction again;
    // after a step, a HLT or an INT 21h exit it is past the instruction.
    uint16_t ip;
    // Characters the program wrote through DOS calls, which go to the output sink and not onto the
    // line.
    std::string printed;
};

// Expected IPs follow from the code bytes. In the divide row XOR CX, CX fills 0x0100 and 0x0101,
// so the DIV and the saved IP are at 0x0102. In the printing row the second INT 21h is at 0x0109,
// so the IP after it is 0x010B, and the CC there must not be reached.
const RunCase run_cases[] = {
    {"STEP of INC AX", {0x40, 0x40}, STEP, false, false, {0x02, 0x01, 0xFC, 0xFF}, 0x0101, ""},
    {"RUN to a breakpoint",
     {0x40, 0x43, 0xCC, 0x41},
     RUN,
     false,
     false,
     {0x01, 0x03, 0xFB, 0xFF},
     0x0102,
     ""},
    {"STEP of the breakpoint itself",
     {0xCC},
     STEP,
     false,
     false,
     {0x01, 0x03, 0xFB, 0xFF},
     0x0100,
     ""},
    {"RUN to INT 3 in its long form: IP on the CD",
     {0x90, 0xCD, 0x03},
     RUN,
     false,
     false,
     {0x01, 0x03, 0xFB, 0xFF},
     0x0101,
     ""},
    {"RUN to a divide error: IP at the DIV",
     {0x31, 0xC9, 0xF7, 0xF1},
     RUN,
     false,
     false,
     {0x03, 0x00, 0xFC, 0xFF},
     0x0102,
     ""},
    {"RUN to an invalid opcode",
     {0x90, 0x0F, 0x0B},
     RUN,
     false,
     false,
     {0x03, 0x06, 0xF6, 0xFF},
     0x0101,
     ""},
    {"RUN to an interrupt without a handler: a fault with its vector, IP after the INT",
     {0xCD, 0x60, 0x90},
     RUN,
     false,
     false,
     {0x03, 0x60, 0x9C, 0xFF},
     0x0102,
     ""},
    {"RUN that prints and exits with code 7: IP after the INT",
     {0xB4, 0x02, 0xB2, 0x41, 0xCD, 0x21, 0xB8, 0x07, 0x4C, 0xCD, 0x21, 0xCC},
     RUN,
     false,
     false,
     {0x04, 0x07, 0xF4, 0xFF},
     0x010B,
     "A"},
    {"STEP of INT 21h AH=02h is one step",
     {0xB4, 0x02, 0xCD, 0x21},
     STEP,
     false,
     false,
     {0x02, 0x01, 0xFC, 0xFF},
     0x0102,
     ""},
    {"STEP of HLT", {0xF4, 0x90}, STEP, false, false, {0x02, 0x01, 0xFC, 0xFF}, 0x0101, ""},
    {"RUN of an endless loop, broken in at the loop",
     {0xEB, 0xFE},
     RUN,
     true,
     false,
     {0x06, 0x00, 0xF9, 0xFF},
     0x0100,
     ""},
    {"RUN to HLT waits for the break-in: IP after the HLT",
     {0x90, 0xF4, 0xCC},
     RUN,
     true,
     true,
     {0x06, 0x00, 0xF9, 0xFF},
     0x0102,
     ""},
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

class RunControl : public testing::TestWithParam<RunCase> {};

// The answer is gathered in up to three parts: what converse() returns for the request, what a
// running program leaves once it stops, and what the break-in brings. A step is finished inside
// converse(), while RUN gives just its ACK there and executes in run_for().
TEST_P(RunControl, StopsWithItsStopBlock) {
    const RunCase &c = GetParam();
    SimTarget target;
    std::string printed;
    target.set_output_sink([&](char ch) { printed += ch; });
    // 1F00:0100 is linear 0x1F100, the CS:IP of the start registers, so the program needs no WREG
    // first.
    std::memcpy(target.main_memory() + 0x1F100, c.code.data(), c.code.size());
    Bytes out = converse(target, frame({c.request}));
    // The bound of 8 slices keeps the endless loop from hanging the test. A program waiting in HLT
    // is not busy, so the loop ends for it while it still counts as running.
    for (int slice = 0; slice < 8 && target.busy(); ++slice) target.run_for(1000);
    EXPECT_EQ(target.running(), c.break_in);
    EXPECT_EQ(target.busy(), c.break_in && !c.waits);
    while (target.output_ready()) out.push_back(target.take_output());
    // The break-in is a bare byte with no frame around it. It goes in after the output has been
    // drained, which keeps the stop block behind the ACK.
    if (c.break_in) out = out + converse(target, {BREAK_IN});
    EXPECT_EQ(hex(out), hex(Bytes{ACK} + c.stop));
    EXPECT_FALSE(target.running());
    EXPECT_EQ(target.regs()[REG_IP], c.ip);
    EXPECT_EQ(target.regs()[REG_CS], 0x1F00);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(hex(converse(target, frame({SYNC}))), "33");  // frames are served again
}

INSTANTIATE_TEST_SUITE_P(Table, RunControl, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<RunCase> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Where a program starts and what it leaves: all the saved registers, the stack as saved
// (nothing pushed), the trap flag cleared; a call's breakpoint resumed to its far return
// stops with CS:IP at the call's address and the stack as before the call.
TEST(RunControl, ResumesFromTheSavedRegistersAndStopsAtTheCallsReturn) {
    SimTarget target;
    // Placed at 2000:0000, away from the start address, so the step below can succeed only if
    // CS:IP comes from the saved registers.
    const Bytes code = {0x01, 0xD8, 0xCC, 0x43, 0xCB};  // add ax, bx; int 3; inc bx; retf
    std::memcpy(target.main_memory() + 0x20000, code.data(), code.size());
    // In the order of the register block: AX and BX come first, and indexes 8 to 13 are CS, IP,
    // SS, SP, BP and flags. The flags 0x0302 have the trap flag 0x0100 set, to show that a stop
    // clears it.
    const uint16_t regs[REG_COUNT] = {0x1000, 0x0234, 3,      4,      5,      6,    7,
                                      8,      0x2000, 0x0000, 0x3000, 0x0100, 0x0D, 0x0302};
    std::memcpy(target.regs(), regs, sizeof regs);
    EXPECT_EQ(hex(converse(target, frame({STEP}))), "33 02 01 FC FF");
    // One ADD has run: AX is 0x1000 + 0x0234 = 0x1234, IP moved by its two bytes and the flags
    // lost the trap bit, 0x0302 to 0x0202. SP is still 0x0100, so neither the step nor the stop
    // left anything on the program's stack.
    const std::vector<uint16_t> after_step = {0x1234, 0x0234, 3,      4,      5,      6,    7,
                                              8,      0x2000, 0x0002, 0x3000, 0x0100, 0x0D, 0x0202};
    EXPECT_EQ(std::vector<uint16_t>(target.regs(), target.regs() + REG_COUNT), after_step);
    // CALL stops at the breakpoint with 42, the far return F000:E100 on the stack.
    EXPECT_EQ(hex(converse(target, frame({CALL, 0x00, 0x00, 0x00, 0x20}))), "33 42");
    EXPECT_EQ(target.regs()[REG_IP], 0x0002);
    // The far return address takes four bytes, 0x0100 - 4 = 0x00FC, and lies at 3000:00FC, linear
    // 0x300FC, offset before segment.
    EXPECT_EQ(target.regs()[REG_SP], 0x00FC);
    EXPECT_EQ(hex(Bytes(target.main_memory() + 0x300FC, target.main_memory() + 0x30100)),
              "00 E1 00 F0");
    // The breakpoint left IP on the CC at offset 2; without moving past it, RUN would stop there
    // again at once.
    target.regs()[REG_IP] = 0x0003;
    EXPECT_EQ(hex(converse(target, frame({RUN}))), "33");
    // INC BX and RETF run here. The return pops F000:E100, and arriving there is reported as
    // reason 05, not as a breakpoint or a fault.
    target.run_for(100);
    EXPECT_FALSE(target.running());
    // Reads the waiting output in place; the ACK was already taken by converse(), so the stop
    // block stands alone.
    EXPECT_EQ(hex(Bytes(target.output_data(), target.output_data() + target.output_size())),
              "05 00 FA FF");
    EXPECT_EQ(target.regs()[REG_CS], 0x2000);
    // IP is 0 again because the stop gives back the address that was called, not the return
    // address. BX at 0x0235 proves that the code behind the breakpoint did run.
    EXPECT_EQ(target.regs()[REG_IP], 0x0000);
    EXPECT_EQ(target.regs()[REG_SP], 0x0100);
    EXPECT_EQ(target.regs()[REG_BX], 0x0235);
}

// A target offered without run control refuses RUN and STEP as a monitor without it does.
TEST(RunControl, RefusedWhenNotOffered) {
    // QUERY reports the offer as its feature word: version 0001, features 0005, sum 6, checksum
    // 0xFFF9. RUN and STEP then get a lone 00 each, the same answer as an unknown code.
    SimTarget target;
    target.offer(FEATURE_DIGEST_MAIN | FEATURE_PACK_MAIN);
    EXPECT_EQ(hex(converse(target, frame({QUERY}) + frame({RUN}) + frame({STEP}))),
              "33 01 00 05 00 F9 FF 00 00");
}

// The log line of a stop names its reason and detail and the instructions run, and reads
// back.
TEST(Log, RunAndStepLinesReadBack) {
    SimTarget target;
    std::vector<std::string> lines;
    target.set_log([&](const std::string &line) { lines.push_back(line); });
    // Two INC AX, a breakpoint at 0x0102 and an endless loop at 0x0103, so one piece of code
    // serves all three requests.
    const Bytes code = {0x40, 0x40, 0xCC, 0xEB, 0xFE};
    std::memcpy(target.main_memory() + 0x1F100, code.data(), code.size());
    converse(target, frame({STEP}) + frame({RUN}));
    // RUN has only been acknowledged so far; the program executes here. It runs the second INC and
    // the breakpoint, and the log counts both: 2 instructions.
    target.run_for(1000);
    // Steps over the breakpoint into the loop. The break-in follows the RUN frame with no
    // run_for() between them, which is why the third line reports 0 instructions.
    target.regs()[REG_IP] = 0x0103;
    converse(target, frame({RUN}) + Bytes{BREAK_IN});
    const struct {
        const char *line;
        long stop, detail;
    } rows[] = {
        {"STEP -> ack, stop=02 detail=01 after 1 instructions", 0x02, 0x01},
        {"RUN -> ack, stop=01 detail=03 after 2 instructions", 0x01, 0x03},
        {"RUN -> ack, stop=06 detail=00 after 0 instructions", 0x06, 0x00},
    };
    ASSERT_EQ(lines.size(), std::size(rows)) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i], rows[i].line);
        protocol::LogRecord r;
        EXPECT_TRUE(protocol::read_log_line(lines[i], r));
        EXPECT_TRUE(r.acked);
        EXPECT_EQ(r.stop, rows[i].stop) << lines[i];
        EXPECT_EQ(r.detail, rows[i].detail) << lines[i];
    }
}

// OUTB is answered with a single byte, 33 or the injected 00, so forty frames give forty bytes and
// counting the zeros counts the refusals. The target is new in each call, which starts the fault
// sequence afresh from its seed.
TEST(Faults, InjectedNakIgnoresTheFrameAndRepeatsForTheSameSeed) {
    LineFaults faults;
    faults.nak = 0.5;
    auto answers = [&](uint64_t seed) {
        SimTarget target;
        target.set_faults(faults, seed);
        Bytes out;
        for (int i = 0; i < 40; ++i) out = out + converse(target, frame({0x04, 0x80, 0x00, 0x01}));
        return out;
    };
    Bytes first = answers(7);
    EXPECT_EQ(hex(first), hex(answers(7)));
    EXPECT_NE(hex(first), hex(answers(8)));
    size_t naks = std::count(first.begin(), first.end(), 0x00);
    // Wide bounds around the 20 expected at a probability of 0.5. They rule out a fault that never
    // or always strikes without tying the test to one exact random sequence.
    EXPECT_GT(naks, 5u);
    EXPECT_LT(naks, 35u);
    EXPECT_EQ(first.size(), 40u);  // each frame gets exactly one answer
}

}  // namespace
