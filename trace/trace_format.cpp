// Writing and reading trace lines.
#include "trace/trace_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"

namespace trace {

namespace {

const char *const kinds[] = {FRAME,    RESEND,  RECOVERY, SENT,   ANSWER, REPLY,    DATA,
                             CHECKSUM, DISCARD, TIMEOUT,  GIVEUP, RATE,   BREAK_IN, STOP};

// How many bytes an event of each kind carries: the frame kinds one whole frame, DATA as many
// as its count, a packed block's block= or, cut short, its got= says. The kinds not listed carry
// none.
const struct {
    const char *kind;
    size_t least, most;
    bool frame;
} byte_counts[] = {
    {FRAME, 1, SIZE_MAX, true}, {RESEND, 1, SIZE_MAX, true}, {RECOVERY, 1, SIZE_MAX, true},
    {SENT, 1, SIZE_MAX, false}, {ANSWER, 1, 1, false},       {REPLY, 1, 2, false},
    {DATA, 0, SIZE_MAX, false}, {CHECKSUM, 0, 2, false},     {DISCARD, 1, 1, false},
    {BREAK_IN, 1, 1, false},    {STOP, 1, STOP_BYTES, false}};

std::string bytes_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The value of a field "name=" of four hex digits, as the recorder writes counts and divisors;
// -1 when the fields have none.
long hex_field(const std::string &fields, const std::string &name) {
    size_t at = 0;
    while ((at = fields.find(name, at)) != std::string::npos && at > 0 && fields[at - 1] != ' ') {
        at += name.size();
    }
    if (at == std::string::npos) return -1;
    std::string digits = fields.substr(at + name.size(), 5);
    if (digits.size() < 4 || (digits.size() == 5 && digits[4] != ' ')) return -1;
    digits.resize(4);
    if (digits.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return -1;
    return std::strtol(digits.c_str(), nullptr, 16);
}

// True when the bytes are one frame from its 55 AA to its checksum, and nothing else.
bool one_frame(const std::vector<uint8_t> &bytes) {
    protocol::FrameParser parser;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (parser.feed(bytes[i]) == protocol::FrameParser::FRAME) {
            return i + 1 == bytes.size() && parser.raw().size() == bytes.size();
        }
    }
    return false;
}

// What a DATA event lacks, "" when nothing: its direction, its count, and as many bytes as
// it says it has.
std::string data_lacks(const Event &e) {
    if (direction_of(e) == Direction::NONE) return "DATA neither to-target nor from-target";
    long count = hex_field(e.fields, "count=");
    if (count < 0) return "DATA without count=";
    std::string said = "count=";
    for (const char *name : {"block=", "got="}) {
        long n = hex_field(e.fields, name);
        if (n < 0) continue;
        count = n;
        said = name;
    }
    if (e.bytes.size() == static_cast<size_t>(count)) return "";
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04lX", count);
    return "DATA with " + bytes_text(e.bytes.size()) + " for " + said + digits;
}

// What the event's kind needs and the event lacks, "" when nothing: its bytes, and the fields
// that say what they are (DATA's direction and count, RATE's divisor, what a TIMEOUT waited
// for).
std::string lacks(const Event &e) {
    const std::string &k = e.kind;
    size_t n = e.bytes.size();
    if (k == DATA) return data_lacks(e);
    if (k == RATE && hex_field(e.fields, "divisor=") < 0) return "RATE without divisor=";
    if (k == TIMEOUT && e.fields.empty()) return "TIMEOUT without the wait that ran out";
    for (const auto &c : byte_counts) {
        if (k != c.kind) continue;
        if (n < c.least) return k + " without bytes";
        if (n > c.most)
            return k + " with " + bytes_text(n) + ", more than " + std::to_string(c.most);
        if (c.frame && !one_frame(e.bytes)) return k + " with bytes that are not one whole frame";
        return "";
    }
    if (n) return k + " carries no bytes";
    return "";
}

}  // namespace

std::string format_event(uint64_t ms, const char *kind, const std::string &fields,
                         const uint8_t *bytes, size_t count) {
    char head[48];
    std::snprintf(head, sizeof head, "%6" PRIu64 " %s", ms, kind);
    std::string line = head;
    size_t width = std::strlen(kind);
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
    if (i == std::string::npos || line[i] == '#') return true;
    size_t end = line.find_first_not_of("0123456789", i);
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
    std::string rest = end == std::string::npos ? "" : line.substr(end);
    size_t bar = rest.rfind(" | ");
    std::string hex;
    if (bar != std::string::npos) {
        hex = rest.substr(bar + 3);
        rest.resize(bar);
    }
    size_t a = rest.find_first_not_of(" \t"), b = rest.find_last_not_of(" \t");
    event.fields = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
    if (!protocol::parse_hex_text(hex, event.bytes)) {
        error = "bad bytes after '|'";
        return false;
    }
    error = lacks(event);
    return error.empty();
}

Direction direction_of(const Event &event) {
    const std::string &k = event.kind;
    if (k == FRAME || k == RESEND || k == RECOVERY || k == SENT || k == BREAK_IN)
        return Direction::HOST;
    if (k == ANSWER || k == REPLY || k == CHECKSUM || k == DISCARD || k == STOP)
        return Direction::TARGET;
    if (k == DATA) {
        if (event.fields.rfind("to-target", 0) == 0) return Direction::HOST;
        if (event.fields.rfind("from-target", 0) == 0) return Direction::TARGET;
    }
    return Direction::NONE;
}

}  // namespace trace
