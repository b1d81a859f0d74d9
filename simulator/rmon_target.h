// The rmon-target program: options, memory images, and the loop that serves the simulated
// monitor on a pseudo-terminal or a serial device in real time.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/faults.h"

struct TargetOptions {
    std::string line;           // serial device to serve on; empty: make a pseudo-terminal
    std::string main_file;      // image loaded into main memory at start
    std::string card_file;      // image loaded into card memory at start
    std::string save_main;      // main memory written here at exit
    std::string save_card;      // card memory written here at exit
    std::string log_file;       // one line per request
    std::string replay_file;    // answer as this line trace recorded; report the first difference
    bool pace = false;          // real-time pacing at the current rate
    bool strict_speed = false;  // garble bytes when the pty's speed differs from the target's
    LineFaults faults;
    uint64_t seed = 1;
    bool help = false;
};

// The text --help prints.
const char *target_usage();

// Parses the command line; false with a one-line message in error for a bad option.
bool parse_target_options(int argc, char **argv, TargetOptions &out, std::string &error);

// Runs the program with parsed options until SIGINT or SIGTERM; the result is the exit
// status (0 after a clean stop, 2 when a file or the line could not be opened, 1 when an
// image could not be saved). With a replay it runs until the host closes the line: 0 when
// the session matched the recording, 1 at the first difference (reported on stderr).
int run_rmon_target(const TargetOptions &options);
