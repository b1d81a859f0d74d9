// Option parsing: "--name value" and "--name=value" alike.
#include "app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "console/rates.h"

const char *usage_text() {
    return "usage: rmon [--line DEVICE] [--timeout SECONDS] [--rate BAUD] [--trace FILE]\n"
           "            [--stats] [--verify]\n"
           "       rmon --sim [--faults LIST] [--seed N] [--pace] [--rate BAUD]\n"
           "                  [--timeout SECONDS] [--trace FILE] [--stats] [--verify]\n"
           "       rmon --gdb PORT|- with either form's options\n"
           "       rmon --list | --help | --version\n"
           "\n"
           "Inspects and controls a remote x86 target through its resident monitor.\n"
           "Without --line or --sim the first serial port, /dev/ttyS0, is used.\n"
           "  --line DEVICE      use this serial device (/dev/ttyUSB0, a pseudo-terminal, ...)\n"
           "  --sim              use the built-in simulated target\n"
           "  --faults LIST      inject line faults into the simulated target,\n"
           "                     e.g. drop=1e-4,flip=1e-4,nak=0.01\n"
           "  --seed N           seed for the injected faults (default 1)\n"
           "  --pace             pace the simulated line at the programmed rate\n"
           "  --rate BAUD        start the line at this rate of B (115200 ... 75) instead of\n"
           "                     9600, to reach a target left there; with --sim the\n"
           "                     simulated target starts there too\n"
           "  --timeout SECONDS  a command that waits this long for an answer gives up as if a\n"
           "                     key had been pressed\n"
           "  --trace FILE       write every frame, answer and data phase on the line to FILE\n"
           "  --stats            print the link's figures to standard error at exit\n"
           "  --verify           read every block written into the target back and write it\n"
           "                     again if it differs; read every block saved until two\n"
           "                     reads agree (catches what the checksum cannot)\n"
           "  --gdb PORT|-       serve GDB's remote protocol on 127.0.0.1:PORT, or on\n"
           "                     standard input and output (target remote | rmon --gdb -)\n"
           "  --list             list the serial ports of this machine\n"
           "  --help             show this text\n"
           "  --version          show the version\n"
           "\n"
           "Exit status: 0 when every command succeeded; 1 when a command failed, was given\n"
           "up or was refused, when the console's output could not be written, or when the\n"
           "program could not start.\n";
}

namespace {

// A rate of B's table in plain decimal, written out in full: B's two-character keys are not
// taken, so that 110 cannot stand for 115200.
bool parse_rate(const std::string &text, uint16_t &divisor) {
    if (text.empty() || text.size() > 6 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return rate_by_baud((uint32_t)std::stoul(text), divisor);
}

}  // namespace

bool parse_options(int argc, const char *const *argv, Options &out, std::string &error) {
    Options o;
    bool line_given = false, sim_only_given = false;
    std::string sim_only;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string name = arg, value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        auto take = [&]() {
            if (has_value) return true;
            if (i + 1 >= argc) {
                error = name + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto no_value = [&]() {
            if (has_value) error = name + " takes no value";
            return !has_value;
        };
        if (name == "--help") {
            if (!no_value()) return false;
            o.mode = Options::HELP;
        } else if (name == "--version") {
            if (!no_value()) return false;
            o.mode = Options::VERSION;
        } else if (name == "--list") {
            if (!no_value()) return false;
            o.mode = Options::LIST;
        } else if (name == "--sim") {
            if (!no_value()) return false;
            o.mode = Options::SIM;
        } else if (name == "--line") {
            if (!take()) return false;
            if (value.empty()) {
                error = "--line needs a device";
                return false;
            }
            o.device = value;
            line_given = true;
        } else if (name == "--pace") {
            if (!no_value()) return false;
            o.sim.pace = true;
            sim_only_given = true;
            sim_only = name;
        } else if (name == "--faults") {
            if (!take()) return false;
            std::string why;
            if (!parse_faults(value.c_str(), o.sim.faults, why)) {
                error = "--faults: " + why;
                return false;
            }
            sim_only_given = true;
            sim_only = name;
        } else if (name == "--seed") {
            if (!take()) return false;
            char *end = nullptr;
            errno = 0;
            unsigned long long seed = strtoull(value.c_str(), &end, 0);
            if (value.empty() || *end || errno || value[0] == '-') {
                error = "--seed needs a whole number, not '" + value + "'";
                return false;
            }
            o.sim.seed = seed;
            sim_only_given = true;
            sim_only = name;
        } else if (name == "--trace") {
            if (!take()) return false;
            if (value.empty()) {
                error = "--trace needs a file name";
                return false;
            }
            o.trace_file = value;
        } else if (name == "--stats") {
            if (!no_value()) return false;
            o.stats = true;
        } else if (name == "--verify") {
            if (!no_value()) return false;
            o.verify = true;
        } else if (name == "--rate") {
            if (!take()) return false;
            if (!parse_rate(value, o.divisor)) {
                error = "--rate needs one of";
                for (int row = 0; row < RATE_COUNT; row++)
                    error += (row ? ", " : " ") + std::to_string(rate_baud(row));
                error += ", not '" + value + "'";
                return false;
            }
        } else if (name == "--gdb") {
            if (!take()) return false;
            if (value != "-" && (value.empty() || value.size() > 5 ||
                                 value.find_first_not_of("0123456789") != std::string::npos ||
                                 std::stoul(value) > 65535)) {
                error = "--gdb needs a TCP port or -, not '" + value + "'";
                return false;
            }
            o.gdb = value;
        } else if (name == "--timeout") {
            if (!take()) return false;
            char *end = nullptr;
            double seconds = strtod(value.c_str(), &end);
            if (value.empty() || *end || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
                error = "--timeout needs a number of seconds, not '" + value + "'";
                return false;
            }
            o.timeout = seconds;
        } else {
            error = "unknown option " + arg + " (try --help)";
            return false;
        }
    }
    if (o.mode == Options::SIM && line_given) {
        error = "--line and --sim cannot be used together";
        return false;
    }
    if (o.mode != Options::SIM && sim_only_given && o.mode != Options::HELP &&
        o.mode != Options::VERSION) {
        error = sim_only + " needs --sim";
        return false;
    }
    out = o;
    return true;
}
