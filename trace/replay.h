// The target's side of a recorded session: reads a line trace and, as the host's bytes come
// in, checks each frame and each host data phase against the recording and hands out the
// bytes the target sent after it. The first difference ends the replay with a report. No I/O:
// the caller moves the bytes and keeps the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "wire/wire.h"

class Replay {
  public:
    // Reads the trace; false with "line N: reason" in error at the first line that is cut
    // short, no event, or an event without what its kind needs (trace::parse_event).
    bool load(std::istream &in, std::string &error);

    // The host sent one byte.
    void host_byte(uint8_t byte);

    // The bytes to send to the host now; the caller sends all of them, in order.
    std::vector<uint8_t> take_output();

    // True while the recording holds the next bytes back: the host waited in vain there (a
    // time-out) before they came. The caller waits hold_ms(), then calls release().
    bool holding() const { return holding_; }
    uint32_t hold_ms() const;
    void release();

    // After the output has gone out: the divisor the line switches to now (the recorded BAUD
    // was acknowledged), or 0.
    uint16_t take_rate_switch();

    // The host sent nothing for a while: a differing frame that is still incomplete is
    // reported as it is.
    void host_quiet();

    // True while a differing frame is being collected (the caller calls host_quiet after a
    // short silence).
    bool collecting() const { return differs_ && !failed_; }

    // The host closed the line.
    void host_gone();

    // True once a difference has been found; report() says where and what.
    bool failed() const { return failed_; }
    const std::string &report() const { return report_; }

    // True once every recorded event has been played.
    bool complete() const;

    // Frames in the recording.
    size_t frames() const { return frames_; }

  private:
    struct Step {
        enum Kind { HOST_FRAME, HOST_DATA, TARGET, PAUSE };
        Kind kind;
        std::vector<uint8_t> bytes;
        int line = 0;             // where it starts in the trace
        size_t frame = 0;         // number of the frame it is or follows (from 1)
        std::string text;         // the frame as text
        uint16_t rate_after = 0;  // TARGET: the divisor in force once these bytes have gone
    };

    // Adds the steps of one trace line (after the first); a reason in why when it is no event.
    void add_event(const std::string &line, int number, std::string &why);
    // Drops the holds that hold nothing back and marks where the rate switches.
    void finish_steps();
    void run();
    void check_received(bool quiet);
    void fail(const std::string &report);
    std::string received_text() const;
    bool rest_has_host_step() const;

    std::vector<Step> steps_;
    size_t cursor_ = 0;
    size_t frames_ = 0;
    std::vector<uint8_t> got_;  // bytes of the host step under way
    std::vector<uint8_t> out_;
    bool holding_ = false;
    bool differs_ = false;  // got_ no longer matches; collecting the rest for the report
    bool failed_ = false;
    std::string report_;
    uint16_t divisor_ = START_DIVISOR;
    uint16_t rate_switch_ = 0;
};
