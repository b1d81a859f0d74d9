// The simulated target behind rmon-target's port: the monitor core on a real-time line, with
// the line's pacing and faults in each direction, --strict-speed's garbling, the host's bytes
// held back while too much of the answers is owed, the text target code prints, and a
// program that RUN started, run in slices between the line's bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rmon_target/responder.h"
#include "rmon_target/target_options.h"
#include "rmon_target/target_port.h"
#include "simulator/channel.h"
#include "simulator/sim_target.h"

class TargetResponder : public Responder {
  public:
    // Serves target on port as options ask (pacing, faults and their seed, strict speed);
    // what target code prints goes to standard output.
    TargetResponder(SimTarget &target, const TargetPort &port, const TargetOptions &options);

    void advance(uint64_t now_us, std::vector<uint8_t> &owed) override;
    uint64_t next_due(size_t owed) const override;
    bool wants_input(size_t owed) override;
    void host_bytes(const uint8_t *bytes, size_t count, uint64_t at_us) override;
    uint16_t take_rate_switch() override;
    bool reads_after_hang_up() const override { return false; }
    bool host_gone(std::vector<uint8_t> &owed) override;
    bool finished() const override { return false; }
    bool awaits_host() const override;

  private:
    bool room_for_answers(size_t owed) const;
    uint64_t quiet_since(uint64_t at, uint64_t previous) const;
    void take_in(uint8_t value, uint16_t sender, uint64_t quiet);
    void to_wire(uint8_t value, uint16_t sender, std::vector<uint8_t> &owed) const;
    void take_held(std::vector<uint8_t> &owed);
    void output_to_wire(std::vector<uint8_t> &owed);
    void move_to_target(uint64_t now, std::vector<uint8_t> &owed);
    void move_to_host(uint64_t now, std::vector<uint8_t> &owed);
    void run_program(uint64_t now, std::vector<uint8_t> &owed);
    void print_text();

    SimTarget &target_;
    const TargetPort &port_;
    bool strict_;  // garble bytes while the host's pty speed differs from the target's
    // Without pacing or faults the line is a plain queue: bytes go straight between the port
    // and the monitor, with no per-byte bookkeeping.
    bool direct_;
    simtarget::Channel to_target_, to_host_;
    std::string printed_;
    std::deque<uint8_t> held_in_;  // one read's bytes, the first after held_quiet_ of silence
    uint16_t held_sender_;
    uint64_t held_quiet_ = 0, last_read_ = 0;
    uint64_t last_slot_ = 0;  // when the target took in its previous paced or faulted byte
    // Silence on the line counts only while the host's bytes are being taken in: bytes held
    // back in the pty were sent during a pause of this program, not of the host.
    bool taking_ = true;
    uint64_t taking_since_ = 0;
    uint16_t line_divisor_;  // the rate the line was last set to
};
