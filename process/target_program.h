// rmon-target as a child on the pseudo-terminal it makes: started, its path line read, what
// it prints afterwards collected, stopped with a signal (it saves its memory images then) and
// killed when it will not stop. Shared by the soak and the tests.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "process/child.h"

class TargetProgram {
  public:
    // Starts program with args; path is the first line it prints, empty when none came within
    // path_ms. Standard error goes to err_path, or (when empty) to a pipe that finish reads.
    // With new_session it runs in a session of its own.
    TargetProgram(const std::string &program, const std::vector<std::string> &args,
                  int path_ms = 5000, const std::string &err_path = "", bool new_session = false);
    // Stops it, and kills it when that does not end it.
    ~TargetProgram();
    TargetProgram(const TargetProgram &) = delete;
    TargetProgram &operator=(const TargetProgram &) = delete;

    // Ends it with sig, waiting at most ms (< 0: without limit); its exit status (128 +
    // signal for a signal), or -1 when it did not end in time.
    int stop(int sig = SIGTERM, int ms = 5000);

    // Waits at most ms for it to end by itself; the exit status (-1 when it did not end), and
    // in err what it wrote on standard error.
    int finish(int ms, std::string &err);

    // Appends what it printed on standard output after the path line and is there now.
    void take_output();

    // Its standard output (non-blocking), for a poll loop; -1 when it was not started.
    int out_fd() const { return out_; }

    // Its wait status once it has ended (-1 before).
    int wait_status() const { return wait_status_; }

    std::string path;
    std::string printed;  // its standard output after the path line, so far

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    int wait_status_ = -1;
    void ended(int wait_status);
};
