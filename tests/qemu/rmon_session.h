// One run of the rmon program on a serial device: command lines in, console text out, every
// wait bounded and the process killed if it overstays.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct RmonRun {
    bool started = false;   // the program could be run
    bool finished = false;  // it ended by itself within the time limit
    int status = -1;        // its exit status when it finished
    std::string output;     // everything it wrote to standard output
    std::string errors;     // and to standard error
};

// Runs `rmon --line device --timeout N` and options in a new session (no controlling
// terminal, so no keyboard), feeding the lines, each with a line end, on standard input; kills
// it after limit.
RmonRun run_rmon(const std::string &rmon, const std::string &device,
                 const std::vector<std::string> &lines, const std::string &workdir,
                 std::chrono::seconds limit, const std::vector<std::string> &options = {});
