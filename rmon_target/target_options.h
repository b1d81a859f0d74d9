// rmon-target's command line: what it serves, on which line, with which faults, and the text
// --help prints.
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
