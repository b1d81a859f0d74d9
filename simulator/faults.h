// Fault injection for the simulated line and monitor: the option string that describes the
// faults, and the seeded generator that makes them reproducible (same seed, same faults).
#pragma once

#include <cstdint>
#include <string>

// Probabilities are per byte (drop, flip, insert, stall, status) or per good frame (nak).
struct LineFaults {
    double drop = 0;         // the byte is lost on the line
    double flip = 0;         // one random bit of the byte is inverted
    double insert = 0;       // a random extra byte follows the byte
    double stall = 0;        // the line goes quiet for stall_ms before the byte moves on
    uint32_t stall_ms = 50;  // length of one stall, in milliseconds (1 ms = 1000 ticks)
    double nak = 0;          // the monitor answers 0x00 to a good frame and ignores it
    double status = 0;       // a byte reaches the host with a parity, framing or overrun bit

    // True when any per-byte line fault can happen.
    bool any_line() const { return drop > 0 || flip > 0 || insert > 0 || stall > 0 || status > 0; }
};

// Parses "drop=1e-4,flip=1e-4,insert=0,stall=0,stallms=50,nak=0.01,status=0": any subset, in
// any order, separated by commas. True and out filled on success; false and a one-line
// message in error for an unknown name, a missing '=', a malformed number, a probability
// outside 0..1 or a stall length outside 0..60000 ms. An empty text means no faults.
bool parse_faults(const char *text, LineFaults &out, std::string &error);

namespace simtarget {

// Small splitmix64 generator: cheap, seedable, identical sequences for identical seeds.
class FaultRng {
  public:
    explicit FaultRng(uint64_t seed = 1) : state_(seed) {}

    // The next 64 pseudo-random bits.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A uniform value in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

    // True with probability p (never for p <= 0).
    bool chance(double p) { return unit() < p; }

  private:
    uint64_t state_;
};

// The seed of one fault stream (stream 1 toward the target, 2 toward the host, 3 the
// monitor's), all drawn from one seed, so that the same seed gives the same faults everywhere.
inline uint64_t derive_seed(uint64_t seed, uint64_t stream) {
    FaultRng rng(seed ^ (stream * 0xD1B54A32D192ED03ull));
    return rng.next();
}

// What the line did to one byte: the bytes that move on (none when dropped, two when a byte
// was inserted), a stall before them, and line-status error bits for the host.
struct FaultedByte {
    int count = 1;
    uint8_t bytes[2] = {0, 0};
    uint32_t stall_ms = 0;
    uint8_t errors = 0;
};

// Applies the per-byte line faults of a LineFaults to a stream of bytes, in one direction.
class ByteFaults {
  public:
    // with_status: whether this direction can report status errors (only toward the host).
    ByteFaults(const LineFaults &wanted, uint64_t seed, bool with_status);

    // The fate of the next byte; draws the same number of random values for every byte.
    FaultedByte apply(uint8_t byte);

  private:
    LineFaults spec_;
    FaultRng rng_;
    bool with_status_;
};

}  // namespace simtarget
