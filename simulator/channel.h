// One direction of a simulated serial line: a queue of bytes in flight, with the faults of
// that direction applied as bytes enter and the timing rules that decide when each may move.
// Time is counted in microsecond ticks; the caller supplies the clock (virtual or real).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "simulator/faults.h"
#include "wire/wire.h"

namespace simtarget {

// Ticks one character (start bit, 8 data bits, stop bit) takes at 115200 / divisor baud.
uint64_t char_ticks(uint16_t divisor);

// The byte a receiver set to rx_divisor reads when tx_divisor sent byte: the sender's bit
// pattern sampled at the receiver's bit times. Never equal to byte itself when the rates
// differ, so a byte sent at the wrong rate is always recognisably garbled.
uint8_t garble(uint8_t byte, uint16_t tx_divisor, uint16_t rx_divisor);

// A byte leaving the line: its value, line-status error bits and the sender's divisor.
struct LineByte {
    uint8_t value = 0;
    uint8_t errors = 0;
    uint16_t divisor = START_DIVISOR;
};

class Channel {
  public:
    // pace: keep bytes one character time apart; with_status: status faults may apply.
    Channel(const LineFaults &faults, uint64_t seed, bool pace, bool with_status);

    // Puts a byte on the line at time now, sent at sender_divisor; faults apply here.
    void push(uint8_t byte, uint16_t sender_divisor, uint64_t now);

    // True when the front byte may leave the line at time now.
    bool ready(uint64_t now) const;

    // Time at which the front byte may leave; empty when nothing is in flight.
    std::optional<uint64_t> next_due() const;

    // Takes the front byte off the line; call only when ready(now).
    LineByte pop(uint64_t now);

    // Takes the front byte off the line at its slot, however late the caller is: the next
    // byte's slot is then one character time after that, to the nanosecond, not after the
    // caller's clock, so that a run of bytes keeps the exact rate although the ticks are
    // whole microseconds. For real-time callers, whose wake-ups come late; call only when
    // ready(now).
    LineByte pop_due() { return take(slot_ns(queue_.front())); }

    // True when no byte is in flight.
    bool empty() const { return queue_.empty(); }

    // Bytes in flight.
    size_t size() const { return queue_.size(); }

    // Drops every byte in flight (the far end went away).
    void clear() { queue_.clear(); }

  private:
    struct Entry {
        LineByte byte;
        uint64_t earliest;
    };
    uint64_t slot_ns(const Entry &entry) const;
    uint64_t due(const Entry &entry) const;
    LineByte take(uint64_t at_ns);

    ByteFaults faults_;
    bool use_faults_;
    bool pace_;
    std::deque<Entry> queue_;
    bool moved_ = false;
    uint64_t last_move_ns_ = 0;  // when the last byte left, in nanoseconds
};

}  // namespace simtarget
