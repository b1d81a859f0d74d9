// rmon's command line: which line stands behind the UART model, and the options of an
// unattended run. The command language itself takes no options.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/sim_line.h"

struct Options {
    enum Mode { SERIAL, SIM, LIST, HELP, VERSION };
    Mode mode = SERIAL;
    std::string device = "/dev/ttyS0";  // the first serial port, at I/O base 0x3F8
    SimLineOptions sim;
    double timeout = 0;       // seconds a command may wait for an answer; 0: no limit
    std::string trace_file;   // write a decoded trace of the line here; empty: none
    bool stats = false;       // print the link-health figures at exit
    bool verify = false;      // read written blocks back, read saved blocks until two agree
    bool extensions = false;  // ask the monitor for its extensions and use them
    uint16_t divisor = 0;     // --rate: the UART divisor the line starts at; 0: the link's own
    std::string gdb;          // --gdb: serve GDB on this TCP port, or on stdin/stdout for "-"
};

// The text --help prints.
const char *usage_text();

// True and out filled when the arguments make sense; false with a one-line message in error.
bool parse_options(int argc, const char *const *argv, Options &out, std::string &error);
