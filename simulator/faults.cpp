// Fault option parsing and the per-byte fault generator.
#include "simulator/faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wire/wire.h"

namespace {

// Parses a whole token as a double; false when anything is left over.
bool parse_number(const std::string &text, double &value) {
    // strtod converts nothing in an empty text and leaves end at its start, which is also its end,
    // so without this line the last test would pass and yield 0.
    if (text.empty()) return false;
    // strtod sets errno when a value is out of range but does not clear it on success, so a
    // leftover error would refuse a good number.
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace

bool parse_faults(const char *text, LineFaults &out, std::string &error) {
    // Settings gather in a local copy, so an error halfway through the text leaves out untouched.
    // A name given twice keeps its last value.
    LineFaults wanted;
    std::string all = text ? text : "";
    size_t pos = 0;
    while (pos < all.size()) {
        size_t comma = all.find(',', pos);
        // The last item runs to the end of the text; pos then lands one past it, which ends the
        // loop.
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "fault '" + item + "' needs a value (name=value)";
            return false;
        }
        std::string name = item.substr(0, eq);
        std::string value_text = item.substr(eq + 1);
        double value = 0;
        if (!parse_number(value_text, value)) {
            error = "bad number '" + value_text + "' for fault '" + name + "'";
            return false;
        }
        if (name == "stallms") {
            // The range is tested before the cast, so 1e12 is refused without being converted. 2.5
            // is in range but casts to 2, which is unequal, so it is refused too.
            if (value < 0 || value > 60000 || value != static_cast<uint32_t>(value)) {
                error = "stallms must be a whole number of milliseconds from 0 to 60000";
                return false;
            }
            wanted.stall_ms = static_cast<uint32_t>(value);
            continue;
        }
        double *field = name == "drop"     ? &wanted.drop
                        : name == "flip"   ? &wanted.flip
                        : name == "insert" ? &wanted.insert
                        : name == "stall"  ? &wanted.stall
                        : name == "nak"    ? &wanted.nak
                        : name == "status" ? &wanted.status
                                           : nullptr;
        if (!field) {
            error = "unknown fault '" + name +
                    "' (known: drop, flip, insert, stall, stallms, nak, status)";
            return false;
        }
        // The negated form also refuses NaN, which strtod accepts and which fails both
        // comparisons.
        if (!(value >= 0 && value <= 1)) {
            error = "probability for fault '" + name + "' must lie between 0 and 1";
            return false;
        }
        *field = value;
    }
    out = wanted;
    return true;
}

namespace simtarget {

ByteFaults::ByteFaults(const LineFaults &wanted, uint64_t seed, bool with_status)
    : spec_(wanted), rng_(seed), with_status_(with_status) {}

FaultedByte ByteFaults::apply(uint8_t byte) {
    FaultedByte result;
    result.bytes[0] = byte;
    // Every draw happens for every byte so one fault's outcome never shifts another's.
    bool drop = rng_.chance(spec_.drop);
    bool flip = rng_.chance(spec_.flip);
    // The low three bits pick bit 0 to 7: with 3, the byte 0x41 becomes 0x49.
    uint64_t flip_bit = rng_.next() & 7;
    bool insert = rng_.chance(spec_.insert);
    uint8_t extra = static_cast<uint8_t>(rng_.next());
    bool stall = rng_.chance(spec_.stall);
    bool status = rng_.chance(spec_.status);
    uint64_t status_kind = rng_.next() % 3;
    if (flip) result.bytes[0] ^= static_cast<uint8_t>(1u << flip_bit);
    if (stall) result.stall_ms = spec_.stall_ms;
    if (with_status_ && status) {
        static const uint8_t kinds[3] = {LSR_OVERRUN, LSR_PARITY, LSR_FRAMING};
        result.errors = kinds[status_kind];
    }
    // A drop wins over an insert, so no extra byte goes out either. A stall or error bit set above
    // stays in the result even though count is 0.
    if (drop) {
        result.count = 0;
    } else if (insert) {
        // The extra byte goes out as drawn, since a flip touches bytes[0] alone.
        result.count = 2;
        result.bytes[1] = extra;
    }
    return result;
}

}  // namespace simtarget
