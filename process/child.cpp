// Starts children with fork and exec; each gets SIGKILL when the thread that started it ends.
// A wait with a limit sleeps in poll() on a pidfd.
#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// In the child: makes fd the descriptor target as io says (async-signal-safe calls only).
void place(int fd, int target, int null) {
    if (fd == CHILD_INHERITED) return;
    if (fd == CHILD_CLOSED) {
        close(target);
        return;
    }
    if (fd == CHILD_NULL) fd = null;
    if (fd == target)
        fcntl(fd, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    else
        dup2(fd, target);
}

}  // namespace

pid_t start_child(const std::vector<std::string> &args, const ChildIo &io, std::string &error) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];  // carries exec's errno back; closed by a successful exec
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = strerror(errno);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here: the parent may have other threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (io.new_session) setsid();
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int in = io.stdin_fd;
        if (in == CHILD_NULL && !io.stdin_path.empty())
            in = open(io.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        else if (in == CHILD_NULL)
            in = CHILD_INHERITED;
        place(in, 0, null);
        place(io.stdout_fd, 1, null);
        place(io.stderr_fd, 2, null);
        if (!io.workdir.empty() && chdir(io.workdir.c_str()) != 0) {
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            _exit(127);
        }
        execvp(argv[0], argv.data());
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof child_errno) {
        waitpid(pid, nullptr, 0);
        error = args[0] + ": " + strerror(child_errno);
        return -1;
    }
    return pid;
}

bool wait_child(pid_t pid, int ms, int *status, rusage *usage) {
    if (pid <= 0) return false;
    int st = 0;
    if (ms < 0) {
        pid_t r;
        do {
            r = wait4(pid, &st, 0, usage);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return false;
        if (status) *status = st;
        return true;
    }
    int fd = ms > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
    bool ended = false;
    for (long long end = now_ms() + ms;;) {
        pid_t r = wait4(pid, &st, WNOHANG, usage);
        if (r == pid) {
            ended = true;
            break;
        }
        long long left = end - now_ms();
        if ((r < 0 && errno != EINTR) || left <= 0) break;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, (int)left);
        } else {
            poll(nullptr, 0, (int)std::min(left, 5LL));  // no pidfd: look again shortly
        }
    }
    if (fd >= 0) close(fd);
    if (ended && status) *status = st;
    return ended;
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
