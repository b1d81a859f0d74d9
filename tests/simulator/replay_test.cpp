// The replay of a recorded session: answers from the recording, held back where the host
// timed out, and a report of the first frame or data phase that differs.
#include "simulator/replay.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/harness.h"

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

// These must match the bytes in the recording. After 55 AA comes a length that counts the payload
// and the two checksum bytes, and the checksum is the complement of the payload's sum, low byte
// first. For SYNC the payload is 01, so the length is 03 and the checksum FFFE, sent as FE FF.
const std::string SYNC = "55 AA 03 01 FE FF";
const std::string WMEM = "55 AA 0A 06 FF 00 02 00 10 02 00 E6 FE";
const std::string BAUD = "55 AA 07 08 03 01 00 00 F3 FF";
const std::string RMEM = "55 AA 0A 07 FF 00 00 00 10 04 00 E5 FE";

class ReplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::istringstream in(RECORDING);
        std::string error;
        ASSERT_TRUE(replay.load(in, error)) << error;
    }
    // The host sends these bytes; the result is what the replay answers at once.
    std::string host(const std::string &bytes) {
        // Taking the output also empties it, so each call returns just what its own bytes brought
        // about.
        for (uint8_t b : hex_bytes(bytes)) replay.host_byte(b);
        return hex_text(replay.take_output());
    }
    Replay replay;
};

// The same SYNC gets 00 first and 33 next, because the position in the recording picks the answer,
// not the request alone. The data 68 69 add up to D1, whose complement FF2E comes back as 2E FF.
TEST_F(ReplayTest, AnswersEachFrameAsRecordedAndHoldsBackWhereTheHostTimedOut) {
    EXPECT_EQ(replay.frames(), 6u);
    const struct {
        std::string sent, answered;
    } steps[] = {
        {SYNC, "00"}, {SYNC, "33"}, {WMEM, "33"}, {"68 69", "2E FF"}, {BAUD, "33"},
    };
    for (const auto &s : steps) EXPECT_EQ(host(s.sent), s.answered) << s.sent;
    EXPECT_EQ(replay.take_rate_switch(), 1);
    // Taking the switch clears it; the 1 before was the divisor recorded after the BAUD answer.
    EXPECT_EQ(replay.take_rate_switch(), 0);

    // The recorded host timed out waiting for the checksum's low byte, so the replay stops after
    // the four data bytes, and F5, the one checksum byte that did arrive, comes out only after
    // release().
    EXPECT_EQ(host(RMEM), "33 01 02 03 04");
    EXPECT_TRUE(replay.holding());
    EXPECT_EQ(replay.hold_ms(), 700u);
    replay.release();
    EXPECT_EQ(hex_text(replay.take_output()), "F5");
    // The sixth frame, the recovery SYNC, is still to come.
    EXPECT_FALSE(replay.complete());
    EXPECT_EQ(host(SYNC), "33");
    EXPECT_TRUE(replay.complete());
    replay.host_gone();
    EXPECT_FALSE(replay.failed()) << replay.report();
}

// Each case departs from the recording at one point, and the whole report is compared. Data
// offsets count from 0, so 6A in place of 69 is byte 0001. In the last-but-one case nothing calls
// release() after RMEM, so the SYNC that follows must still be taken as frame 6 for the next one
// to be reported as frame 7.
TEST_F(ReplayTest, ReportsTheFirstDifference) {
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
        // The fixture has already loaded the trace once; loading it again into the same object
        // must clear the position and the failure left by the case before.
        SetUp();
        host(c.sent);
        if (c.quiet) {
            // Four bytes of a longer frame give no verdict yet, although 07 already differs from
            // the recorded 06; the quiet line is what ends the frame.
            EXPECT_TRUE(replay.collecting()) << c.what;
            replay.host_quiet();
        }
        if (c.gone) replay.host_gone();
        EXPECT_TRUE(replay.failed()) << c.what;
        EXPECT_EQ(replay.report(), c.report) << c.what;
    }
}

// The third text has a valid header and a stamped second line, so it shows that the error names
// the line at fault and not merely the first.
TEST(ReplayLoad, RefusesWhatIsNoTrace) {
    const struct {
        const char *text, *error;
    } cases[] = {
        {"", "line 1: the trace is empty"},
        {"S\nD 1000:0 20\n", "line 1: not a line trace (it begins with \"S\")"},
        {"# rmon line trace, format 1: ms kind fields | bytes\n  1 FRAME SYNC | 55 AA\nsync\n",
         "line 3: no time stamp"},
    };
    for (const auto &c : cases) {
        Replay replay;
        std::istringstream in(c.text);
        std::string error;
        EXPECT_FALSE(replay.load(in, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
