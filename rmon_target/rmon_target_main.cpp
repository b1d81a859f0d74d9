// rmon-target: the simulated monitor served on a pseudo-terminal or serial device.
#include <cstdio>
#include <string>

#include "rmon_target/rmon_target.h"

int main(int argc, char **argv) {
    TargetOptions options;
    std::string error;
    if (!parse_target_options(argc, argv, options, error)) {
        std::fprintf(stderr, "rmon-target: %s (see rmon-target --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(target_usage(), stdout);
        return 0;
    }
    return run_rmon_target(options);
}
