// Child processes for the tools and the tests: started with fork and exec so that they die
// with the process that started them, waited for with a time-out (asleep in poll() meanwhile),
// and ended with SIGKILL.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Special values of ChildIo's descriptors.
constexpr int CHILD_NULL = -1;       // /dev/null
constexpr int CHILD_INHERITED = -2;  // the descriptor as the starter has it
constexpr int CHILD_CLOSED = -3;     // no descriptor at all

// What a child's standard input, output and error are, where it runs, and in which session.
struct ChildIo {
    std::string stdin_path = "/dev/null";  // opened read-only as standard input, unless stdin_fd
    int stdin_fd = CHILD_NULL;             // a descriptor >= 0 for standard input, or inherited
    int stdout_fd = CHILD_NULL;            // a descriptor >= 0, or one of the special values
    int stderr_fd = CHILD_NULL;
    std::string workdir;       // empty: the starter's own
    bool new_session = false;  // a session of its own, with no controlling terminal
};

// Starts args[0] (looked up in PATH when it names no folder) with the given I/O. Its pid, or
// -1 with error set when it could not be run.
pid_t start_child(const std::vector<std::string> &args, const ChildIo &io, std::string &error);

// Waits at most ms (< 0: without limit) for pid to end; true when it ended, with its wait
// status in *status and its resource use in *usage when given.
bool wait_child(pid_t pid, int ms, int *status = nullptr, rusage *usage = nullptr);

// The exit status of a wait status: the exit code, or 128 + the signal that ended it.
int exit_code(int status);

// Ends pid with SIGKILL and reaps it; nothing for a pid <= 0.
void kill_child(pid_t pid);

// Milliseconds on the monotonic clock, for the time limits of the waits on children.
long long now_ms();
