// A console session driven from a benchmark: the program (rmon) runs as a child in its own
// session, with its console on pipes; each step writes command lines and waits until the
// console has printed a marker a given number of times. Every wait is bounded by one
// overall time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct SessionStep {
    std::string text;    // written at once, as it is
    std::string marker;  // the step is done once the console printed this...
    int count = 1;       // ...this many times after the text was written
};

struct SessionMeasures {
    std::vector<double> step_seconds;  // wall time of each step
    double wall_seconds = 0;           // from the start of the child to its exit
    double user_seconds = 0;           // CPU of the child, from its resource usage
    double system_seconds = 0;
    long max_rss_kb = 0;  // peak resident set of the child
    int exit_status = -1;
    std::string transcript;  // everything the console printed
};

// A pseudo-terminal whose master side takes every byte and answers nothing: a silent line.
class SilentLine {
  public:
    SilentLine();
    ~SilentLine();
    SilentLine(const SilentLine &) = delete;
    SilentLine &operator=(const SilentLine &) = delete;

    // The slave side's path, for --line; empty when no pseudo-terminal could be made.
    const std::string &path() const { return path_; }

    // The master side, to be drained while the session runs; -1 when none.
    int fd() const { return fd_; }

    // Bytes the program sent on the line so far.
    uint64_t bytes_taken() const { return taken_; }

    // Reads and discards what is there without waiting.
    void drain();

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t taken_ = 0;
};

// Runs argv with the steps; after the last step the console's input is closed and the
// child's exit is awaited. True when every step completed and the child exited within
// limit_seconds; false with a one-line reason in error (the child is then killed).
bool run_session(const std::vector<std::string> &argv, const std::vector<SessionStep> &steps,
                 double limit_seconds, SilentLine *line, SessionMeasures &result,
                 std::string &error);
