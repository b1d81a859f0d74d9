// Processes, pseudo-terminals and the poll loop of the end-to-end tests.
#include "tests/e2e/rig.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "process/child.h"

namespace {

// Starts the programs under test as child processes and plays the far ends of their terminal,
// pipes and line. Console forks rmon onto a new pseudo-terminal and leaves it running for the test
// to steer, while run_program feeds fixed input, gathers both output streams and returns when the
// child has ended or the time is up. A monitor reads, answers and makes noise only inside its
// take(), so pump and run_program call that on each round of their poll loops. The console's and
// monitors' descriptors are non-blocking, which lets a take() drain what is there and return.
std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // The pointers refer into program and args, so both must stay alive and unchanged until execv
    // has run.
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits for pid up to ms; the exit status, 128 + signal, or -1.
int reap(pid_t pid, int ms) {
    int st = 0;
    return wait_child(pid, ms, &st) ? exit_code(st) : -1;
}

}  // namespace

FakeMonitor::FakeMonitor() {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal; O_NONBLOCK lets
    // take() stop when nothing is left to read.
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // On failure path_ stays empty, and a descriptor that did open is left to the destructor.
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) return;
    path_ = ptsname(fd_);
    termios t;
    if (tcgetattr(fd_, &t) == 0) {
        // Raw mode from the start: otherwise the line discipline could echo, translate or act on
        // frame bytes before the host applies its own settings.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
}

FakeMonitor::~FakeMonitor() {
    if (fd_ >= 0) close(fd_);
}

void FakeMonitor::send_noise() {
    long long now = now_ms();
    if (noise_start_ms_ < 0) noise_start_ms_ = now;
    // A positive rate sets a total that is due since the first call: at 1000 bytes per second, 250
    // ms in, 250 are due, and if 200 have gone this call sends 50. A negative rate asks for one
    // more buffer each time.
    uint64_t due = noise_rate < 0 ? noise_sent_ + 4096
                                  : (uint64_t)((double)(now - noise_start_ms_) * noise_rate / 1000);
    unsigned char buf[4096];
    while (noise_sent_ < due) {
        size_t n = (size_t)std::min<uint64_t>(due - noise_sent_, sizeof buf);
        for (size_t i = 0; i < n; i++) {
            // A generator with a fixed seed, of which bits 16 to 23 are used: state 1 becomes
            // 1103527590 and gives the byte C6.
            noise_state_ = noise_state_ * 1103515245u + 12345u;
            buf[i] = (unsigned char)(noise_state_ >> 16);
            // 0x33 is the host's ACK, so noise must not contain it.
            if (buf[i] == 0x33) buf[i] = 0x34;
        }
        ssize_t put = write(fd_, buf, n);
        if (put <= 0) return;  // the line is full: the rest waits
        noise_sent_ += (uint64_t)put;
        // Keeps the goal ahead of what was sent, so that at full speed the loop ends only when a
        // write fails.
        if (noise_rate < 0) due = noise_sent_ + 4096;
    }
}

void FakeMonitor::take() {
    if (noise_rate != 0) send_noise();
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) pending_.insert(pending_.end(), buf, buf + n);
    // Frames: 55 AA length payload checksum; length counts the payload and the checksum.
    for (;;) {
        // Drops bytes ahead of the next 55 AA. The last byte is kept even without a match, because
        // a 55 there may be the first half of a header: 00 55 leaves 55 for the next call.
        size_t start = 0;
        while (start + 1 < pending_.size() &&
               !(pending_[start] == 0x55 && pending_[start + 1] == 0xAA))
            start++;
        pending_.erase(pending_.begin(), pending_.begin() + start);
        // An incomplete frame stays in pending_ until more bytes arrive. For 55 AA 03 01 FE FF the
        // length byte 3 plus the 3 bytes up to it makes 6.
        if (pending_.size() < 3 || pending_.size() < (size_t)pending_[2] + 3) return;
        size_t len = pending_[2] + 3;
        std::string text;
        for (size_t i = 0; i < len; i++) {
            // Room for a space, two digits and the terminating null.
            char hex[4];
            snprintf(hex, sizeof hex, i ? " %02X" : "%02X", pending_[i]);
            text += hex;
        }
        frames.push_back(text);
        pending_.erase(pending_.begin(), pending_.begin() + len);
        // The checksum is not examined here: any frame of full length is recorded and answered.
        if (acking) (void)!write(fd_, &answer, 1);
    }
}

speed_t FakeMonitor::speed() const {
    termios t;
    if (tcgetattr(fd_, &t) != 0) return B0;
    return cfgetospeed(&t);
}

Console::Console(const std::vector<std::string> &args, const std::string *script, bool keep_open,
                 bool piped) {
    // report carries the child's first terminal settings back to the test.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2];
    if (script && pipe(in) != 0) return;
    if (piped && pipe(out) != 0) return;
    if (pipe(report) != 0) return;
    termios t = typical_terminal();
    winsize ws{24, 80, 0, 0};
    // The child gets the slave side as its standard streams and controlling terminal; fd_ is the
    // master side.
    pid_ = forkpty(&fd_, nullptr, &t, &ws);
    if (pid_ == 0) {
        // Tell the test the settings as the program finds them, then become rmon.
        termios start;
        tcgetattr(STDIN_FILENO, &start);
        (void)!write(report[1], &start, sizeof start);
        if (script) {
            dup2(in[0], STDIN_FILENO);
            close(in[0]);
            // If the child kept this write end, rmon would hold its own input open and never see
            // its end.
            close(in[1]);
        }
        if (piped) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
        }
        setenv("TERM", "dumb", 1);
        std::vector<char *> argv = argv_of(RMON_BIN, args);
        execv(RMON_BIN, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // Closed before the read, so that a child that dies without reporting ends the read instead of
    // blocking it.
    close(report[1]);
    (void)!read(report[0], &before, sizeof before);
    close(report[0]);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (piped) {
        close(out[1]);
        out_fd_ = out[0];
        fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    }
    if (script) {
        close(in[0]);
        (void)!write(in[1], script->data(), script->size());
        if (keep_open)
            script_fd_ = in[1];
        else
            close(in[1]);
    }
}

Console::~Console() {
    // status() reaps a child that has already ended, so the signal goes only to one still running.
    if (pid_ > 0 && status() < 0) {
        kill(pid_, SIGKILL);
        reap(pid_, 2000);
    }
    if (script_fd_ >= 0) close(script_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    if (fd_ >= 0) close(fd_);
}

void Console::type(const std::string &text) {
    (void)!write(fd_, text.data(), text.size());
}

bool Console::take() {
    char buf[4096];
    ssize_t n;
    while (out_fd_ >= 0 && (n = read(out_fd_, buf, sizeof buf)) > 0) piped.append(buf, n);
    while ((n = read(fd_, buf, sizeof buf)) > 0) output.append(buf, n);
    // On Linux the master side reads EIO once no process holds the slave side; EAGAIN only means
    // nothing to read yet.
    return !(n == 0 || (n < 0 && errno == EIO));
}

termios Console::settings() const {
    termios t{};
    tcgetattr(fd_, &t);
    return t;
}

void Console::signal(int sig) {
    kill(pid_, sig);
}

int Console::status() {
    // A child can be reaped only once, so its status is kept for later calls.
    if (status_ < 0 && pid_ > 0) status_ = reap(pid_, 0);
    return status_;
}

bool pump(Console &console, const std::vector<FakeMonitor *> &monitors,
          const std::function<bool()> &done, int ms) {
    long long end = now_ms() + ms;
    for (;;) {
        console.take();
        for (FakeMonitor *m : monitors) m->take();
        // Tested before the time limit, so done() runs at least once even when ms is 0.
        if (done()) {
            console.take();  // what it printed just before it ended
            return true;
        }
        long long left = end - now_ms();
        if (left <= 0) return false;
        // The pipe of a piped console is not polled; the 10 ms cap below gets it read soon enough.
        std::vector<pollfd> fds{{console.fd(), POLLIN, 0}};
        for (FakeMonitor *m : monitors) fds.push_back({m->fd(), POLLIN, 0});
        // A side nobody holds reads as hung up: look again a little later instead of spinning.
        poll(fds.data(), fds.size(), (int)std::min<long long>(left, 10));
    }
}

::testing::AssertionResult expect(Console &console, const std::vector<FakeMonitor *> &monitors,
                                  const std::string &text, int ms) {
    // output accumulates, so text printed before this call matches at once.
    if (pump(
            console, monitors, [&] { return console.output.find(text) != std::string::npos; }, ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << ::testing::PrintToString(text) << " in "
                                         << ::testing::PrintToString(console.output);
}

Finished run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input, const std::vector<FakeMonitor *> &monitors, int ms,
                     Output output) {
    Finished f;
    int in[2], out[2], err[2], gone[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(gone, O_CLOEXEC) != 0)
        return f;
    // With no read end left, a write to gone[1] fails as it does when a reader has gone.
    close(gone[0]);
    int full = output == Output::DEV_FULL ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    ChildIo io;
    io.stdin_fd = in[0];
    io.stdout_fd = output == Output::DEV_FULL      ? full
                   : output == Output::READER_GONE ? gone[1]
                   : output == Output::CLOSED      ? CHILD_CLOSED
                                                   : out[1];
    io.stderr_fd = err[1];
    io.new_session = true;  // no controlling terminal
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    pid_t pid = start_child(argv, io, error);
    // These copies must go: while the test holds a write end, the matching read end never reports
    // its end.
    if (full >= 0) close(full);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(gone[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) close(fd);
        f.err = error;
        f.status = 127;
        return f;
    }
    // A program that exits without reading its input must not kill the test process through
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    long long end = now_ms() + ms;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && now_ms() < end) {
        // poll skips negative descriptors, so a finished stream keeps its slot and k still maps 0
        // to out and 1 to err.
        std::vector<pollfd> fds{{out_open ? out[0] : -1, POLLIN, 0},
                                {err_open ? err[0] : -1, POLLIN, 0}};
        for (FakeMonitor *m : monitors) fds.push_back({m->fd(), POLLIN, 0});
        poll(fds.data(), fds.size(), 10);
        for (FakeMonitor *m : monitors) m->take();
        char buf[4096];
        for (int k = 0; k < 2; k++) {
            // A pipe whose writers have gone may report POLLHUP without POLLIN; the read then
            // returns 0 and closes the stream's turn.
            if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(k ? err[0] : out[0], buf, sizeof buf);
            if (n > 0)
                (k ? f.err : f.out).append(buf, n);
            else
                (k ? err_open : out_open) = false;
        }
    }
    close(out[0]);
    close(err[0]);
    // The wait gets what is left of ms: streams that end after 9200 of 10000 ms leave 800.
    f.status = reap(pid, (int)std::max<long long>(0, end - now_ms()));
    // The status stays -1 after the kill, which tells the caller that the limit was reached.
    if (f.status < 0) kill_child(pid);
    // Collects frames sent just before the program ended.
    for (FakeMonitor *m : monitors) m->take();
    return f;
}

bool same_settings(const termios &a, const termios &b) {
    // Compared field by field, because the structure's padding bytes may differ between equal
    // settings.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

termios typical_terminal() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    // Control characters are the letter's code minus 64: ^C is 67 - 64 = 3 and ^U is 85 - 64 = 21.
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSUSP] = 26;
    t.c_cc[VMIN] = 1;
    cfsetspeed(&t, B38400);
    return t;
}
