// Bytes in flight on one direction of the simulated line.
#include "simulator/channel.h"

#include <algorithm>

namespace simtarget {

uint64_t char_ticks(uint16_t divisor) {
    return (char_time_ns(divisor, LINE_8N1) + 999) / 1000;
}

uint8_t garble(uint8_t byte, uint16_t tx_divisor, uint16_t rx_divisor) {
    uint64_t tx = tx_divisor ? tx_divisor : 65536;
    uint64_t rx = rx_divisor ? rx_divisor : 65536;
    // Level of the sender's line at time t (units of 1/115200 s): start bit, data bits LSB
    // first, stop bit, then idle (mark).
    auto level = [&](uint64_t t2) {  // t2 is twice the time, to sample at half bit times
        uint64_t bit = t2 / (2 * tx);
        if (bit == 0) return 0;
        if (bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1;
    };
    uint8_t value = 0;
    for (int j = 0; j < 8; ++j) {
        if (level((2 * j + 3) * rx)) value |= static_cast<uint8_t>(1u << j);
    }
    if (value == byte) value ^= 0x80;
    return value;
}

Channel::Channel(const LineFaults &faults, uint64_t seed, bool pace, bool with_status)
    : faults_(faults, seed, with_status), use_faults_(faults.any_line()), pace_(pace) {}

void Channel::push(uint8_t byte, uint16_t sender_divisor, uint64_t now) {
    FaultedByte fate;
    fate.bytes[0] = byte;
    if (use_faults_) fate = faults_.apply(byte);
    uint64_t earliest = now + uint64_t{fate.stall_ms} * 1000;
    if (pace_) earliest += char_ticks(sender_divisor);
    for (int i = 0; i < fate.count; ++i) {
        LineByte out;
        out.value = fate.bytes[i];
        out.errors = i == 0 ? fate.errors : 0;
        out.divisor = sender_divisor;
        queue_.push_back({out, earliest});
    }
}

// When the byte may leave, in nanoseconds: a paced byte one character time after the one
// before it, the character time rounded up so that the line is never faster than its rate.
uint64_t Channel::slot_ns(const Entry &entry) const {
    uint64_t at = entry.earliest * 1000;
    if (pace_ && moved_)
        at = std::max(at, last_move_ns_ + char_time_ns(entry.byte.divisor, LINE_8N1) + 1);
    return at;
}

// The slot in whole ticks, rounded up: a byte never leaves before its slot.
uint64_t Channel::due(const Entry &entry) const {
    return (slot_ns(entry) + 999) / 1000;
}

bool Channel::ready(uint64_t now) const {
    return !queue_.empty() && now >= due(queue_.front());
}

std::optional<uint64_t> Channel::next_due() const {
    if (queue_.empty()) return std::nullopt;
    return due(queue_.front());
}

LineByte Channel::pop(uint64_t now) {
    return take(now * 1000);
}

LineByte Channel::take(uint64_t at_ns) {
    LineByte out = queue_.front().byte;
    queue_.pop_front();
    moved_ = true;
    last_move_ns_ = at_ns;
    return out;
}

}  // namespace simtarget
