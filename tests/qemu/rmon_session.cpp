// Runs the rmon program for the end-to-end tests.
#include "rmon_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "process/child.h"

// Commands go to the child through a file in workdir, while its two output streams come back
// through pipes drained side by side, so neither can fill up and stall it. Reading stops when both
// pipes close or the limit passes; the child is then reaped or killed, so none outlives the call.
// A failure before the start returns with started false, and errors has text only when start_child
// failed.
RmonRun run_rmon(const std::string &rmon, const std::string &device,
                 const std::vector<std::string> &lines, const std::string &workdir,
                 std::chrono::seconds limit, const std::vector<std::string> &options) {
    RmonRun result;
    std::string input = workdir + "/commands.txt";
    {
        int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return result;
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!written) return result;
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // A per-command time-out well inside the limit: a command that hangs gives up by itself.
    std::string timeout = std::to_string(limit.count() / 2);
    std::vector<std::string> args = {rmon, "--line", device, "--timeout", timeout};
    args.insert(args.end(), options.begin(), options.end());
    ChildIo io;
    io.stdin_path = input;
    io.stdout_fd = out[1];
    io.stderr_fd = err[1];
    io.workdir = workdir;
    io.new_session = true;
    std::string error;
    pid_t pid = start_child(args, io, error);
    // The parent's copies of the write ends must go: while one stays open, its pipe never reports
    // end of file and the loop below would run to the limit.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        result.errors = error;
        return result;
    }
    result.started = true;

    auto end = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may show POLLHUP alone; the read then
            // returns 0 and retires it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.output : result.errors).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe keeps its index and its
                // string.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    bool reaped = false;
    // Both pipes closed: the program is ending; give it a second at most.
    for (int i = 0; open_pipes == 0 && i < 100 && !reaped; ++i) {
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped) usleep(10000);
    }
    if (reaped) {
        result.finished = true;
        // Death by a signal also counts as finished, with status -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid, SIGKILL);
        // This wait blocks, but SIGKILL cannot be caught, and it leaves no zombie.
        waitpid(pid, &status, 0);
    }
    return result;
}
