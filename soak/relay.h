// The soak's counting relay between rmon's pseudo-terminal and rmon-target's: it passes every
// byte on, counts bytes, frames and requests sent again unchanged, can take the checksum bytes
// off data blocks toward the host, and holds host bytes back while the target owes a lot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The descriptors the relay serves: rmon's line (the master of its pseudo-terminal), the
// target's pseudo-terminal, and rmon-target's standard output.
struct RelayEnds {
    int host = -1;
    int target = -1;
    int target_out = -1;
};

// What went through the relay.
struct RelayCounts {
    uint64_t to_target = 0;   // bytes the host sent
    uint64_t to_host = 0;     // bytes the host was given
    uint64_t cut = 0;         // checksum bytes taken off
    uint64_t blocks_cut = 0;  // data blocks whose checksum was taken off
    uint64_t frames = 0;      // frames the host sent
    uint64_t repeats = 0;     // requests (other than SYNC) equal to the request before them
    bool hung = false;        // rmon outlived the watchdog and was killed
};

// Relays until rmon (pid) has ended and 0.2 s more, or kills it after watchdog seconds.
// Per byte of a data block toward the host, its checksum goes missing with probability
// miss_sum (drawn from seed). What rmon-target prints is appended to target_text.
RelayCounts run_relay(const RelayEnds &ends, pid_t rmon, double watchdog, double miss_sum,
                      uint64_t seed, std::string &target_text);
