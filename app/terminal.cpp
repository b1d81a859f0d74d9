// Terminal modes and signals. While a command runs the terminal is non-canonical without
// echo, so that one key is seen at once and stays queued for the next line; at the prompt
// the line editor sets its own mode. Every way out of the program puts the saved settings
// back; so does a stop (Ctrl-Z), and going on again brings back the mode it stopped in.
#include "app/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/console_input.h"
#include "platform/ports.h"

namespace {

int tty_fd = -1;  // the terminal whose modes are managed; -1 for none
bool have_saved = false;
termios saved_mode;
termios command_mode;
termios prompt_mode;   // the command mode without signals, until the line editor sets its own
termios stopped_mode;  // the mode when Ctrl-Z stopped the program, put back when it goes on
volatile sig_atomic_t stopped = 0;
bool interactive = false;  // standard input is the terminal
bool piped = false;        // and standard output is a pipe (rmon | tee log)
volatile sig_atomic_t in_command = 0;
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t stop_asked = 0;  // Ctrl-C in a script's command: end after it
OperatorKeyboard *keyboard = nullptr;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000 + (uint64_t)ts.tv_nsec;
}

// The mode is changed only from the foreground: a background job would be stopped for it. A
// terminal that is not the controlling one (after setsid, under a supervisor) has no
// foreground, and its mode is always ours to put back.
bool foreground() {
    if (!have_saved) return false;
    pid_t group = tcgetpgrp(tty_fd);
    return group == getpgrp() || (group < 0 && errno == ENOTTY);
}

void set_mode(const termios &mode) {
    if (foreground()) tcsetattr(tty_fd, TCSANOW, &mode);
}

void install(int sig);

void on_signal(int sig) {
    int saved_errno = errno;
    if (sig == SIGINT && (in_command || interactive)) {
        interrupted = in_command;  // at an interactive prompt the editor clears the line
        // A script has no next line from the operator: once the command has given up, the
        // program ends, as Ctrl-C ends any program run from a script.
        if (in_command && !interactive) stop_asked = 1;
    } else if (sig == SIGCONT) {
        install(SIGTSTP);
        // The command's mode, or the line editor's at a prompt.
        if (stopped && foreground()) {
            tcsetattr(tty_fd, TCSANOW, &stopped_mode);
            stopped = 0;
        }
    } else {
        if (sig == SIGTSTP && foreground()) stopped = tcgetattr(tty_fd, &stopped_mode) == 0;
        terminal_restore();
        signal(sig, SIG_DFL);
        raise(sig);  // delivered once the handler returns: the default action
    }
    errno = saved_errno;
}

void install(int sig) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// With standard output on a pipe the commands' text reaches the terminal through the pipe's
// reader, the prompt and the line being edited come directly: the prompt waits, a bounded
// time, until the reader has taken what is in the pipe, so that it follows that text.
void let_the_pipe_drain() {
    constexpr int MOST_MS = 100;
    for (int ms = 0; ms < MOST_MS; ms++) {
        int unread = 0;
        if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread == 0) return;
        poll(nullptr, 0, 1);
    }
}

void on_reading(int reading) {
    if (reading) {
        if (piped) let_the_pipe_drain();
        // The line editor prints its prompt before it sets its own mode: without echo in
        // between, a key typed right after the prompt is not shown twice, and without signals
        // a Ctrl-C typed then reaches the editor as its key, not as a signal. A script leaves
        // the terminal as the operator had it.
        set_mode(interactive ? prompt_mode : saved_mode);
        in_command = 0;
    } else {
        in_command = 1;
        if (keyboard) keyboard->command_started();
        set_mode(command_mode);
    }
}

int stop_was_asked() {
    return stop_asked;
}

}  // namespace

uint64_t OperatorKeyboard::now() const {
    return clock_ ? clock_() : now_ns();
}

// The time-out counts afresh from now, and so does the watch on the rate.
void OperatorKeyboard::restart(uint64_t now) {
    since_ = now;
    stretch_open_ = false;
}

// The line moved bytes (the count is moved now): true when a stretch of the time-out's length
// has ended in which fewer of them moved than a quarter of the rate carries.
bool OperatorKeyboard::too_slow(uint64_t now, uint64_t moved) {
    if (!char_ns_) return false;
    if (!stretch_open_ || now - stretch_start_ >= timeout_ns_) {
        uint64_t span = now - stretch_start_;
        bool slow = stretch_open_ && (moved - stretch_moved_) * 4 * char_ns_() < span;
        stretch_open_ = true;
        stretch_start_ = now;
        stretch_moved_ = moved;
        return slow;
    }
    return false;
}

bool OperatorKeyboard::timed_out() {
    uint64_t at = now();
    if (requests_) {
        RequestCounts counts = requests_();
        if (counts.fresh != last_requests_.fresh) {
            repeating_ = false;
            restart(at);  // the command moved on
        } else if (counts.repeats != last_requests_.repeats && !repeating_) {
            repeating_ = true;
            restart(at);  // from here on only moving on counts
        }
        last_requests_ = counts;
    }
    if (moved_) {
        uint64_t moved = moved_();
        if (moved != last_moved_ && !repeating_) {
            since_ = at;  // the line moved: the wait starts again
            if (too_slow(at, moved)) slow_ = true;
        }
        last_moved_ = moved;
    }
    return slow_ || at - since_ >= timeout_ns_;
}

bool OperatorKeyboard::waiting() {
    if (interrupted) return true;
    if (timeout_ns_ && timed_out()) return true;
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

bool OperatorKeyboard::take() {
    if (interrupted || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    char key;
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(fd_, &key, 1) == 1;
}

void OperatorKeyboard::command_started() {
    restart(now());
    if (moved_) last_moved_ = moved_();
    if (requests_) last_requests_ = requests_();
    repeating_ = false;
    slow_ = false;
    interrupted = 0;
}

void terminal_restore() {
    set_mode(saved_mode);
}

void terminal_start(uint64_t timeout_ns) {
    interactive = isatty(STDIN_FILENO);
    struct stat out;
    piped = interactive && fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode);
    int fd = interactive ? STDIN_FILENO : open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && tcgetattr(fd, &saved_mode) == 0) {
        tty_fd = fd;
        have_saved = true;
        command_mode = saved_mode;
        command_mode.c_lflag &= ~(ICANON | ECHO);
        command_mode.c_lflag |= ISIG | NOFLSH;  // Ctrl-C is a signal, typed keys stay queued
        command_mode.c_cc[VMIN] = 1;
        command_mode.c_cc[VTIME] = 0;
        prompt_mode = command_mode;
        prompt_mode.c_lflag &= ~ISIG;
    } else if (fd > STDIN_FILENO) {
        close(fd);
        fd = -1;
    }
    keyboard = new OperatorKeyboard(fd, timeout_ns, platform_line_bytes, platform_request_counts,
                                    platform_char_ns);
    platform_set_keyboard(keyboard);
    console_reading_hook = on_reading;
    console_stop_hook = stop_was_asked;
    // Every signal whose default is to end the program (or to stop it, SIGTSTP) puts the
    // terminal back first. A file grown past its limit is a write error for the command, and
    // SIGPIPE stays ignored (main): a lost console reader is a failed write, not an end.
    for (int sig : {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGTSTP, SIGCONT,  SIGABRT, SIGSEGV,
                    SIGBUS,    SIGFPE,  SIGILL,  SIGUSR1, SIGUSR2, SIGALRM,  SIGTRAP, SIGSYS,
                    SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT}) {
        install(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) install(sig);
    signal(SIGXFSZ, SIG_IGN);
    atexit(terminal_restore);
}
