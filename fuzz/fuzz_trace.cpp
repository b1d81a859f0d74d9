// Any text as a line trace for rmon-target --replay. The trace is refused at a line of it, or
// it loads; a loaded one is played twice: by a host that sends exactly the recorded host
// bytes, which must match it to its end, and by one that sends the input's own bytes, with
// a quiet line after each line end and the line closed at the end.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tests/support/recorded_host.h"
#include "trace/replay.h"
#include "trace/trace_format.h"

namespace {

// The number of lines of the text, the last one counted whether it has its end or not.
size_t lines_of(const std::string &text) {
    size_t lines = 1;
    for (size_t i = 0; i + 1 < text.size(); ++i) lines += text[i] == '\n';
    return lines;
}

bool load(Replay &replay, const std::string &text, std::string &error) {
    std::istringstream in(text);
    return replay.load(in, error);
}

}  // namespace

int fuzz_trace(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    Replay replay;
    std::string error;
    if (!load(replay, text, error)) {
        // "line N: why", N a line of the input.
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
        size_t line = std::strtoul(error.c_str() + 5, nullptr, 10);
        FUZZ_CHECK(line >= 1 && line <= lines_of(text));
        return 0;
    }
    play_recorded_host(replay, text);
    FUZZ_CHECK(!replay.failed());
    FUZZ_CHECK(replay.complete());

    Replay other;
    FUZZ_CHECK(load(other, text, error));
    for (size_t i = 0; i < size && !other.failed(); ++i) {
        if (other.holding()) {
            FUZZ_CHECK(other.hold_ms() >= 700);
            other.release();
        }
        other.host_byte(data[i]);
        if (data[i] == '\n' && other.collecting()) other.host_quiet();
        other.take_output();
        other.take_rate_switch();
    }
    other.host_gone();
    FUZZ_CHECK(other.failed() == !other.report().empty());
    return 0;
}
