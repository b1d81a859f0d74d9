// Starts test children with fork and exec; each gets SIGKILL when the test process ends.
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

pid_t start_child(const std::vector<std::string> &args, const ChildIo &io, std::string &error) {
    // Built before the fork, since the child must not allocate; the pointers are into args, which
    // keeps the strings.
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
        // Only async-signal-safe calls from here: the parent has other threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come; the changed parent pid
        // gives that away.
        if (getppid() != parent) _exit(127);
        if (io.new_session) setsid();
        int in = open(io.stdin_path.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in >= 0) dup2(in, 0);
        dup2(io.stdout_fd >= 0 ? io.stdout_fd : null, 1);
        dup2(io.stderr_fd >= 0 ? io.stderr_fd : null, 2);
        // Comes after the open above, so a relative stdin_path is looked up from the test's own
        // directory, not from workdir.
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
    // If the parent kept its write end, the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // Nothing read means exec closed the pipe and the program runs; a whole int is the errno of a
    // failed chdir or exec, and that child is reaped here.
    if (n == sizeof child_errno) {
        waitpid(pid, nullptr, 0);
        error = args[0] + ": " + strerror(child_errno);
        return -1;
    }
    return pid;
}
