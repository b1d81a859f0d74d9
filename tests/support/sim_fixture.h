// A fixture that puts the simulated target behind the host's UART: a SimLine with a
// SimTarget, the target's request log, a keyboard that gets a key waiting once the target has
// handled a given number of requests, and the captured console. The target's own headers
// stay out of the tests that use it (their names would clash with the host's).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard.h"

class SimTarget;
class SimLine;

// A key that is waiting once the log holds at least `after` lines (never consumed). Unless a
// test sets one, a key comes anyway once the line has seen give_up status reads, far beyond
// any test's exchanges, and fails the test: a host that a test's own line wrapper keeps
// waiting (answers held back or refused for good) ends its command instead of hanging.
class RequestKeyboard : public Keyboard {
  public:
    static constexpr size_t NEVER = ~size_t{0};
    static constexpr uint64_t GIVE_UP = 100'000'000;  // the longest test needs about 3 million
    size_t after = NEVER;
    uint64_t give_up = GIVE_UP;
    const std::vector<std::string> *log = nullptr;
    const SimLine *line = nullptr;  // its ticks are the clock of the give-up
    bool waiting() override;
    bool take() override;  // no key from now on

  private:
    bool gave_up_ = false;
};

class SimFixture : public ::testing::Test {
  protected:
    SimFixture();
    ~SimFixture() override;
    void SetUp() override;
    void TearDown() override;

    // Runs the console on the given input; returns what it printed.
    std::string run_console(const std::string &input);
    int exit_status = -1;  // the exit status of the last run_console

    // Puts a line with these faults (--faults' form) and seed between host and target.
    void use_faults(const char *faults, uint64_t seed);

    // A key waiting once the target has handled n requests (0: from the start).
    void key_after_requests(size_t n) { keyboard.after = n; }

    // The target's main memory (1 MiB, linear) and card memory (512 KiB).
    uint8_t *main_memory();
    uint8_t *card_memory();

    // What an IN from the target's byte port would read now.
    uint8_t target_port(uint16_t port);

    std::unique_ptr<SimTarget> target;
    std::unique_ptr<SimLine> line;
    RequestKeyboard keyboard;
    std::vector<std::string> requests;  // one line per request the target handled
    std::string printed;                // text that target code printed
};

// The path of the assembled example program (examples/hello.bin in the build tree), found by
// walking up from the test executable; empty when it is not there.
std::string example_program_path();
