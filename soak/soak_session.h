// One fault-soak session: rmon against rmon-target over pseudo-terminals, with a relay
// between them that counts every byte and frame and can take the checksum bytes off data
// blocks. The session is fixed (S, R changes, E/D round trips, P of a random 512 KB file,
// C of the example program, KM, KC); afterwards every output is checked byte for byte
// against the memories rmon-target saved at exit, and each command is classed as good,
// failed (it said so) or silently corrupt.
#pragma once

#include <cstdint>
#include <string>

struct SoakOptions {
    std::string rmon;       // the rmon executable
    std::string target;     // the rmon-target executable
    std::string program;    // the example program for C
    std::string work;       // folder for this session's files (made, removed unless kept)
    std::string faults;     // --faults of rmon-target ("" for none)
    uint64_t seed = 1;      // --seed of rmon-target, and of the random file and texts
    double miss_sum = 0;    // per byte of a data block: its two checksum bytes go missing
    double timeout = 30;    // rmon --timeout: seconds one command may wait
    double watchdog = 300;  // seconds after which the session counts as hung and is killed
    uint64_t baseline = 0;  // repeats of a fault-free session, for the retry count
    bool keep = false;      // keep the work folder even when everything matched
};

struct SoakResult {
    bool ran = false;  // false: the session could not be set up (see error)
    std::string error;
    bool hung = false;         // the watchdog had to kill rmon
    int commands = 0;          // commands checked
    int failed = 0;            // commands that reported a failure
    int corrupt = 0;           // commands that reported success with a wrong outcome
    int blind = 0;             // of those: every wrong block has the right byte sum, so the
                               // checksum could not see it (compensating errors)
    int stale = 0;             // of those: a block with another sum, that is an answer
                               // meant for another exchange taken for this one
    std::string corrupt_what;  // names of the corrupt commands
    uint64_t faults = 0;       // faults injected, all kinds
    uint64_t drops = 0, flips = 0, inserts = 0, stalls = 0, naks = 0, missing = 0;
    uint64_t requests = 0;   // frames the monitor logged (good and bad)
    uint64_t frames = 0;     // frames the host sent
    uint64_t repeats = 0;    // requests the host sent again unchanged
    uint64_t retries = 0;    // repeats beyond those of a fault-free session
    uint64_t to_target = 0;  // bytes the host sent
    uint64_t to_host = 0;    // bytes the host was given
    double seconds = 0;
};

// Runs one session; result.ran is false when it could not be set up.
SoakResult run_soak_session(const SoakOptions &options);

// The result as one line of name=value fields.
std::string soak_result_line(const SoakOptions &options, const SoakResult &result);
