// rmon's entry: takes the options from the configuration file and the command line, picks the
// line behind the UART model, sets up the operator's terminal and the session log, then runs
// the console.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/gdb_server.h"
#include "app/options.h"
#include "app/session_log.h"
#include "app/terminal.h"
#include "console/console.h"
#include "console/verified.h"
#include "link/link.h"
#include "platform/ports.h"
#include "platform/serial_line.h"
#include "platform/serial_ports.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"
#include "trace/trace.h"
#include "wire/wire.h"

namespace {

int fail(const std::string &message) {
    fprintf(stderr, "rmon: %s\n", message.c_str());
    return 1;
}

void report(const std::string &message) {
    std::string line = "rmon: " + message + "\n";
    fputs(line.c_str(), stderr);
    session_log_message(line.data(), (int)line.size());
}

// What the simulated target prints (a program it runs) shows on standard error.
void show_target_output(char c) {
    fputc(c, stderr);
    session_log_message(&c, 1);
}

// Opens /dev/null on each of standard input, output and error that is closed, so that no file
// the program opens later (an image being saved, the serial device) takes its number and
// receives the console's text.
void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// --help, --version and --list print what they ask for, and the program ends; false for the
// modes that run a session.
bool print_information(Options::Mode mode) {
    switch (mode) {
        case Options::HELP:
            fputs(usage_text(), stdout);
            return true;
        case Options::VERSION:
            puts("rmon " RMON_VERSION);
            return true;
        case Options::LIST: {
            std::vector<std::string> ports = list_serial_ports();
            for (const std::string &port : ports) puts(port.c_str());
            if (ports.empty()) fputs("rmon: no serial ports found\n", stderr);
            return true;
        }
        default:
            return false;
    }
}

// The trace the options ask for: a file, or only the figures for --stats; null for none.
// Made before anything else, so that a bad path stops the program before its first prompt.
// False with a message in error.
bool make_trace(const Options &options, std::unique_ptr<LinkTrace> &trace, std::string &error) {
    if (!options.trace_file.empty()) {
        trace = LinkTrace::create(options.trace_file, error);
        return trace != nullptr;
    }
    if (options.stats) trace = std::make_unique<LinkTrace>(nullptr);
    return true;
}

// The line behind the UART model: the simulated target's, or the serial device.
struct TargetLine {
    std::unique_ptr<SimTarget> target;
    std::unique_ptr<SimLine> sim;
    SerialLine serial;

    Line *line() { return sim ? static_cast<Line *>(sim.get()) : &serial; }
};

// Opens the line the options choose and puts it behind the UART model; false with a message
// in error.
bool open_line(const Options &options, TargetLine &line, std::string &error) {
    if (options.mode == Options::SIM) {
        line.target = std::make_unique<SimTarget>();
        if (options.divisor) line.target->start_at(options.divisor);
        line.target->set_output_sink(show_target_output);
        line.sim = std::make_unique<SimLine>(*line.target, options.sim);
        platform_uart().attach(line.sim.get());
        return true;
    }
    if (!line.serial.open(options.device, error)) return false;
    line.serial.set_reporter(report);
    platform_uart().attach(&line.serial);
    return true;
}

// Readies the operator's side: the terminal for the console, or the GDB server's socket or
// standard input and output. False with a message in error.
bool start_operator_side(const Options &options, std::string &error) {
    uint64_t timeout_ns = (uint64_t)(options.timeout * 1e9);
    if (!options.gdb.empty()) return gdb_server_open(options.gdb, timeout_ns, error);
    terminal_start(timeout_ns);
    return true;
}

// The session log the options ask for; it keeps the console's sessions, not GDB's. Opened
// before the line, so that a bad path stops the program before its first prompt. False with a
// message in error.
bool open_session_log(const Options &options, std::string &error) {
    if (options.log_file.empty() || !options.gdb.empty()) return true;
    return session_log_open(options.log_file, error);
}

// Runs the console, or serves GDB, until the operator or the client ends; the exit status.
int run_operator_side(const Options &options, const TargetLine &line) {
    if (!options.gdb.empty()) return gdb_server_run();
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        print_start_line(line.sim ? "simulated target" : options.device.c_str(),
                         UART_CLOCK / divisor);
        link_refused_hook = note_refused_request;
        console_hints = stderr;
        link_silent_hook = note_silent_line;
    }
    return console_loop();
}

// Takes the trace off the line, closes its file and prints the link's figures; false when
// the file could not be completed.
bool finish_trace(LinkTrace &trace) {
    std::string error;
    trace.detach();
    bool finished = trace.finish(error);
    if (!finished) report(error);
    fputs(trace.figures_text().c_str(), stderr);
    return finished;
}

}  // namespace

int main(int argc, char **argv) {
    fill_closed_standard_descriptors();
    // A reader that went away makes console writes fail (and the exit status 1) instead of
    // ending the program in the middle of a command.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    std::string error;
    if (!load_options(argc, argv, options, error)) return fail(error);
    if (print_information(options.mode)) return 0;
    setlocale(LC_CTYPE, "");  // the line editor's idea of characters; numbers stay "C"

    std::unique_ptr<LinkTrace> trace;
    if (!make_trace(options, trace, error)) return fail(error);
    if (!open_session_log(options, error)) return fail(error);
    TargetLine line;
    if (!open_line(options, line, error)) return fail(error);
    if (options.divisor) divisor = options.divisor;  // the rate link_start programs
    verify_transfers = options.verify;
    use_extensions = options.extensions;
    if (!start_operator_side(options, error)) return fail(error);
    if (trace && line.sim && !options.sim.pace) trace->line_not_paced();
    if (trace) trace_operator_session(*trace, line.line());

    int status = run_operator_side(options, line);
    terminal_restore();
    if (!session_log_close()) status = 1;
    if (trace && !finish_trace(*trace)) status = 1;
    platform_uart().attach(nullptr);
    return status;
}
