// rmon's entry: picks the line behind the UART model from the command line, sets up the
// operator's terminal, then runs the console.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "app/gdb_server.h"
#include "app/options.h"
#include "app/terminal.h"
#include "app/trace.h"
#include "console/console.h"
#include "console/verified.h"
#include "link/link.h"
#include "platform/ports.h"
#include "platform/serial_line.h"
#include "platform/serial_ports.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"

namespace {

int fail(const std::string &message) {
    fprintf(stderr, "rmon: %s\n", message.c_str());
    return 1;
}

void report(const std::string &message) {
    fprintf(stderr, "rmon: %s\n", message.c_str());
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

}  // namespace

int main(int argc, char **argv) {
    fill_closed_standard_descriptors();
    // A reader that went away makes console writes fail (and the exit status 1) instead of
    // ending the program in the middle of a command.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) return fail(error);
    switch (options.mode) {
        case Options::HELP:
            fputs(usage_text(), stdout);
            return 0;
        case Options::VERSION:
            puts("rmon " RMON_VERSION);
            return 0;
        case Options::LIST: {
            std::vector<std::string> ports = list_serial_ports();
            for (const std::string &port : ports) puts(port.c_str());
            if (ports.empty()) fputs("rmon: no serial ports found\n", stderr);
            return 0;
        }
        default:
            break;
    }
    setlocale(LC_CTYPE, "");  // the line editor's idea of characters; numbers stay "C"

    // The trace file is made before anything else, so that a bad path stops the program
    // before its first prompt.
    std::unique_ptr<LinkTrace> trace;
    if (!options.trace_file.empty()) {
        trace = LinkTrace::create(options.trace_file, error);
        if (!trace) return fail(error);
    } else if (options.stats) {
        trace = std::make_unique<LinkTrace>(nullptr);
    }

    std::unique_ptr<SimTarget> target;
    std::unique_ptr<SimLine> sim_line;
    SerialLine serial;
    if (options.mode == Options::SIM) {
        target = std::make_unique<SimTarget>();
        if (options.divisor) target->start_at(options.divisor);
        target->set_output_sink([](char c) { fputc(c, stderr); });
        sim_line = std::make_unique<SimLine>(*target, options.sim);
        platform_uart().attach(sim_line.get());
    } else {
        if (!serial.open(options.device, error)) return fail(error);
        serial.set_reporter(report);
        platform_uart().attach(&serial);
    }
    if (options.divisor) divisor = options.divisor;  // the rate link_start programs
    verify_transfers = options.verify;
    uint64_t timeout_ns = (uint64_t)(options.timeout * 1e9);
    if (options.gdb.empty()) {
        terminal_start(timeout_ns);
    } else if (!gdb_server_open(options.gdb, timeout_ns, error)) {
        return fail(error);
    }
    if (trace) {
        trace_operator_session(*trace, sim_line ? static_cast<Line *>(sim_line.get()) : &serial);
    }
    int status;
    if (options.gdb.empty()) {
        if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
            print_start_line(sim_line ? "simulated target" : options.device.c_str(),
                             115200ul / divisor);
        status = console_loop();
    } else {
        status = gdb_server_run();
    }
    terminal_restore();
    if (trace) {
        trace->detach();
        if (!trace->finish(error)) {
            report(error);
            status = 1;
        }
        fputs(trace->figures_text().c_str(), stderr);
    }
    platform_uart().attach(nullptr);
    return status;
}
