// rmon-soak: runs one fault-soak session and prints its result as one line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "soak/soak_session.h"

namespace {

// Turns the command line into a SoakOptions, runs the session with it and writes the result line
// to standard output. Complaints about the arguments go to standard error instead, so a caller can
// parse standard output as figures alone.
const char *const usage_text =
    "usage: rmon-soak --rmon PATH --target PATH --program PATH --work DIR\n"
    "                 [--faults LIST] [--seed N] [--miss-sum RATE] [--timeout S]\n"
    "                 [--watchdog S] [--baseline REQUESTS] [--keep] [--verify]\n"
    "                 [--extensions]\n"
    "Runs one session of rmon against rmon-target and prints one line of figures.\n";

}  // namespace

int main(int argc, char **argv) {
    SoakOptions o;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Captures i by reference and steps it past the value, so a branch must call it just once.
        // The value is taken as it stands: "--work --keep" names a directory "--keep" and sets no
        // flag.
        auto take = [&]() -> std::string {
            if (!value) {
                fprintf(stderr, "rmon-soak: %s needs a value\n", arg.c_str());
                exit(2);
            }
            i++;
            return value;
        };
        // Base 0 in strtoull reads a seed of 0x10 as 16 and 010 as 8; text without a number gives
        // 0, not an error.
        if (arg == "--rmon")
            o.rmon = take();
        else if (arg == "--target")
            o.target = take();
        else if (arg == "--program")
            o.program = take();
        else if (arg == "--work")
            o.work = take();
        else if (arg == "--faults")
            o.faults = take();
        else if (arg == "--seed")
            o.seed = strtoull(take().c_str(), nullptr, 0);
        else if (arg == "--miss-sum")
            o.miss_sum = atof(take().c_str());
        else if (arg == "--timeout")
            o.timeout = atof(take().c_str());
        else if (arg == "--watchdog")
            o.watchdog = atof(take().c_str());
        else if (arg == "--baseline")
            o.baseline = strtoull(take().c_str(), nullptr, 0);
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--verify")
            o.verify = true;
        else if (arg == "--extensions")
            o.extensions = true;
        else {
            fputs(usage_text, stderr);
            return 2;
        }
    }
    // An empty value, as in --work "", counts as missing too.
    if (o.rmon.empty() || o.target.empty() || o.program.empty() || o.work.empty()) {
        fputs(usage_text, stderr);
        return 2;
    }
    SoakResult r = run_soak_session(o);
    puts(soak_result_line(o, r).c_str());
    // Status 0 means the checks were made, even if commands failed or came out corrupt: those show
    // only in the line.
    return r.ran ? 0 : 2;
}
