// rmon-target on its pseudo-terminal: the child, its path line, its output and its end.
#include "process/target_program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Runs a child program with its standard output, and optionally its standard error, on pipes whose
// read ends this object owns. The constructor starts the child and blocks until the first output
// line or a deadline; the rest of the output gathers in printed when take_output is called. stop
// and finish both end in ended, which clears pid_, so a positive pid_ means a child not yet
// reaped. The destructor relies on that to stop or kill whatever still runs before it closes the
// pipes.
TargetProgram::TargetProgram(const std::string &program, const std::vector<std::string> &args,
                             int path_ms, const std::string &err_path, bool new_session) {
    int out[2], err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int err_write = -1;
    if (err_path.empty() && pipe2(err, O_CLOEXEC) == 0)
        err_write = err[1];
    else if (!err_path.empty())
        err_write = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildIo io;
    io.stdin_path.clear();
    io.stdin_fd = CHILD_INHERITED;
    io.stdout_fd = out[1];
    io.stderr_fd = err_write >= 0 ? err_write : CHILD_INHERITED;
    io.new_session = new_session;
    std::string error;
    pid_ = start_child(argv, io, error);
    // The child has its own copy; while this one stayed open, reads on the pipe would never see
    // end of file.
    close(out[1]);
    if (err_write >= 0) close(err_write);
    out_ = out[0];
    err_ = err[0];
    // take_output reads until nothing is there; on a blocking pipe it would hang while the child
    // lives.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (pid_ < 0) return;
    std::string line;
    // The deadline is fixed once, so a line arriving in pieces does not extend it.
    for (long long end = now_ms() + path_ms; line.find('\n') == std::string::npos;) {
        long long left = end - now_ms();
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, (size_t)n);
    }
    size_t eol = line.find('\n');
    if (eol == std::string::npos) return;
    path = line.substr(0, eol);
    // One read can bring more than the line: "a\nbc" gives path "a" and keeps "bc" here.
    printed = line.substr(eol + 1);
}

TargetProgram::~TargetProgram() {
    if (pid_ > 0 && stop() < 0) {
        kill_child(pid_);
        pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void TargetProgram::take_output() {
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) printed.append(buf, (size_t)n);
}

void TargetProgram::ended(int wait_status) {
    // A reaped pid may be reused by the system, so later calls must not signal it.
    pid_ = -1;
    wait_status_ = wait_status;
    status_ = exit_code(wait_status);
}

int TargetProgram::stop(int sig, int ms) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    if (err_ < 0) {
        int st;
        if (!wait_child(pid_, ms, &st)) return -1;
        ended(st);
        take_output();
        return status_;
    }
    std::string err;
    // finish drains standard error, so a child blocked on a full pipe can still exit. It needs a
    // finite limit, so a negative ms becomes one day, 86,400,000 ms.
    int status = finish(ms < 0 ? 24 * 3600 * 1000 : ms, err);
    take_output();
    return status;
}

int TargetProgram::finish(int ms, std::string &err) {
    char buffer[4096];
    for (long long end = now_ms() + ms; pid_ > 0;) {
        pollfd p{err_, POLLIN, 0};
        if (err_ >= 0 && poll(&p, 1, 10) > 0) {
            ssize_t n = read(err_, buffer, sizeof buffer);
            if (n > 0) err.append(buffer, (size_t)n);
            if (n == 0) {  // closed: from now on the wait itself sleeps
                close(err_);
                err_ = -1;
            }
        }
        int st;
        // With the pipe open, poll has already done the sleeping, so this only checks; once it is
        // closed, the 10 ms sleep moves here.
        if (wait_child(pid_, err_ >= 0 ? 0 : 10, &st)) {
            ended(st);
            ssize_t n;
            while (err_ >= 0 && (n = read(err_, buffer, sizeof buffer)) > 0) err.append(buffer, n);
            break;
        }
        // Tested after the wait, so even ms = 0 notices a child that has already ended.
        if (now_ms() >= end) return -1;
    }
    return status_;
}
