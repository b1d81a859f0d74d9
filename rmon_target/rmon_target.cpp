// rmon-target's two sessions, each a sequence over the parts: the memories or the recording,
// the port, and the pump over a responder.
#include "rmon_target/rmon_target.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "rmon_target/memory_images.h"
#include "rmon_target/pump.h"
#include "rmon_target/replay_responder.h"
#include "rmon_target/target_port.h"
#include "rmon_target/target_responder.h"
#include "simulator/sim_target.h"
#include "trace/replay.h"
#include "wire/wire.h"

namespace {

// Opens the file --log names and has target write one line per request into it; nullptr
// (reported) when it cannot be written.
FILE *open_log(const std::string &path, SimTarget &target) {
    FILE *log = std::fopen(path.c_str(), "w");
    if (!log) {
        std::fprintf(stderr, "rmon-target: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    target.set_log([log](const std::string &line) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    });
    return log;
}

// The simulated monitor, until a stop signal.
int serve_target(const TargetOptions &options) {
    SimTarget target;
    std::string error;
    if (!load_images(options, target, error)) {
        std::fprintf(stderr, "rmon-target: %s\n", error.c_str());
        return 2;
    }
    FILE *log = nullptr;
    if (!options.log_file.empty() && !(log = open_log(options.log_file, target))) return 2;

    // A paced byte is written when its slot comes; the kernel's default timer slack (50 us)
    // would make most of them later than that.
    if (options.pace) prctl(PR_SET_TIMERSLACK, 1UL);

    TargetPort port;
    if (!port.open(options.line, target.divisor())) {
        if (options.line.empty()) {
            std::fprintf(stderr, "rmon-target: cannot create a pseudo-terminal: %s\n",
                         std::strerror(errno));
        } else {
            std::fprintf(stderr, "rmon-target: cannot open %s as a serial line: %s\n",
                         options.line.c_str(), std::strerror(errno));
        }
        return 2;
    }
    port.announce();

    TargetResponder responder(target, port, options);
    pump(port, responder);

    int status = save_images(options, target) ? 0 : 1;
    if (log) std::fclose(log);
    port.close();
    return status;
}

// A recorded session: each frame of the host is checked against the trace and answered with
// the bytes recorded after it, until the host closes the line or a frame differs.
int serve_replay(const TargetOptions &options) {
    Replay replay;
    std::ifstream in(options.replay_file);
    std::string error;
    if (!in) {
        std::fprintf(stderr, "rmon-target: cannot open %s: %s\n", options.replay_file.c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!replay.load(in, error)) {
        std::fprintf(stderr, "rmon-target: %s: %s\n", options.replay_file.c_str(), error.c_str());
        return 2;
    }

    TargetPort port;
    if (!port.open(options.line, START_DIVISOR)) {
        std::fprintf(stderr, "rmon-target: cannot open %s: %s\n",
                     options.line.empty() ? "a pseudo-terminal" : options.line.c_str(),
                     std::strerror(errno));
        return 2;
    }
    port.announce();

    ReplayResponder responder(replay);
    pump(port, responder);

    if (!replay.failed()) replay.host_gone();
    port.close();
    if (replay.failed()) {
        std::fputs(replay.report().c_str(), stderr);
        return 1;
    }
    std::fprintf(stderr, "rmon-target: the session matched the recording (%zu frames)\n",
                 replay.frames());
    return 0;
}

}  // namespace

int run_rmon_target(const TargetOptions &options) {
    return options.replay_file.empty() ? serve_target(options) : serve_replay(options);
}
