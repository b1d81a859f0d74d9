// rmon's entry: picks the line behind the UART model from the command line, then runs the
// console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "platform/services.h"
#include "target/sim_line.h"
#include "target/sim_target.h"

namespace {

// Turns the command line into simulator options, then connects the simulated target, its line and
// the UART model before handing control to the console. Options are taken from left to right, and
// the first error, --help or --version ends the program at once. Nothing is built until the whole
// line has parsed.
const char *const usage_text =
    "usage: rmon [--sim [--faults SPEC] [--seed N] [--pace]]\n"
    "\n"
    "Inspects and controls a remote x86 target through its resident monitor.\n"
    "  --sim          use the built-in simulated target\n"
    "  --faults SPEC  inject line faults into the simulated target, e.g. drop=1e-4,nak=0.01\n"
    "  --seed N       seed for the injected faults (default 1)\n"
    "  --pace         pace the simulated line at the programmed rate\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

int fail(const std::string &message) {
    fprintf(stderr, "rmon: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    bool sim = false;
    SimLineOptions sim_options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, whatever it looks like: in "--faults
        // --pace" the second word becomes the fault specification.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--version") {
            puts("rmon 0.1.0");
            return 0;
        } else if (arg == "--sim") {
            sim = true;
        } else if (arg == "--pace") {
            sim_options.pace = true;
        } else if (arg == "--faults") {
            const char *spec = value("--faults");
            if (!spec) return fail("--faults needs a value");
            std::string error;
            if (!parse_faults(spec, sim_options.faults, error)) return fail(error);
        } else if (arg == "--seed") {
            const char *seed = value("--seed");
            char *end = nullptr;
            // An empty argument needs its own test: strtoull would stop at its end and pass it as
            // seed 0.
            if (!seed || !*seed) return fail("--seed needs a number");
            // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. With "12x", end stops at the
            // x and the seed is refused.
            sim_options.seed = strtoull(seed, &end, 0);
            if (*end) return fail(std::string("bad seed: ") + seed);
        } else {
            return fail("unknown option " + arg + " (try --help)");
        }
    }
    if (!sim) return fail("no line given (use --sim)");

    // The UART model keeps using these objects while the console runs, so they must live until
    // console_loop returns.
    SimTarget target;
    target.set_output_sink([](char c) { fputc(c, stderr); });
    SimLine line(target, sim_options);
    platform_uart().attach(&line);
    return console_loop();
}
