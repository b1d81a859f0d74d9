// The child runs in a session of its own, so that it has no controlling terminal to peek at
// for keys; its console is two pipes. The parent waits in poll() only.
#include "bench/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process/child.h"

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double seconds_of(const timeval &tv) {
    return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

// Counts the markers that are complete in text from pos on, and moves pos past them.
int count_markers(const std::string &text, const std::string &marker, size_t &pos) {
    int found = 0;
    for (size_t p; (p = text.find(marker, pos)) != std::string::npos; pos = p + marker.size())
        found++;
    return found;
}

}  // namespace

SilentLine::SilentLine() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios t;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || tcgetattr(fd, &t) != 0) {
        close(fd);
        return;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    fd_ = fd;
    path_ = ptsname(fd);
}

SilentLine::~SilentLine() {
    if (fd_ >= 0) close(fd_);
}

void SilentLine::drain() {
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) taken_ += (uint64_t)n;
}

namespace {

// The program under measure: its pid and its console's two pipe ends.
struct Program {
    pid_t pid = -1;
    int in_fd = -1;   // its standard input, non-blocking
    int out_fd = -1;  // its standard output
};

// Starts argv in a session of its own with its console on pipes; false with error set.
bool start_program(const std::vector<std::string> &argv, Program &program, std::string &error) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    ChildIo io;
    io.stdin_fd = to_child[0];
    io.stdout_fd = from_child[1];
    io.stderr_fd = CHILD_INHERITED;
    io.new_session = true;
    program.pid = start_child(argv, io, error);
    if (program.pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        return false;
    }
    close(to_child[0]);
    close(from_child[1]);
    program.in_fd = to_child[1];
    program.out_fd = from_child[0];
    fcntl(program.in_fd, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Writes step's text and reads the console until its marker has come count times; with no
// step, reads until the console's output ends. False with a reason in why.
bool run_step(Program &program, const SessionStep *step, size_t number, double deadline,
              SilentLine *line, SessionMeasures &result, bool &output_open, std::string &why) {
    std::string text = step ? step->text : std::string();
    size_t written = 0, scan = result.transcript.size();
    int found = 0;
    while (step ? found < step->count : output_open) {
        if (!output_open) {
            why = "the program ended during step " + std::to_string(number);
            return false;
        }
        double left = deadline - now_seconds();
        if (left <= 0) {
            why = "time limit reached in step " + std::to_string(number);
            return false;
        }
        pollfd p[3];
        int n = 0;
        p[n++] = {program.out_fd, POLLIN, 0};
        if (written < text.size()) p[n++] = {program.in_fd, POLLOUT, 0};
        int line_slot = -1;
        if (line && line->fd() >= 0) {
            line_slot = n;
            p[n++] = {line->fd(), POLLIN, 0};
        }
        int ms = (int)(left * 1000) + 1;
        if (poll(p, (nfds_t)n, ms) < 0 && errno != EINTR) {
            why = std::string("poll: ") + strerror(errno);
            return false;
        }
        if (line_slot >= 0 && (p[line_slot].revents & POLLIN)) line->drain();
        if (written < text.size() && (p[1].revents & (POLLOUT | POLLERR))) {
            ssize_t w = write(program.in_fd, text.data() + written, text.size() - written);
            if (w > 0) written += (size_t)w;
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buffer[65536];
            ssize_t r = read(program.out_fd, buffer, sizeof buffer);
            if (r > 0) {
                result.transcript.append(buffer, (size_t)r);
                if (step) found += count_markers(result.transcript, step->marker, scan);
            } else if (r == 0) {
                output_open = false;
            }
        }
    }
    return true;
}

}  // namespace

bool run_session(const std::vector<std::string> &argv, const std::vector<SessionStep> &steps,
                 double limit_seconds, SilentLine *line, SessionMeasures &result,
                 std::string &error) {
    result = SessionMeasures{};
    double start = now_seconds();
    double deadline = start + limit_seconds;
    Program program;
    if (!start_program(argv, program, error)) return false;
    auto fail = [&]() {
        kill_child(program.pid);
        if (program.in_fd >= 0) close(program.in_fd);
        if (program.out_fd >= 0) close(program.out_fd);
        return false;
    };

    // Step 0 is the first prompt; then each step's text, then the end of input.
    std::vector<SessionStep> all;
    all.push_back({"", "-", 1});
    all.insert(all.end(), steps.begin(), steps.end());
    bool output_open = true;
    for (size_t i = 0; i < all.size(); i++) {
        double step_start = now_seconds();
        if (!run_step(program, &all[i], i, deadline, line, result, output_open, error))
            return fail();
        if (i > 0) result.step_seconds.push_back(now_seconds() - step_start);
    }
    close(program.in_fd);
    program.in_fd = -1;
    if (!run_step(program, nullptr, all.size(), deadline, line, result, output_open, error))
        return fail();
    close(program.out_fd);
    program.out_fd = -1;

    // The console's output has ended; the exit follows at once.
    int status = 0;
    rusage usage{};
    int ms = (int)std::max(0.0, (deadline - now_seconds()) * 1000) + 1;
    if (!wait_child(program.pid, ms, &status, &usage)) {
        error = "the program did not exit";
        return fail();
    }
    result.wall_seconds = now_seconds() - start;
    result.user_seconds = seconds_of(usage.ru_utime);
    result.system_seconds = seconds_of(usage.ru_stime);
    result.max_rss_kb = usage.ru_maxrss;
    result.exit_status = exit_code(status);
    if (line && line->fd() >= 0) line->drain();
    return true;
}
