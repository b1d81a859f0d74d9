// The child runs in a session of its own, so that it has no controlling terminal to peek at
// for keys; its console is two pipes. The parent waits in poll() only.
#include "bench/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool run_session(const std::vector<std::string> &argv, const std::vector<SessionStep> &steps,
                 double limit_seconds, SilentLine *line, SessionMeasures &result,
                 std::string &error) {
    result = SessionMeasures{};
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
    double start = now_seconds();
    double deadline = start + limit_seconds;
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        setsid();
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    int in_fd = to_child[1], out_fd = from_child[0];
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    auto fail = [&](const std::string &why) {
        error = why;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (in_fd >= 0) close(in_fd);
        if (out_fd >= 0) close(out_fd);
        return false;
    };

    // Step 0 is the first prompt; then each step's text, then the end of input.
    std::vector<SessionStep> all;
    all.push_back({"", "-", 1});
    all.insert(all.end(), steps.begin(), steps.end());
    bool output_open = true;
    for (size_t i = 0; i <= all.size(); i++) {
        bool closing = i == all.size();
        std::string text = closing ? std::string() : all[i].text;
        size_t written = 0, scan = result.transcript.size();
        int found = 0;
        double step_start = now_seconds();
        if (closing) {
            close(in_fd);
            in_fd = -1;
        }
        while (closing ? output_open : found < all[i].count) {
            if (!output_open) return fail("the program ended during step " + std::to_string(i));
            double left = deadline - now_seconds();
            if (left <= 0) return fail("time limit reached in step " + std::to_string(i));
            pollfd p[3];
            int n = 0;
            p[n++] = {out_fd, POLLIN, 0};
            if (written < text.size()) p[n++] = {in_fd, POLLOUT, 0};
            int line_slot = -1;
            if (line && line->fd() >= 0) {
                line_slot = n;
                p[n++] = {line->fd(), POLLIN, 0};
            }
            int ms = (int)(left * 1000) + 1;
            if (poll(p, (nfds_t)n, ms) < 0 && errno != EINTR)
                return fail(std::string("poll: ") + strerror(errno));
            if (line_slot >= 0 && (p[line_slot].revents & POLLIN)) line->drain();
            if (written < text.size() && (p[1].revents & (POLLOUT | POLLERR))) {
                ssize_t w = write(in_fd, text.data() + written, text.size() - written);
                if (w > 0) written += (size_t)w;
            }
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char buffer[65536];
                ssize_t r = read(out_fd, buffer, sizeof buffer);
                if (r > 0) {
                    result.transcript.append(buffer, (size_t)r);
                    if (!closing) found += count_markers(result.transcript, all[i].marker, scan);
                } else if (r == 0) {
                    output_open = false;
                }
            }
        }
        if (!closing && i > 0) result.step_seconds.push_back(now_seconds() - step_start);
    }
    close(out_fd);
    out_fd = -1;

    // The console's output has ended; the exit follows at once.
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) break;
        if (now_seconds() > deadline) return fail("the program did not exit");
        poll(nullptr, 0, 1);
    }
    result.wall_seconds = now_seconds() - start;
    result.user_seconds = seconds_of(usage.ru_utime);
    result.system_seconds = seconds_of(usage.ru_stime);
    result.max_rss_kb = usage.ru_maxrss;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (line && line->fd() >= 0) line->drain();
    return true;
}
