// The replay of a recorded session: answers from the recording, held back where the host
// timed out, and a report of the first frame or data phase that differs.
#include "trace/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/recorded_host.h"
#include "trace/trace_format.h"

namespace {

const char *const RECORDING =
    "# rmon line trace, format 1: ms kind fields | bytes\n"
    "     0 RATE     divisor=000C baud=9600\n"
    "     1 FRAME    SYNC | 55 AA 03 01 FE FF\n"
    "     1 ANSWER   resend | 00\n"
    "     1 RESEND   SYNC | 55 AA 03 01 FE FF\n"
    "     1 ANSWER   ACK | 33\n"
    "     2 FRAME    WMEM space=FF seg=1000 off=0200 count=0002 | "
    "55 AA 0A 06 FF 00 02 00 10 02 00 E6 FE\n"
    "     2 ANSWER   ACK | 33\n"
    "     2 DATA     to-target count=0002 | 68 69\n"
    "     2 CHECKSUM expected=FF2E received=FF2E ok | 2E FF\n"
    "     3 FRAME    BAUD format=03 divisor=0001 tail=00 | 55 AA 07 08 03 01 00 00 F3 FF\n"
    "     3 ANSWER   ACK | 33\n"
    "     3 RATE     divisor=0001 baud=115200\n"
    "     4 FRAME    RMEM space=FF seg=1000 off=0000 count=0004 | "
    "55 AA 0A 07 FF 00 00 00 10 04 00 E5 FE\n"
    "     4 ANSWER   ACK | 33\n"
    "     4 DATA     from-target count=0004 | 01 02 03 04\n"
    "     5 TIMEOUT  checksum low byte\n"
    "     5 CHECKSUM expected=FFF5 received=F500 bad | F5\n"
    "     5 RECOVERY SYNC | 55 AA 03 01 FE FF\n"
    "     5 ANSWER   ACK | 33\n"
    "     6 GIVEUP   key waiting\n";

// These frames must match the recording byte for byte. After 55 AA comes a length that counts the
// rest, then the payload and its checksum, low byte first: SYNC's payload 01 has the checksum
// FFFE, sent as FE FF.
const std::string SYNC = "55 AA 03 01 FE FF";
const std::string WMEM = "55 AA 0A 06 FF 00 02 00 10 02 00 E6 FE";
const std::string BAUD = "55 AA 07 08 03 01 00 00 F3 FF";
const std::string RMEM = "55 AA 0A 07 FF 00 00 00 10 04 00 E5 FE";

class ReplayTest : public ::testing::Test {
  protected:
    // Also called by hand in a loop below, so load() must bring a used replay back to the start of
    // the recording.
    void SetUp() override {
        std::istringstream in(RECORDING);
        std::string error;
        ASSERT_TRUE(replay.load(in, error)) << error;
    }
    // The host sends these bytes; the result is what the replay answers at once.
    std::string host(const std::string &bytes) {
        // Feeds the whole text before it collects the output, so answers to several frames come
        // back as one string, and bytes behind a hold are not in it.
        for (uint8_t b : hex_bytes(bytes)) replay.host_byte(b);
        return hex_text(replay.take_output());
    }
    Replay replay;
};

TEST_F(ReplayTest, AnswersEachFrameAsRecordedAndHoldsBackWhereTheHostTimedOut) {
    EXPECT_EQ(replay.frames(), 6u);
    const struct {
        std::string sent, answered;
    } steps[] = {
        {SYNC, "00"}, {SYNC, "33"}, {WMEM, "33"}, {"68 69", "2E FF"}, {BAUD, "33"},
    };
    for (const auto &s : steps) EXPECT_EQ(host(s.sent), s.answered) << s.sent;
    // The switch is handed over once; asking again gives 0.
    EXPECT_EQ(replay.take_rate_switch(), 1);
    EXPECT_EQ(replay.take_rate_switch(), 0);

    // The acknowledgement and the data come at once, but the checksum byte recorded after the
    // time-out stays back until release().
    EXPECT_EQ(host(RMEM), "33 01 02 03 04");
    EXPECT_TRUE(replay.holding());
    EXPECT_EQ(replay.hold_ms(), 700u);
    replay.release();
    EXPECT_EQ(hex_text(replay.take_output()), "F5");
    // The recovery SYNC is still to come, so the recording is not played out yet.
    EXPECT_FALSE(replay.complete());
    EXPECT_EQ(host(SYNC), "33");
    EXPECT_TRUE(replay.complete());
    replay.host_gone();
    EXPECT_FALSE(replay.failed()) << replay.report();
}

TEST_F(ReplayTest, ReportsTheFirstDifference) {
    // A difference can show by a byte, by the host falling silent inside a frame (quiet) or by its
    // leaving early (gone). Frames are numbered from 1 and data bytes from 0, so 68 6A against 68
    // 69 differs at byte 0001. In the case with one frame too many, the first SYNC after RMEM
    // arrives while F5 is still held back and must count as frame 6 all the same, which makes the
    // second one frame 7.
    const struct {
        const char *what;
        std::string sent;
        bool quiet, gone;
        std::string report;
    } cases[] = {
        {"another request", SYNC + " " + SYNC + " " + RMEM, false, false,
         "rmon-target: frame 3 differs from the recording (trace line 7)\n"
         "  recorded: WMEM space=FF seg=1000 off=0200 count=0002 | " +
             WMEM +
             "\n"
             "  received: RMEM space=FF seg=1000 off=0000 count=0004 | " +
             RMEM + "\n"},
        {"other data", SYNC + " " + SYNC + " " + WMEM + " 68 6A", false, false,
         "rmon-target: the data after frame 3 differ from the recording at byte 0001 (trace "
         "line 9): recorded 69, received 6A\n"},
        {"a frame cut short", SYNC + " " + SYNC + " 55 AA 0A 07", true, false,
         "rmon-target: frame 3 differs from the recording (trace line 7)\n"
         "  recorded: WMEM space=FF seg=1000 off=0200 count=0002 | " +
             WMEM +
             "\n"
             "  received: incomplete frame | 55 AA 0A 07\n"},
        {"one frame too many",
         SYNC + " " + SYNC + " " + WMEM + " 68 69 " + BAUD + " " + RMEM + " " + SYNC + " " + SYNC,
         false, false,
         "rmon-target: frame 7 is not in the recording, which ends after frame 6\n"
         "  received: SYNC | " +
             SYNC + "\n"},
        {"the session ends early", SYNC + " " + SYNC, false, true,
         "rmon-target: the session ended before frame 3 of 6 (trace line 7)\n"
         "  recorded: WMEM space=FF seg=1000 off=0200 count=0002 | " +
             WMEM + "\n"},
    };
    for (const auto &c : cases) {
        // Loads the recording afresh, since the case before left the replay failed.
        SetUp();
        host(c.sent);
        if (c.quiet) {
            // 55 AA 0A 07 promises ten bytes after the length and brings one, so the replay is
            // still waiting for more; host_quiet() is what turns that into a difference.
            EXPECT_TRUE(replay.collecting()) << c.what;
            replay.host_quiet();
        }
        if (c.gone) replay.host_gone();
        EXPECT_TRUE(replay.failed()) << c.what;
        EXPECT_EQ(replay.report(), c.report) << c.what;
    }
}

const std::string HEADER = "# rmon line trace, format 1: ms kind fields | bytes\n";

// A recorded RPACK and WPACK: the target's packed block comes back as recorded, and the host's
// block is checked as the data after its frame.
TEST(ReplayPacked, AnswersAnRpackAndChecksAWpacksBlock) {
    // The block's ten bytes (000A) are the kind, the length 0003 low byte first, three packed
    // bytes and the CRC C70633F4 low byte first. The checksum after it covers the block as sent,
    // not the 16 bytes it unpacks to: the bytes add up to 02FE, whose complement FD01 goes out as
    // 01 FD.
    const std::string rpack = "55 AA 0A 0E FF 00 01 00 10 10 00 D1 FE",
                      wpack = "55 AA 0A 0F FF 00 01 00 10 10 00 D0 FE",
                      block = "01 03 00 80 0F 77 F4 33 06 C7",
                      fields = "count=0010 block=000A kind=runs length=0003 crc=C70633F4 ok";
    std::istringstream in(
        HEADER + "     1 FRAME    RPACK space=FF seg=1000 off=0100 count=0010 | " + rpack +
        "\n     1 ANSWER   ACK | 33\n     1 DATA     from-target " + fields + " | " + block +
        "\n     1 CHECKSUM expected=FD01 received=FD01 ok | 01 FD\n"
        "     2 FRAME    WPACK space=FF seg=1000 off=0100 count=0010 | " +
        wpack + "\n     2 ANSWER   ACK | 33\n     2 DATA     to-target " + fields + " | " + block +
        "\n     2 CHECKSUM expected=FD01 received=FD01 ok | 01 FD\n");
    Replay replay;
    std::string error;
    ASSERT_TRUE(replay.load(in, error)) << error;
    // RPACK needs nothing more from the host, so acknowledgement, block and checksum come
    // together. WPACK gets its acknowledgement alone, and the checksum follows once the host's
    // whole block has arrived.
    const struct {
        std::string sent, answered;
    } steps[] = {{rpack, "33 " + block + " 01 FD"}, {wpack, "33"}, {block, "01 FD"}};
    for (const auto &s : steps) {
        for (uint8_t b : hex_bytes(s.sent)) replay.host_byte(b);
        EXPECT_EQ(hex_text(replay.take_output()), s.answered) << s.sent;
    }
    EXPECT_TRUE(replay.complete()) << replay.report();
}

// The error names the first line at fault. A last line without its line end is refused even when
// its bytes are whole, because a cut could otherwise pass for a shorter value. A field with too
// few digits, such as count=00, counts as missing. The bytes of a DATA line are measured against
// got= or block= where the line has one, and against count= otherwise.
TEST(ReplayLoad, RefusesWhatIsNoTrace) {
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "line 1: the trace is empty"},
        {"S\nD 1000:0 20\n", "line 1: not a line trace (it begins with \"S\")"},
        {"# rmon line trace, format 1\n",
         "line 1: not a line trace (it begins with \"# rmon line "
         "trace, format 1\")"},
        {HEADER + "  1 FRAME SYNC | 55 AA\nsync\n",
         "line 2: FRAME with bytes that are not one whole frame"},
        {HEADER + "  1 FRAME SYNC | " + SYNC + "\nsync\n", "line 3: no time stamp"},
        {HEADER.substr(0, HEADER.size() - 1), "line 1: the trace ends inside this line"},
        {HEADER + "     0 RATE     divisor=000C baud=9600\n     2 FRAME    SYNC | 55 AA 03 0",
         "line 3: the trace ends inside this line"},
        {HEADER + "     2 FRAME    SYNC | " + SYNC, "line 2: the trace ends inside this line"},
        {HEADER + "     2 FRAME\n", "line 2: FRAME without bytes"},
        {HEADER + "     2 FRAME    SYNC |\n", "line 2: FRAME without bytes"},
        {HEADER + "     2 FRAME    SYNC | 55 AA 03 01 FE F\n", "line 2: bad bytes after '|'"},
        {HEADER + "     2 FRAME    SYNC | 55 AA 03 01 FE FG\n", "line 2: bad bytes after '|'"},
        {HEADER + "     2 FRAME    SYNC | 55 AA 03 01 FE\n",
         "line 2: FRAME with bytes that are not one whole frame"},
        {HEADER + "     2 FRAME    SYNC | " + SYNC + " 33\n",
         "line 2: FRAME with bytes that are not one whole frame"},
        {HEADER + "     2 FRAM\n", "line 2: unknown event FRAM"},
        {HEADER + "     2 FRAME    SYNC | " + SYNC + "\n     3 ANSWER   ACK\n",
         "line 3: ANSWER without bytes"},
        {HEADER + "     3 ANSWER   ACK | 33 33\n", "line 2: ANSWER with 2 bytes, more than 1"},
        {HEADER + "     3 REPLY    INW value=0102 | 02 01 00\n",
         "line 2: REPLY with 3 bytes, more than 2"},
        {HEADER + "     3 SENT     \n", "line 2: SENT without bytes"},
        {HEADER + "     3 DATA     to-target count=0002 | 68\n",
         "line 2: DATA with 1 byte for count=0002"},
        {HEADER + "     3 DATA     from-target count=0004 got=0002 | 01 02 03\n",
         "line 2: DATA with 3 bytes for got=0002"},
        {HEADER + "     3 DATA     from-target count=0010 block=000A kind=runs | 01 03 00\n",
         "line 2: DATA with 3 bytes for block=000A"},
        {HEADER + "     3 DATA     from-target count=00\n", "line 2: DATA without count="},
        {HEADER + "     3 DATA     | 68 69\n", "line 2: DATA neither to-target nor from-target"},
        {HEADER + "     3 TIMEOUT\n", "line 2: TIMEOUT without the wait that ran out"},
        {HEADER + "     3 TIMEOUT  answer to SYNC | 33\n", "line 2: TIMEOUT carries no bytes"},
        {HEADER + "     3 RATE     divisor=00\n", "line 2: RATE without divisor="},
    };
    for (const auto &c : cases) {
        Replay replay;
        std::istringstream in(c.text);
        std::string error;
        EXPECT_FALSE(replay.load(in, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// A trace cut just after the kind of a frame, with or without the line's end: refused as it
// is read. Loaded, it used to take the host's first byte to a frame without bytes.
TEST(ReplayLoad, ATraceCutAfterAFramesKindIsRefusedBeforeAByteIsPlayed) {
    const struct {
        std::string text, error;
    } cases[] = {
        {HEADER + "     2 FRAME\n", "line 2: FRAME without bytes"},
        {HEADER + "     2 FRAME", "line 2: the trace ends inside this line"},
    };
    for (const auto &c : cases) {
        Replay replay;
        std::istringstream in(c.text);
        std::string error;
        bool loaded = replay.load(in, error);
        EXPECT_FALSE(loaded) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // EXPECT_FALSE does not stop the test, so a trace that did load is also played.
        if (loaded) {
            for (uint8_t b : hex_bytes(SYNC)) replay.host_byte(b);
        }
    }
}

// The recording cut at every byte: cut inside a line it is refused at that line (with or
// without a line end after the cut, the line's own fault where one shows); cut at a line's
// end it is a shorter recording that plays to its end.
TEST(ReplayLoad, ATraceCutAnywhereIsRefusedAtTheCutOrPlays) {
    const std::string whole = RECORDING;
    size_t accepted = 0;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        // Each cut is tried bare and with a line end added, which makes a broken last line look
        // finished, so that its contents have to give it away.
        for (const std::string &text : {whole.substr(0, cut), whole.substr(0, cut) + "\n"}) {
            SCOPED_TRACE(text);
            size_t line_of_cut = 1 + std::count(whole.begin(), whole.begin() + cut, '\n');
            bool at_line_end = cut > 0 && whole[cut - 1] == '\n';
            Replay replay;
            std::istringstream in(text);
            std::string error;
            if (!replay.load(in, error)) {
                // Whole lines with nothing behind them must load. With a line end added at such a
                // cut the text ends in an empty line, and the test accepts either outcome.
                EXPECT_FALSE(at_line_end && text.size() == cut);
                // Searching backwards from position 0 compares the beginning of the message and
                // nothing else.
                EXPECT_EQ(error.rfind("line " + std::to_string(line_of_cut) + ": ", 0), 0u)
                    << error;
                if (line_of_cut > 1 && text.size() == cut) {
                    EXPECT_EQ(error, "line " + std::to_string(line_of_cut) +
                                         ": the trace ends inside this line");
                }
                continue;
            }
            // A bare text cut inside a line must not get this far.
            EXPECT_TRUE(at_line_end || text.size() > cut);
            // The same text serves as recording and as host, so the bytes agree by construction
            // and a failure comes from the replay.
            play_recorded_host(replay, text);
            EXPECT_FALSE(replay.failed()) << replay.report();
            EXPECT_TRUE(replay.complete());
            accepted++;
        }
    }
    // Every line is accepted at least twice: cut behind its line end, and cut just before it with
    // the line end added. The bound keeps the test from passing by refusing everything.
    EXPECT_GE(accepted, 2 * static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')));
}

}  // namespace
