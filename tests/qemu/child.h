// Child processes for the end-to-end tests: started so that they die with the test process,
// whichever way it ends (a test runner's time-out included).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildIo {
    std::string stdin_path = "/dev/null";  // opened read-only as standard input
    int stdout_fd = -1;                    // -1: /dev/null
    int stderr_fd = -1;                    // -1: /dev/null
    std::string workdir;                   // empty: the test's own
    bool new_session = false;              // no controlling terminal
};

// Starts args[0] (looked up in PATH) with the given I/O. Returns its pid, or -1 with error
// set when it could not be run.
pid_t start_child(const std::vector<std::string> &args, const ChildIo &io, std::string &error);
