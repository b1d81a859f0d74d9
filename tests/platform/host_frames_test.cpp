// The host's bytes read once: frames, the host's own data phase after an ACK, and its end at
// the last byte or at a key that gave the phase up.
#include "platform/host_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/frames.h"

namespace {

// One step: bytes the host sends ('s'), a byte it takes ('t'), or a key it finds ('k'); and
// the kinds of the bytes sent, one letter each: p part, b bad length, f frame, d data, e end,
// i break-in.
struct Step {
    char what;
    std::vector<uint8_t> bytes;
    std::string kinds;
};

std::string kinds_of(HostFrames &frames, const std::vector<uint8_t> &bytes) {
    static const char letters[] = "pbfdei";
    std::string kinds;
    for (uint8_t b : bytes) kinds += letters[frames.sent(b)];
    return kinds;
}

TEST(HostFrames, FramesAndTheHostsDataPhase) {
    const std::vector<uint8_t> sync = frame_bytes({0x01});
    const std::vector<uint8_t> wmem4 = frame_bytes({0x06, 0xFF, 0, 0, 0, 0x20, 4, 0});
    const std::vector<uint8_t> data4 = {0x55, 0xAA, 0x03, 0x01};  // data that looks like a frame
    // A WPACK of 16 bytes: the packed block's header (runs, a body of 3), then the body and the
    // CRC-32; and one of 300 bytes that goes raw.
    const std::vector<uint8_t> wpack16 = frame_bytes({0x0F, 0xFF, 0, 0, 0, 0x20, 16, 0});
    const std::vector<uint8_t> wpack300 = frame_bytes({0x0F, 0xFF, 0, 0, 0, 0x20, 0x2C, 0x01});
    const std::vector<uint8_t> run = frame_bytes({RUN});
    const std::vector<uint8_t> stop = {STOP_BREAK_IN, 0x00, 0xF9, 0xFF};
    std::string raw_rest(300 + 4, 'd');
    raw_rest.back() = 'e';
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"a WMEM acknowledged: its data, then a frame",
         {{'s', wmem4, "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', data4, "ddde"},
          {'s', sync, "pppppf"}}},
        {"a WMEM refused: the bytes after it are frames",
         {{'s', wmem4, "ppppppppppppf"}, {'t', {NAK}, ""}, {'s', sync, "pppppf"}}},
        {"a WMEM given up part way at a key: the resync's SYNC is a frame",
         {{'s', wmem4, "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', {1, 2}, "dd"},
          {'k', {}, ""},
          {'s', sync, "pppppf"}}},
        {"a WPACK acknowledged: its header, then as many more as the header says",
         {{'s', wpack16, "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', {0x01, 0x03, 0x00}, "ddd"},
          {'s', {0x80, 0x0F, 0x77, 0xF4, 0x33, 0x06, 0xC7}, "dddddde"},
          {'s', sync, "pppppf"}}},
        {"a raw WPACK block of 300 bytes",
         {{'s', wpack300, "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', {0x00, 0x2C, 0x01}, "ddd"},
          {'s', std::vector<uint8_t>(300 + 4, 0x55), raw_rest},
          {'s', sync, "pppppf"}}},
        {"an empty WPACK block: its header and its CRC-32",
         {{'s', frame_bytes({0x0F, 0xFF, 0, 0, 0, 0x20, 0, 0}), "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', std::vector<uint8_t>(7, 0x00), "dddddde"},
          {'s', sync, "pppppf"}}},
        {"a WPACK given up in its header",
         {{'s', wpack16, "ppppppppppppf"},
          {'t', {ACK}, ""},
          {'s', {0x01, 0x03}, "dd"},
          {'k', {}, ""},
          {'s', sync, "pppppf"}}},
        {"a length no request has", {{'s', {0x55, 0xAA, 0x04}, "ppb"}, {'s', sync, "pppppf"}}},
        // A RUN's stop block comes once its program stopped: a byte sent before any of it
        // breaks in and is no frame's, one sent after it is the hunt's again.
        {"a RUN broken in after its ACK, then frames",
         {{'s', run, "pppppf"},
          {'t', {ACK}, ""},
          {'s', {BREAK_IN}, "i"},
          {'s', {0x55}, "p"},
          {'t', stop, ""},
          {'s', sync, "pppppf"}}},
        {"a RUN broken in before its ACK is taken",
         {{'s', run, "pppppf"}, {'s', {BREAK_IN}, "i"}, {'t', {ACK}, ""}, {'s', sync, "pppppf"}}},
        {"a RUN whose program stopped: the next bytes are frames",
         {{'s', run, "pppppf"}, {'t', {ACK}, ""}, {'t', stop, ""}, {'s', sync, "pppppf"}}},
        {"a RUN refused: no program runs",
         {{'s', run, "pppppf"}, {'t', {NAK}, ""}, {'s', sync, "pppppf"}}},
        {"a STEP's stop block comes at once: no break-in",
         {{'s', frame_bytes({STEP}), "pppppf"}, {'t', {ACK}, ""}, {'s', sync, "pppppf"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostFrames frames;
        for (const Step &s : c.steps) {
            if (s.what == 's') {
                EXPECT_EQ(kinds_of(frames, s.bytes), s.kinds);
            } else if (s.what == 't') {
                for (uint8_t b : s.bytes) frames.taken(b);
            } else {
                frames.given_up();
            }
        }
        EXPECT_EQ(frames.payload(), std::vector<uint8_t>{0x01});
        EXPECT_TRUE(frames.checksum_ok());
    }
}

}  // namespace
