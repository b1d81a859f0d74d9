// The replay of a recorded session, served in real time.
#include "rmon_target/replay_responder.h"

#include <algorithm>

namespace {
constexpr uint64_t QUIET_US = 200000;  // silence that ends a differing frame
}  // namespace

void ReplayResponder::advance(uint64_t now_us, std::vector<uint8_t> &owed) {
    if (replay_.holding()) {
        if (!hold_until_) hold_until_ = now_us + uint64_t{replay_.hold_ms()} * 1000;
        if (now_us >= hold_until_) {
            hold_until_ = 0;
            replay_.release();
        }
    }
    if (replay_.collecting() && now_us - last_byte_ >= QUIET_US) replay_.host_quiet();
    std::vector<uint8_t> out = replay_.take_output();
    owed.insert(owed.end(), out.begin(), out.end());
}

uint64_t ReplayResponder::next_due(size_t) const {
    uint64_t due = UINT64_MAX;
    if (hold_until_) due = std::min(due, hold_until_);
    if (replay_.collecting()) due = std::min(due, last_byte_ + QUIET_US);
    return due;
}

void ReplayResponder::host_bytes(const uint8_t *bytes, size_t count, uint64_t at_us) {
    for (size_t i = 0; i < count; ++i) replay_.host_byte(bytes[i]);
    if (count == 0) return;
    connected_ = true;
    last_byte_ = at_us;
}

// Before anybody had the line, a hang-up only means that nobody has opened it yet.
bool ReplayResponder::host_gone(std::vector<uint8_t> &) {
    if (!connected_) return false;
    replay_.host_gone();
    return true;
}
