// A recorded session behind rmon-target's port: the Replay's answers in real time, its holds
// where the host waited in vain, the silence that ends a differing frame, and the end of the
// session when the host closes the line.
#pragma once

#include <cstdint>
#include <vector>

#include "rmon_target/responder.h"
#include "trace/replay.h"

class ReplayResponder : public Responder {
  public:
    explicit ReplayResponder(Replay &replay) : replay_(replay) {}

    void advance(uint64_t now_us, std::vector<uint8_t> &owed) override;
    uint64_t next_due(size_t owed) const override;
    bool wants_input(size_t) override { return true; }
    void host_bytes(const uint8_t *bytes, size_t count, uint64_t at_us) override;
    uint16_t take_rate_switch() override { return replay_.take_rate_switch(); }
    bool reads_after_hang_up() const override { return true; }
    bool host_gone(std::vector<uint8_t> &owed) override;
    bool finished() const override { return replay_.failed(); }

  private:
    Replay &replay_;
    bool connected_ = false;   // the host has sent something
    uint64_t last_byte_ = 0;   // when it did last
    uint64_t hold_until_ = 0;  // the end of the hold under way; 0: none
};
