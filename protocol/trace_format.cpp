// Writing and reading trace lines.
#include "protocol/trace_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"

namespace trace {

namespace {

// Turns events into trace lines and back. format_event pads the columns and writes bytes through
// protocol::hex_text; parse_event splits at blanks and the last " | ", then checks the kind
// against this table and the bytes against direction_of. A new kind must therefore be listed here,
// and also in direction_of if it carries bytes.
const char *const kinds[] = {FRAME, RESEND,   RECOVERY, SENT,    ANSWER, REPLY,
                             DATA,  CHECKSUM, DISCARD,  TIMEOUT, GIVEUP, RATE};

}  // namespace

std::string format_event(uint64_t ms, const char *kind, const std::string &fields,
                         const uint8_t *bytes, size_t count) {
    char head[48];
    std::snprintf(head, sizeof head, "%6" PRIu64 " %s", ms, kind);
    std::string line = head;
    size_t width = std::strlen(kind);
    // Pads the kind to eight characters so that fields line up: SENT gets four blanks. A line with
    // nothing after the kind gets no trailing blanks.
    if ((!fields.empty() || count) && width < 8) line.append(8 - width, ' ');
    if (!fields.empty()) line += " " + fields;
    if (count) line += " | " + protocol::hex_text(bytes, count);
    line += '\n';
    return line;
}

bool known_kind(const std::string &kind) {
    for (const char *k : kinds) {
        if (kind == k) return true;
    }
    return false;
}

bool parse_event(const std::string &line, Event &event, std::string &error) {
    event = Event{};
    size_t i = line.find_first_not_of(" \t");
    // The event was just cleared, so success with an empty kind tells the caller there is nothing
    // to replay.
    if (i == std::string::npos || line[i] == '#') return true;
    size_t end = line.find_first_not_of("0123456789", i);
    // Digits must be followed by a blank: "12x" and a bare "12" both fail here.
    if (end == i || end == std::string::npos || (line[end] != ' ' && line[end] != '\t')) {
        error = "no time stamp";
        return false;
    }
    event.ms = std::strtoull(line.substr(i, end - i).c_str(), nullptr, 10);
    i = line.find_first_not_of(" \t", end);
    if (i == std::string::npos) {
        error = "no event after the time stamp";
        return false;
    }
    end = line.find_first_of(" \t", i);
    event.kind = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!known_kind(event.kind)) {
        error = "unknown event " + event.kind;
        return false;
    }
    // Keeps the blank after the kind, so " | " is found even without fields, as in "5 SENT | 55".
    std::string rest = end == std::string::npos ? "" : line.substr(end);
    size_t bar = rest.rfind(" | ");
    std::string hex;
    if (bar != std::string::npos) {
        hex = rest.substr(bar + 3);
        rest.resize(bar);
    }
    size_t a = rest.find_first_not_of(" \t"), b = rest.find_last_not_of(" \t");
    event.fields = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
    // Without a bar hex is empty, which parses as no bytes.
    if (!protocol::parse_hex_text(hex, event.bytes)) {
        error = "bad bytes after '|'";
        return false;
    }
    // This also refuses DATA with bytes whose fields do not begin with a direction.
    if (!event.bytes.empty() && direction_of(event) == Direction::NONE) {
        error = event.kind + " carries no bytes";
        return false;
    }
    return true;
}

Direction direction_of(const Event &event) {
    const std::string &k = event.kind;
    if (k == FRAME || k == RESEND || k == RECOVERY || k == SENT) return Direction::HOST;
    if (k == ANSWER || k == REPLY || k == CHECKSUM || k == DISCARD) return Direction::TARGET;
    if (k == DATA) {
        // rfind from position 0 is a prefix test, so "to-target" later in the fields does not
        // count.
        if (event.fields.rfind("to-target", 0) == 0) return Direction::HOST;
        if (event.fields.rfind("from-target", 0) == 0) return Direction::TARGET;
    }
    return Direction::NONE;
}

}  // namespace trace
