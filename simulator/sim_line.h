// The host UART's line connected to a SimTarget in virtual time: one tick per read of the
// host's line-status register, one tick = 1 us (stretched at low rates so that a
// data byte's wait covers four character times). Carries bytes both ways with optional pacing
// at the character time of the current rate, garbles bytes when the two ends' rates differ,
// and injects the configured line faults.
#pragma once

#include <cstdint>

#include "line/line.h"
#include "simulator/channel.h"
#include "simulator/faults.h"
#include "simulator/sim_target.h"

struct SimLineOptions {
    bool pace = false;  // bytes move no sooner than one character time apart
    LineFaults faults;  // line faults both ways; nak goes to the target
    uint64_t seed = 1;  // seeds every fault generator
};

class SimLine : public Line {
  public:
    // Connects to target and hands it the monitor-level faults (nak) of options.
    SimLine(SimTarget &target, const SimLineOptions &options);

    // Advances virtual time by one status read (1 us, longer below 1200 baud), runs a program
    // that RUN started for that time (RUN_INSTRUCTIONS_PER_US), and moves every byte that is
    // due.
    void tick(bool rx_full) override;

    // True with the next byte for the host when one is due and the host's receiver is
    // empty (the line holds bytes rather than overrunning); errors carries framing (rate
    // mismatch) and injected status bits.
    bool receive(uint8_t &byte, uint8_t &errors) override;

    // False while the previous byte is still being shifted out (only when pacing).
    bool can_send() override;

    // Status reads until the next byte in flight either way is due, or a running program's
    // next slice (RUN_SLICE_US): nothing can change before, unless the host writes
    // (UINT64_MAX when nothing is in flight and no program runs; one waiting in HLT waits
    // for the host's byte).
    uint64_t take_quiet_ticks() override;

    // Without pacing or line faults, and at the target's rate and format: the target's
    // answers as they wait in its output.
    size_t take_run(const uint8_t *&bytes) override;

    // Time moves on by reads ticks; the target's taken bytes leave its output.
    void passed(uint64_t reads, size_t taken) override;

    // The host transmits one byte toward the target.
    void send(uint8_t byte) override;

    // The host's rate or format changed.
    void set_format(uint16_t divisor, uint8_t lcr) override;

    // Ticks elapsed since the line was made.
    uint64_t now() const { return now_; }

  private:
    bool host_format_matches(uint16_t other_divisor) const;
    bool garbled(const simtarget::LineByte &in) const;
    void pump();
    void forward();

    SimTarget &target_;
    bool pace_;
    simtarget::Channel to_target_;
    simtarget::Channel to_host_;
    uint64_t now_ = 0;
    bool rx_full_ = false;
    uint16_t host_divisor_ = START_DIVISOR;
    uint8_t host_lcr_ = LINE_8N1;
    bool sent_ = false;
    uint64_t last_send_ = 0;
    uint64_t last_in_ = 0;    // when the target last took a byte in
    uint64_t run_clock_ = 0;  // line time a running program has been given up to
    bool direct_;             // unpaced without line faults: the target's answers go straight over
    uint64_t tick_ = 1;       // ticks one status read stands for at the host's rate
};
