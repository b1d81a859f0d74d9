// The line trace as text: one event per line, "MS KIND FIELDS | BYTES". MS counts
// milliseconds since the trace began; KIND says what happened; FIELDS are words and
// name=value pairs; BYTES, after " | ", are the bytes that crossed the line in that event, in
// hex, all in the one direction the kind (for DATA, its first field) gives. Lines that begin
// with "#" are comments. The recorder writes this and the replay reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trace {

// The first line of every trace.
constexpr const char *HEADER = "# rmon line trace, format 1: ms kind fields | bytes";

// Event kinds.
constexpr const char *FRAME = "FRAME";        // host: a request frame, sent for the first time
constexpr const char *RESEND = "RESEND";      // host: the same frame again after a failed answer
constexpr const char *RECOVERY = "RECOVERY";  // host: the SYNC frame of a failed exchange
constexpr const char *SENT = "SENT";          // host: bytes that form no frame
constexpr const char *ANSWER = "ANSWER";      // target: the answer byte to a frame
constexpr const char *REPLY = "REPLY";        // target: reply of INB/INW, completion of CALL
constexpr const char *DATA = "DATA";          // either: a data phase (to-target, from-target)
constexpr const char *CHECKSUM = "CHECKSUM";  // target: the checksum closing a data phase
constexpr const char *DISCARD = "DISCARD";    // target: a stale byte the host threw away
constexpr const char *TIMEOUT = "TIMEOUT";    // a wait for a byte ran out
constexpr const char *GIVEUP = "GIVEUP";      // a keystroke made the host give up
constexpr const char *RATE = "RATE";          // the host's UART now runs at this divisor
constexpr const char *BREAK_IN = "BREAK-IN";  // host: a byte that stops a RUN's program
constexpr const char *STOP = "STOP";          // target: RUN's or STEP's stop block

// Who sent the bytes of an event.
enum class Direction { NONE, HOST, TARGET };

struct Event {
    uint64_t ms = 0;
    std::string kind;  // empty for a comment or a blank line
    std::string fields;
    std::vector<uint8_t> bytes;
};

// One trace line, with its line end.
std::string format_event(uint64_t ms, const char *kind, const std::string &fields,
                         const uint8_t *bytes = nullptr, size_t count = 0);

// Reads one line (without its line end); false with a reason in error when it is not an event,
// a comment or blank, or the event lacks what its kind needs: the bytes after " | " (one whole
// frame for FRAME, RESEND and RECOVERY; as many as DATA's count, block= (a packed block's
// bytes) or got= says; none where the kind carries none), DATA's direction and count, RATE's
// divisor, what a TIMEOUT waited for.
bool parse_event(const std::string &line, Event &event, std::string &error);

// Who sent the event's bytes; NONE for an unknown kind or one that carries no bytes.
Direction direction_of(const Event &event);

// True for a kind this format defines.
bool known_kind(const std::string &kind);

}  // namespace trace
