// rmon's command line: which line stands behind the UART model, and the options of an
// unattended run. The command language itself takes no options. Some options are also the
// settings of the configuration file (app/config.h): one table holds both.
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
    std::string log_file;     // --log: append the session to this file; empty: none
    std::string target;       // -t, --target: the configuration file's section to use too
    bool no_config = false;   // --no-config: the configuration file is not read
};

// The text --help prints.
const char *usage_text();

// True and out filled when the arguments make sense, set over start (the defaults, or what
// the configuration file set); false with a one-line message in error.
bool parse_options(int argc, const char *const *argv, Options &out, std::string &error,
                   const Options &start = Options());

// Applies the configuration file's setting name (an option's name without its dashes: line,
// rate, timeout, verify, extensions, log) with its value; a switch takes yes or no. True when
// it does; false with a one-line message in error.
bool apply_setting(const std::string &name, const std::string &value, Options &options,
                   std::string &error);
