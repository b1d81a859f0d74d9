// A host that sends a recording's host bytes to its replay, and nothing else: for the replay's
// tests and its fuzz target, which check that a recording that loads plays to its end.
#pragma once

#include <sstream>
#include <string>

#include "trace/replay.h"
#include "trace/trace_format.h"

// Sends every host byte of the recording text to replay, waiting out every hold, then lets
// the host go.
inline void play_recorded_host(Replay &replay, const std::string &text) {
    std::istringstream in(text);
    std::string line, error;
    while (std::getline(in, line)) {
        trace::Event e;
        if (!trace::parse_event(line, e, error) || trace::direction_of(e) != trace::Direction::HOST)
            continue;
        for (uint8_t b : e.bytes) {
            while (replay.holding()) replay.release();
            replay.host_byte(b);
        }
    }
    while (replay.holding()) replay.release();
    replay.host_gone();
}
