// rmon-target's options: a table of the flags and of the options that name a file, and the two
// options with a value to check.
#include "rmon_target/target_options.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Turns the command line into a TargetOptions. Each argument is looked up first among the flags,
// then among the options that take a value; file and device names are stored as given, while
// --faults and --seed go through a parser that can refuse them. The words are gathered in a local
// TargetOptions, and the caller's copy is written only after all of them parsed and the replay
// check passed. A failure at any step returns false with the reason in error.
struct FlagOption {
    const char *name;
    bool TargetOptions::*flag;
};
const FlagOption FLAGS[] = {{"--help", &TargetOptions::help},
                            {"-h", &TargetOptions::help},
                            {"--pace", &TargetOptions::pace},
                            {"--strict-speed", &TargetOptions::strict_speed}};

// A row here is enough for an option to be parsed, since parse_option uses the table both to see
// that a value must follow and to find the member that stores it.
struct TextOption {
    const char *name;
    std::string TargetOptions::*text;
};
const TextOption TEXTS[] = {
    {"--line", &TargetOptions::line},           {"--main", &TargetOptions::main_file},
    {"--card", &TargetOptions::card_file},      {"--save-main", &TargetOptions::save_main},
    {"--save-card", &TargetOptions::save_card}, {"--log", &TargetOptions::log_file},
    {"--replay", &TargetOptions::replay_file}};

// --faults and --seed from their text.
bool parse_value(const std::string &arg, const std::string &text, TargetOptions &o,
                 std::string &error) {
    if (arg == "--faults") {
        std::string why;
        if (parse_faults(text.c_str(), o.faults, why)) return true;
        error = "--faults: " + why;
        return false;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good seed.
    errno = 0;
    // Base 0 takes the base from the prefix: "16" is 16, "0x10" is 16 and "010" is 8.
    unsigned long long seed = std::strtoull(text.c_str(), &end, 0);
    // Empty text would convert to 0 with nothing left over, and "-1" would wrap to the largest
    // value without an error, so both need their own test. *end catches trailing characters, as in
    // "12x".
    if (text.empty() || *end || errno || text[0] == '-') {
        error = "--seed needs a non-negative whole number, not '" + text + "'";
        return false;
    }
    o.seed = seed;
    return true;
}

// A replay answers from the recording alone: the first option given that it cannot go with,
// or nullptr.
const char *conflict_with_replay(const TargetOptions &o) {
    // The order of this table, not of the command line, decides which conflict is named: "--pace
    // --main a --replay t" reports --main.
    const struct {
        bool given;
        const char *name;
    } others[] = {{!o.main_file.empty(), "--main"},
                  {!o.card_file.empty(), "--card"},
                  {!o.save_main.empty(), "--save-main"},
                  {!o.save_card.empty(), "--save-card"},
                  {!o.log_file.empty(), "--log"},
                  {o.pace, "--pace"},
                  {o.strict_speed, "--strict-speed"},
                  {o.faults.any_line() || o.faults.nak > 0, "--faults"}};
    for (const auto &other : others) {
        if (other.given) return other.name;
    }
    return nullptr;
}

// The option at argv[i] (and its value, moving i on); false with error set.
bool parse_option(int argc, char **argv, int &i, TargetOptions &o, std::string &error) {
    std::string arg = argv[i];
    for (const FlagOption &f : FLAGS) {
        if (arg != f.name) continue;
        o.*f.flag = true;
        return true;
    }
    bool takes_value = arg == "--faults" || arg == "--seed";
    for (const TextOption &t : TEXTS) takes_value = takes_value || arg == t.name;
    // Tested before the value is looked for, so an unknown word at the end of the line is called
    // unknown rather than short of a value.
    if (!takes_value) {
        error = "unknown option '" + arg + "'";
        return false;
    }
    if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
    }
    // Moves the caller's index onto the value; the caller's own ++i then steps past it.
    std::string value = argv[++i];
    for (const TextOption &t : TEXTS) {
        if (arg != t.name) continue;
        o.*t.text = value;
        return true;
    }
    return parse_value(arg, value, o, error);
}

}  // namespace

// Written by hand, not built from the tables, so a new option needs its line here too.
const char *target_usage() {
    return "usage: rmon-target [options]\n"
           "Serves the simulated monitor. Without --line it makes a pseudo-terminal and\n"
           "prints the path of its slave side as the first line of standard output.\n"
           "  --line DEVICE      serve on a serial device (raw 8N1, speed follows BAUD)\n"
           "  --main FILE        load FILE into main memory at address 0 at start\n"
           "  --card FILE        load FILE into card memory at address 0 at start\n"
           "  --save-main FILE   write main memory (1 MiB) to FILE at exit\n"
           "  --save-card FILE   write card memory (512 KiB) to FILE at exit\n"
           "  --pace             move bytes no faster than the current rate allows\n"
           "  --strict-speed     garble bytes while the pty's speed differs from the target's\n"
           "  --faults LIST      inject faults, e.g. drop=1e-4,flip=1e-4,stall=0.001,stallms=50,"
           "nak=0.01\n"
           "  --seed N           seed of the fault generators (default 1)\n"
           "  --log FILE         write one line per request to FILE\n"
           "  --replay TRACE     answer each frame with what the line trace TRACE (from rmon\n"
           "                     --trace) recorded after it; report the first frame that differs\n"
           "  --help             show this text\n"
           "Text printed by target code goes to standard output after the path line.\n"
           "SIGINT or SIGTERM ends the program.\n";
}

bool parse_target_options(int argc, char **argv, TargetOptions &out, std::string &error) {
    TargetOptions o;
    for (int i = 1; i < argc; ++i) {
        if (!parse_option(argc, argv, i, o, error)) return false;
    }
    // Checked after the loop, so --replay conflicts wherever it stands among the options.
    if (!o.replay_file.empty()) {
        if (const char *other = conflict_with_replay(o)) {
            error = std::string(other) + " cannot be used with --replay";
            return false;
        }
    }
    out = o;
    return true;
}
