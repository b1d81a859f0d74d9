// Option parsing: "--name value" and "--name=value" alike.
#include "app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "console/rates.h"

// Turns command-line arguments and configuration settings into an Options through a single table,
// FLAGS, whose rows pair a name with a setter. parse_options walks the arguments with take_flag,
// which looks up the row, finds the value and calls the setter; flags_agree then checks the
// combination once the last argument is in. apply_setting enters the same table with one name and
// value from the configuration file. Setters write to a Parsed, a working copy, and the caller's
// Options is assigned only when everything succeeded, so a failure leaves it as it was.
const char *usage_text() {
    // Written by hand, not built from FLAGS: an option added to the table, or a limit changed in a
    // setter, has to be changed here too.
    return "usage: rmon [--line DEVICE] [--timeout SECONDS] [--rate BAUD] [--trace FILE]\n"
           "            [--stats] [--verify] [--extensions] [--log FILE]\n"
           "       rmon --sim [--faults LIST] [--seed N] [--pace] [--rate BAUD]\n"
           "                  [--timeout SECONDS] [--trace FILE] [--stats] [--verify]\n"
           "                  [--extensions] [--log FILE]\n"
           "       rmon --gdb PORT|- with either form's options\n"
           "       rmon -t NAME | --no-config with any of these\n"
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
           "  --extensions       use the monitor's extensions where it has them (asked once):\n"
           "                     --verify checks each block by the monitor's CRC-32 of it\n"
           "  --gdb PORT|-       serve GDB's remote protocol on 127.0.0.1:PORT, or on\n"
           "                     standard input and output (target remote | rmon --gdb -)\n"
           "  --log FILE         append the session to FILE: each command as typed, with its\n"
           "                     time, and what it printed (not with --gdb)\n"
           "  -t, --target NAME  use the settings of section [NAME] of the configuration file\n"
           "  --no-config        do not read the configuration file\n"
           "  --list             list the serial ports of this machine\n"
           "  --help             show this text\n"
           "  --version          show the version\n"
           "\n"
           "The settings line, rate, timeout, verify, extensions and log are read first from\n"
           "$XDG_CONFIG_HOME/rmon/config, else ~/.config/rmon/config (name = value lines,\n"
           "# comments, [NAME] sections); the options given override them.\n"
           "\n"
           "Exit status: 0 when every command succeeded; 1 when a command failed, was given\n"
           "up or was refused, when the console's output could not be written, or when the\n"
           "program could not start.\n";
}

namespace {

// A rate of B's table in plain decimal, written out in full: B's two-character keys are not
// taken, so that 110 cannot stand for 115200.
bool parse_rate(const std::string &text, uint16_t &divisor) {
    // The length and digit tests come before std::stoul, which throws on text without digits and
    // on overflow; six digits at most also fit uint32_t. A leading zero is refused, so neither "0"
    // nor "09600" reaches the table.
    if (text.empty() || text.size() > 6 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return rate_by_baud((uint32_t)std::stoul(text), divisor);
}

// What the flags have set so far, and what the checks after the last one need.
struct Parsed {
    // Begins as a copy of the options to build on, so whatever no flag touches keeps its earlier
    // value.
    Options options;
    // Set only while the flags of one command line are parsed. A line setting from the
    // configuration file marks a Parsed that apply_setting throws away, so such a setting does not
    // clash with --sim.
    bool line_given = false;
    std::string sim_only;  // the last flag given that only the simulated target takes
};

// The flags with a value: true when it does, false with a one-line message in error.
bool set_line(const std::string &value, Parsed &p, std::string &error) {
    if (value.empty()) {
        error = "--line needs a device";
        return false;
    }
    p.options.device = value;
    p.line_given = true;
    return true;
}

bool set_faults(const std::string &value, Parsed &p, std::string &error) {
    std::string why;
    if (parse_faults(value.c_str(), p.options.sim.faults, why)) return true;
    error = "--faults: " + why;
    return false;
}

bool set_seed(const std::string &value, Parsed &p, std::string &error) {
    char *end = nullptr;
    // strtoull reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    // Base 0 takes C notation: "0x10" is 16 and "010" is 8.
    unsigned long long seed = strtoull(value.c_str(), &end, 0);
    // *end catches trailing text such as "12x". The test for '-' is needed because strtoull
    // accepts a sign and wraps the number: "-1" would become the largest seed.
    if (value.empty() || *end || errno || value[0] == '-') {
        error = "--seed needs a whole number, not '" + value + "'";
        return false;
    }
    p.options.sim.seed = seed;
    return true;
}

bool set_trace(const std::string &value, Parsed &p, std::string &error) {
    // An empty trace_file means no trace to make_trace, so an empty name has to be refused here
    // rather than pass for the option not being given.
    if (value.empty()) {
        error = "--trace needs a file name";
        return false;
    }
    p.options.trace_file = value;
    return true;
}

bool set_rate(const std::string &value, Parsed &p, std::string &error) {
    if (parse_rate(value, p.options.divisor)) return true;
    // The message lists the rates from the same table that lookups use, so it stays right when a
    // rate is added or removed.
    error = "--rate needs one of";
    for (int row = 0; row < RATE_COUNT; row++)
        error += (row ? ", " : " ") + std::to_string(rate_baud(row));
    error += ", not '" + value + "'";
    return false;
}

bool set_gdb(const std::string &value, Parsed &p, std::string &error) {
    // The tests run in this order for a reason: only one to five digits reach std::stoul, which
    // then cannot throw. "70000" gets that far and fails the range test; "0" passes, and
    // gdb_server_open takes it as any free port.
    if (value != "-" &&
        (value.empty() || value.size() > 5 ||
         value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) > 65535)) {
        error = "--gdb needs a TCP port or -, not '" + value + "'";
        return false;
    }
    // Kept as text because three cases must stay apart: empty runs the console, "-" serves
    // standard input and output, and digits name a port.
    p.options.gdb = value;
    return true;
}

bool set_log(const std::string &value, Parsed &p, std::string &error) {
    if (value.empty()) {
        error = "--log needs a file name";
        return false;
    }
    p.options.log_file = value;
    return true;
}

bool set_target(const std::string &value, Parsed &p, std::string &error) {
    // An empty target stands for no section asked for in apply_config_text, so it cannot be a
    // name.
    if (value.empty()) {
        error = "--target needs a section name";
        return false;
    }
    p.options.target = value;
    return true;
}

bool set_timeout(const std::string &value, Parsed &p, std::string &error) {
    char *end = nullptr;
    double seconds = strtod(value.c_str(), &end);
    // strtod also reads "inf" and "nan", which isfinite refuses, as it does an overflow such as
    // "1e999". The upper limit keeps the later conversion to nanoseconds in range: 1e6 s is 1e15
    // ns, well within 64 bits.
    if (value.empty() || *end || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
        error = "--timeout needs a number of seconds, not '" + value + "'";
        return false;
    }
    p.options.timeout = seconds;
    return true;
}

// The flags without a value, which always do. A switch is given "" on the command line,
// "yes" or "no" in the configuration file.
template <Options::Mode mode>
bool set_mode(const std::string &, Parsed &p, std::string &) {
    // The last mode given wins: "--sim --help" shows the help, "--help --sim" starts a session.
    p.options.mode = mode;
    return true;
}

bool set_pace(const std::string &, Parsed &p, std::string &) {
    p.options.sim.pace = true;
    return true;
}

bool set_stats(const std::string &, Parsed &p, std::string &) {
    p.options.stats = true;
    return true;
}

bool set_verify(const std::string &value, Parsed &p, std::string &) {
    // Anything but "no" turns it on, which covers both the "" of the command line and "yes";
    // apply_setting has already refused other words.
    p.options.verify = value != "no";
    return true;
}

bool set_extensions(const std::string &value, Parsed &p, std::string &) {
    p.options.extensions = value != "no";
    return true;
}

bool set_no_config(const std::string &, Parsed &p, std::string &) {
    p.options.no_config = true;
    return true;
}

enum Takes { NO_VALUE, VALUE };
enum Line { ANY_LINE, SIM_ONLY };       // SIM_ONLY: only the simulated target takes it
enum Where { COMMAND_LINE, FILE_TOO };  // FILE_TOO: a setting of the configuration file too

// One row of the option table. The name is stored with its dashes, as it is compared and as it
// appears in messages. A setter that can fail starts its message with the long name, because
// apply_setting cuts the dashes off that prefix.
struct Flag {
    const char *name;
    Takes takes;
    Line line;
    Where where;
    bool (*set)(const std::string &value, Parsed &p, std::string &error);
};

const Flag FLAGS[] = {
    {"--help", NO_VALUE, ANY_LINE, COMMAND_LINE, set_mode<Options::HELP>},
    {"--version", NO_VALUE, ANY_LINE, COMMAND_LINE, set_mode<Options::VERSION>},
    {"--list", NO_VALUE, ANY_LINE, COMMAND_LINE, set_mode<Options::LIST>},
    {"--sim", NO_VALUE, ANY_LINE, COMMAND_LINE, set_mode<Options::SIM>},
    {"--line", VALUE, ANY_LINE, FILE_TOO, set_line},
    {"--pace", NO_VALUE, SIM_ONLY, COMMAND_LINE, set_pace},
    {"--faults", VALUE, SIM_ONLY, COMMAND_LINE, set_faults},
    {"--seed", VALUE, SIM_ONLY, COMMAND_LINE, set_seed},
    {"--trace", VALUE, ANY_LINE, COMMAND_LINE, set_trace},
    {"--stats", NO_VALUE, ANY_LINE, COMMAND_LINE, set_stats},
    {"--verify", NO_VALUE, ANY_LINE, FILE_TOO, set_verify},
    {"--extensions", NO_VALUE, ANY_LINE, FILE_TOO, set_extensions},
    {"--rate", VALUE, ANY_LINE, FILE_TOO, set_rate},
    {"--gdb", VALUE, ANY_LINE, COMMAND_LINE, set_gdb},
    {"--timeout", VALUE, ANY_LINE, FILE_TOO, set_timeout},
    {"--log", VALUE, ANY_LINE, FILE_TOO, set_log},
    {"--target", VALUE, ANY_LINE, COMMAND_LINE, set_target},
    {"-t", VALUE, ANY_LINE, COMMAND_LINE, set_target},
    {"--no-config", NO_VALUE, ANY_LINE, COMMAND_LINE, set_no_config},
};

// The flag called name, or nullptr.
const Flag *find_flag(const std::string &name) {
    // Names must match whole, so an abbreviation such as "--time" is unknown.
    for (const Flag &flag : FLAGS)
        if (name == flag.name) return &flag;
    return nullptr;
}

// Takes the flag at argv[i] ("--name value" or "--name=value"), and its value; i ends on the
// last argument taken. False with a one-line message in error.
bool take_flag(int argc, const char *const *argv, int &i, Parsed &p, std::string &error) {
    std::string arg = argv[i], name = arg, value;
    size_t eq = arg.find('=');
    // Only arguments starting with "--" are split, at the first '=': "--log=a=b" gives the value
    // "a=b", while "-t=lab" is looked up whole and is unknown.
    bool has_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (has_value) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
    const Flag *flag = find_flag(name);
    if (!flag) {
        error = "unknown option " + arg + " (try --help)";
        return false;
    }
    if (has_value && flag->takes == NO_VALUE) {
        error = name + " takes no value";
        return false;
    }
    if (flag->takes == VALUE && !has_value) {
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like. That lets "--gdb -" work, and it also
        // makes "--log --stats" log to a file named "--stats".
        value = argv[++i];
    }
    if (!flag->set(value, p, error)) return false;
    if (flag->line == SIM_ONLY) p.sim_only = name;
    return true;
}

// True when the flags given go together; false with a one-line message in error.
bool flags_agree(const Parsed &p, std::string &error) {
    Options::Mode mode = p.options.mode;
    if (mode == Options::SIM && p.line_given) {
        error = "--line and --sim cannot be used together";
        return false;
    }
    // --help and --version are let through since they run no session; --list is not, so "--pace
    // --list" is refused.
    if (mode != Options::SIM && !p.sim_only.empty() && mode != Options::HELP &&
        mode != Options::VERSION) {
        error = p.sim_only + " needs --sim";
        return false;
    }
    if (p.options.no_config && !p.options.target.empty()) {
        error = "--target and --no-config cannot be used together";
        return false;
    }
    return true;
}

}  // namespace

bool apply_setting(const std::string &name, const std::string &value, Options &options,
                   std::string &error) {
    // Settings are named without dashes: "rate" finds "--rate". The short "-t" cannot be reached
    // this way, since "t" becomes "--t".
    const Flag *flag = find_flag("--" + name);
    if (!flag || name.empty() || name[0] == '-') {
        error = "unknown setting \"" + name + "\"";
        return false;
    }
    if (flag->where != FILE_TOO) {
        error = "\"" + name + "\" is an option of the command line only (" + flag->name + ")";
        return false;
    }
    if (flag->takes == NO_VALUE && value != "yes" && value != "no") {
        error = name + " is yes or no, not '" + value + "'";
        return false;
    }
    // The setter works on a copy, and only its options are copied back; flags_agree is not run for
    // settings.
    Parsed p;
    p.options = options;
    if (!flag->set(value, p, error)) {
        // The option's own message, named as the setting: "rate needs one of ..."
        if (error.rfind(flag->name, 0) == 0) error.erase(0, 2);
        return false;
    }
    options = p.options;
    return true;
}

bool parse_options(int argc, const char *const *argv, Options &out, std::string &error,
                   const Options &start) {
    // load_options parses the same arguments twice, first to learn the target and whether to read
    // the file, then over the file's settings. Parsing must therefore have no effect beyond out
    // and error.
    Parsed p;
    p.options = start;
    // take_flag moves i on to a value it takes, and the loop then steps past it.
    for (int i = 1; i < argc; i++)
        if (!take_flag(argc, argv, i, p, error)) return false;
    if (!flags_agree(p, error)) return false;
    out = p.options;
    return true;
}
