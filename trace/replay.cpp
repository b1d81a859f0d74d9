// Replay of a recorded session: the trace becomes a list of steps (host frames and data to
// check, target bytes to send, holds where the host timed out), played as the host's bytes
// arrive.
#include "trace/replay.h"

#include <algorithm>
#include <cstdio>

#include "protocol/protocol.h"
#include "trace/trace_format.h"

namespace {

std::string hex4(size_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04zX", value);
    return text;
}

// A frame's bytes as "RMEM ... | 55 AA ...".
std::string frame_text(const std::vector<uint8_t> &bytes) {
    // The parser is fed until its first verdict, so only the first frame is described; the hex
    // text at the end still shows every byte.
    protocol::FrameParser parser;
    std::string what = "bytes that form no frame";
    for (size_t i = 0; i < bytes.size(); ++i) {
        protocol::FrameParser::Result r = parser.feed(bytes[i]);
        if (r == protocol::FrameParser::BAD_LENGTH) {
            what = "frame with an impossible length";
            break;
        }
        if (r == protocol::FrameParser::FRAME) {
            const std::vector<uint8_t> &p = parser.payload();
            what = protocol::describe_request(p.data(), p.size());
            if (!parser.checksum_ok()) what += " (bad checksum)";
            if (i + 1 < bytes.size()) what += " and more";
            break;
        }
        // Running out of bytes in mid-frame is told apart from bytes that never started a frame by
        // the parser not being idle.
        if (i + 1 == bytes.size() && !parser.idle()) what = "incomplete frame";
    }
    if (bytes.empty()) return "nothing";
    return what + " | " + protocol::hex_text(bytes.data(), bytes.size());
}

}  // namespace

// Every line is checked as it is read (trace::parse_event), so each host step has the bytes
// that host_byte compares with.
bool Replay::load(std::istream &in, std::string &error) {
    *this = Replay();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string why;
        if (number == 1 && line != trace::HEADER) {
            why = "not a line trace (it begins with \"" + line.substr(0, 40) + "\")";
        } else if (in.eof()) {
            why = "the trace ends inside this line";  // the recorder ends every line
        } else if (number > 1) {
            add_event(line, number, why);
        }
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    if (number == 0) {
        error = "line 1: the trace is empty";
        return false;
    }
    // The order matters: run() stops at any hold, so the useless ones must be gone first. run()
    // then queues whatever the target sent before the first host step.
    finish_steps();
    run();
    return true;
}

void Replay::add_event(const std::string &line, int number, std::string &why) {
    trace::Event e;
    if (!trace::parse_event(line, e, why) || e.kind.empty()) return;
    trace::Direction d = trace::direction_of(e);
    if (d == trace::Direction::HOST) {
        if (e.kind == trace::DATA || e.kind == trace::BREAK_IN) {
            if (e.bytes.empty()) return;
            // A data step carries the number of the frame before it, while a frame is counted
            // first and so carries its own number.
            steps_.push_back({Step::HOST_DATA, e.bytes, number, frames_, "", 0});
        } else {
            ++frames_;
            steps_.push_back({Step::HOST_FRAME, e.bytes, number, frames_, frame_text(e.bytes), 0});
        }
    } else if (d == trace::Direction::TARGET && e.kind != trace::DISCARD) {
        if (e.bytes.empty()) return;
        // Target events in a row become one step, which keeps the trace line of the first. A hold
        // between them keeps them apart, so that release() has a separate step to send.
        if (!steps_.empty() && steps_.back().kind == Step::TARGET) {
            Step &s = steps_.back();
            s.bytes.insert(s.bytes.end(), e.bytes.begin(), e.bytes.end());
        } else {
            steps_.push_back({Step::TARGET, e.bytes, number, frames_, "", 0});
        }
    } else if (e.kind == trace::TIMEOUT) {
        // Time-outs in a row make a single hold.
        if (steps_.empty() || steps_.back().kind != Step::PAUSE) {
            steps_.push_back({Step::PAUSE, {}, number, frames_, "", 0});
        }
    }
}

// A hold matters only where more target bytes follow it; an acknowledged BAUD switches the
// line once its answer has gone.
void Replay::finish_steps() {
    std::vector<Step> kept;
    for (size_t i = 0; i < steps_.size(); ++i) {
        Step &s = steps_[i];
        if (s.kind == Step::PAUSE && (i + 1 == steps_.size() || steps_[i + 1].kind != Step::TARGET))
            continue;
        // Only the step directly after a host frame can be that frame's answer. bytes[0] exists
        // because add_event drops target events without bytes.
        if (s.kind == Step::TARGET && !kept.empty() && kept.back().kind == Step::HOST_FRAME &&
            s.bytes[0] == ACK) {
            protocol::FrameParser parser;
            for (uint8_t b : kept.back().bytes) {
                if (parser.feed(b) == protocol::FrameParser::FRAME && parser.checksum_ok() &&
                    parser.payload().size() == 5 && parser.payload()[0] == BAUD) {
                    // The divisor follows the code and one more byte, low byte first: payload 08
                    // 03 60 00 00 gives 0x0060. Where no BAUD was acknowledged rate_after stays 0,
                    // which run() takes as no switch.
                    s.rate_after = word_at(parser.payload().data(), 2);
                }
            }
        }
        kept.push_back(s);
    }
    steps_ = std::move(kept);
}

// Plays the recording on from cursor_ until the host has to send something, a hold begins or the
// steps end. It is called after each event that can unblock it: loading, a completed host step and
// a release.
void Replay::run() {
    while (cursor_ < steps_.size() && !holding_) {
        Step &s = steps_[cursor_];
        if (s.kind == Step::TARGET) {
            out_.insert(out_.end(), s.bytes.begin(), s.bytes.end());
            if (s.rate_after) {
                // rate_switch_ is handed out once by take_rate_switch(), while divisor_ stays in
                // force for hold_ms().
                rate_switch_ = s.rate_after;
                divisor_ = s.rate_after;
            }
            ++cursor_;
        } else if (s.kind == Step::PAUSE) {
            // The cursor moves past the hold at once, so holding_ alone remembers it and release()
            // can go straight on to the bytes behind it.
            holding_ = true;
            ++cursor_;
        } else {
            return;
        }
    }
}

std::vector<uint8_t> Replay::take_output() {
    std::vector<uint8_t> out;
    // The swap leaves out_ empty, so each byte is handed out once.
    out.swap(out_);
    return out;
}

uint32_t Replay::hold_ms() const {
    // Twice the host's longest wait for one byte at this rate, and never under 0.7 s.
    uint32_t char_us =
        divisor_ ? static_cast<uint32_t>(char_time_ns(divisor_, LINE_8N1) / 1000) : 0;
    // At divisor 12 a character takes 1041 us, which gives 41 ms, so the floor of 700 applies; at
    // divisor 384 it takes 33333 us and the hold is 1333 ms.
    return std::max<uint32_t>(700, 40 * char_us / 1000);
}

void Replay::release() {
    holding_ = false;
    run();
}

uint16_t Replay::take_rate_switch() {
    uint16_t d = rate_switch_;
    rate_switch_ = 0;
    return d;
}

bool Replay::rest_has_host_step() const {
    // A host step that has arrived only in part still counts, since the cursor leaves it only
    // after its last byte.
    for (size_t i = cursor_; i < steps_.size(); ++i) {
        if (steps_[i].kind == Step::HOST_FRAME || steps_[i].kind == Step::HOST_DATA) return true;
    }
    return false;
}

bool Replay::complete() const {
    return !failed_ && !holding_ && cursor_ == steps_.size();
}

void Replay::fail(const std::string &report) {
    failed_ = true;
    report_ = report;
}

// Compares each byte with the recorded host step at the cursor. A full match moves on and lets
// run() queue the answer; after the first mismatch bytes are only collected, with the cursor left
// in place, until check_received() has enough for a report.
void Replay::host_byte(uint8_t byte) {
    if (failed_) return;
    if (!differs_) {
        // The host went on before the held-back bytes came: they were never seen there.
        if (holding_ || (cursor_ < steps_.size() && steps_[cursor_].kind != Step::HOST_FRAME &&
                         steps_[cursor_].kind != Step::HOST_DATA)) {
            holding_ = false;
            // Skips the held-back target bytes and any further holds up to the next host step, or
            // to the end of the recording.
            while (cursor_ < steps_.size() && steps_[cursor_].kind != Step::HOST_FRAME &&
                   steps_[cursor_].kind != Step::HOST_DATA) {
                ++cursor_;
            }
        }
        if (cursor_ == steps_.size()) {
            // The recording has no host step left, so any further byte is a difference.
            differs_ = true;
        } else {
            const Step &s = steps_[cursor_];
            // got_ holds only the earlier bytes here, so its size is the index of this one. It
            // stays below the step's size because a completed step clears got_.
            if (s.bytes[got_.size()] != byte) differs_ = true;
        }
    }
    got_.push_back(byte);
    if (differs_) {
        check_received(false);
        return;
    }
    const Step &s = steps_[cursor_];
    if (got_.size() == s.bytes.size()) {
        got_.clear();
        ++cursor_;
        run();
    }
}

void Replay::host_quiet() {
    // A frame that matches so far is left waiting, however long the silence.
    if (differs_ && !failed_) check_received(true);
}

// Reports a differing frame or data phase once what arrived is complete (or the host fell
// quiet).
void Replay::check_received(bool quiet) {
    if (cursor_ == steps_.size()) {
        // The third byte gives the length of what follows it: with 5 there the frame is whole at 8
        // bytes. A length that no frame can have ends the wait at three bytes, as there is no end
        // to wait for.
        bool whole = got_.size() >= 3 && got_[0] == LEAD_IN_1 && got_[1] == LEAD_IN_2 &&
                     (!possible_frame_length(got_[2]) || got_.size() >= got_[2] + 3u);
        if (!whole && !quiet) return;
        fail("rmon-target: frame " + std::to_string(frames_ + 1) +
             " is not in the recording, which ends after frame " + std::to_string(frames_) +
             "\n  received: " + frame_text(got_) + "\n");
        return;
    }
    const Step &s = steps_[cursor_];
    if (s.kind == Step::HOST_DATA) {
        // Data are reported at the first differing byte, without waiting for the rest. That
        // mismatch is in got_, so the loop stops inside both vectors; the offset counts from the
        // start of this step.
        size_t at = 0;
        while (at < got_.size() && at < s.bytes.size() && got_[at] == s.bytes[at]) ++at;
        char detail[64];
        std::snprintf(detail, sizeof detail, ": recorded %02X, received %02X", s.bytes[at],
                      got_[at]);
        fail("rmon-target: the data after frame " + std::to_string(s.frame) +
             " differ from the recording at byte " + hex4(at) + " (trace line " +
             std::to_string(s.line) + ")" + detail + "\n");
        return;
    }
    // Either test is enough. A received frame longer than the recorded one is reported once it
    // reaches the recorded size, and a shorter one once its own length byte is satisfied.
    bool whole = got_.size() >= s.bytes.size() ||
                 (got_.size() >= 3 && got_[0] == LEAD_IN_1 && got_[1] == LEAD_IN_2 &&
                  (!possible_frame_length(got_[2]) || got_.size() >= got_[2] + 3u));
    if (!whole && !quiet) return;
    fail("rmon-target: frame " + std::to_string(s.frame) +
         " differs from the recording (trace line " + std::to_string(s.line) +
         ")\n  recorded: " + s.text + "\n  received: " + frame_text(got_) + "\n");
}

void Replay::host_gone() {
    if (failed_) return;
    if (differs_) {
        check_received(true);
        return;
    }
    // Ending here is no failure, even when held-back target bytes were not played.
    if (!rest_has_host_step()) return;
    // The search needs no bound because rest_has_host_step() has just found such a step at or
    // after the cursor.
    size_t i = cursor_;
    while (steps_[i].kind != Step::HOST_FRAME && steps_[i].kind != Step::HOST_DATA) ++i;
    const Step &s = steps_[i];
    std::string report;
    if (s.kind == Step::HOST_FRAME) {
        report = "rmon-target: the session ended before frame " + std::to_string(s.frame) + " of " +
                 std::to_string(frames_) + " (trace line " + std::to_string(s.line) +
                 ")\n  recorded: " + s.text + "\n";
    } else {
        report = "rmon-target: the session ended in the data after frame " +
                 std::to_string(s.frame) + " (trace line " + std::to_string(s.line) + ")\n";
    }
    // Bytes left in got_ matched the start of the step, which the host did not finish.
    if (!got_.empty()) report += "  received: " + frame_text(got_) + "\n";
    fail(report);
}
