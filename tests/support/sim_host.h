// The console wired to an in-process simulated target, for the fuzz targets and the
// reliability tests: a SimTarget behind a SimLine (faults optional), a counter of what the
// host sends, an unattended key that becomes waiting after a budget of status reads, and the
// console run on a given input with its output captured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "line/line.h"
#include "platform/keyboard.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"

// Forwards everything to an inner line and counts the bytes the host sends.
class CountingLine : public Line {
  public:
    explicit CountingLine(Line &inner) : inner_(inner) {}
    void tick(bool rx_full) override {
        ticks++;
        inner_.tick(rx_full);
    }
    bool receive(uint8_t &byte, uint8_t &errors) override { return inner_.receive(byte, errors); }
    bool can_send() override { return inner_.can_send(); }
    uint64_t take_quiet_ticks() override { return inner_.take_quiet_ticks(); }
    size_t take_run(const uint8_t *&bytes) override { return inner_.take_run(bytes); }
    void passed(uint64_t reads, size_t taken) override {
        ticks += reads;
        inner_.passed(reads, taken);
    }
    void send(uint8_t byte) override {
        sent++;
        inner_.send(byte);
    }
    void set_format(uint16_t divisor, uint8_t lcr) override { inner_.set_format(divisor, lcr); }
    void set_modem(uint8_t mcr) override { inner_.set_modem(mcr); }

    uint64_t sent = 0;   // bytes the host has sent
    uint64_t ticks = 0;  // line-status reads so far

  private:
    Line &inner_;
};

// A key that is waiting once the line has seen limit status reads (never consumed): the
// unattended stand-in for an operator who gives up.
class BudgetKeyboard : public Keyboard {
  public:
    const uint64_t *clock = nullptr;
    uint64_t limit = ~uint64_t{0};
    bool waiting() override { return clock && *clock >= limit; }
};

class SimHost {
  public:
    // Builds the target (or restarts the one given, which outlives the host) and its line and
    // attaches them to the platform's UART; the link settings and the remembered segment go
    // back to their start values.
    explicit SimHost(const SimLineOptions &options = {}, SimTarget *reused = nullptr);
    ~SimHost();
    SimHost(const SimHost &) = delete;
    SimHost &operator=(const SimHost &) = delete;

    // Runs the console on input until Q or its end; the result is everything it printed.
    std::string run(const std::string &input);

    // From now on, a key is waiting after budget more status reads.
    void give_up_after(uint64_t budget) { keyboard.limit = counter.ticks + budget; }

  private:
    std::unique_ptr<SimTarget> own_;

  public:
    SimTarget &target;
    SimLine line;
    CountingLine counter;
    BudgetKeyboard keyboard;
};
