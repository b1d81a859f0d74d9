// The soak's counting relay between rmon's pseudo-terminal and rmon-target's: it passes every
// byte on, counts bytes, frames and requests sent again unchanged, can take the checksum bytes
// off data blocks toward the host, and holds host bytes back while the target owes a lot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "simulator/faults.h"
#include "wire/packing.h"

// The descriptors the relay serves: rmon's line (the master of its pseudo-terminal), the
// target's pseudo-terminal, and rmon-target's standard output.
struct RelayEnds {
    int host = -1;
    int target = -1;
    int target_out = -1;
};

// Follows the host's frames: counts them and the requests sent again unchanged, bounds what
// the target still owes, and finds the checksum bytes of each data block toward the host, to
// take them off with the given probability per block byte. A packed block's size is read from
// its header, in either direction.
class ChecksumCutter {
  public:
    ChecksumCutter(double rate, uint64_t seed) : rate_(rate), rng_(seed) {}

    // A byte from the host.
    void host_byte(uint8_t b);

    // The next byte toward the host, b: true when it is to be taken off.
    bool cut_next(uint8_t b);

    uint64_t blocks_cut = 0;  // data blocks whose checksum was taken off
    uint64_t cut = 0;         // bytes taken off
    uint64_t frames = 0;      // frames the host sent
    uint64_t repeats = 0;     // requests (other than SYNC) equal to the request before them
    uint64_t owed = 0;        // bytes the monitor will still send for the frames so far

  private:
    // A packed block's header as it comes, and the bytes of the block after it.
    struct Header {
        uint8_t bytes[PACK_HEADER_BYTES] = {};
        int have = PACK_HEADER_BYTES;  // all of them: none awaited
        uint32_t rest = 0;
        // Takes a byte; true when it completes the header (rest then holds the rest).
        bool take(uint8_t b);
        uint32_t size() const { return PACK_HEADER_BYTES + rest; }
    };
    void frame_done();
    void draw(uint32_t block);

    double rate_;
    simtarget::FaultRng rng_;
    protocol::FrameParser parser_;
    std::vector<uint8_t> last_request_;
    uint32_t skip_ = 0;
    uint32_t before_sum_ = 0;
    uint32_t sum_left_ = 0;
    bool cutting_ = false;
    bool acked_ = false;  // the answer's first byte (the ACK) has gone by
    Header host_header_, target_header_;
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
