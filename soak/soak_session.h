// One fault-soak session: rmon against rmon-target over pseudo-terminals, with a relay
// between them that counts every byte and frame and can take the checksum bytes off data
// blocks. The target starts with seeded random memories. The session is fixed (S, R changes,
// E/D round trips, P of a random 512 KB file, C of the example program, KM, KC; or a part of
// it); afterwards
// every output is checked byte for byte against what the target held (the memories
// rmon-target saved at exit, and its request log for what D and R read), and each command is
// classed as good, failed (it said so) or silently corrupt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/faults.h"
#include "wire/wire.h"

struct SoakOptions {
    std::string rmon;         // the rmon executable
    std::string target;       // the rmon-target executable
    std::string program;      // the example program for C
    std::string work;         // folder for this session's files (made, removed unless kept)
    std::string faults;       // --faults of rmon-target ("" for none)
    uint64_t seed = 1;        // --seed of rmon-target, and of the random file and texts
    double miss_sum = 0;      // per byte of a data block: its two checksum bytes go missing
    double timeout = 30;      // rmon --timeout: seconds one command may wait
    double watchdog = 300;    // seconds after which the session counts as hung and is killed
    uint64_t baseline = 0;    // repeats of a fault-free session, for the retry count
    bool keep = false;        // keep the work folder even when everything matched
    bool verify = false;      // rmon --verify: blocks read back after writing, read twice
    bool extensions = false;  // rmon --extensions: blocks checked by the monitor's DIGEST
    // The names of the session's commands to run, in the session's order (empty: all of
    // them), so that one long session can run as several shorter ones side by side.
    std::vector<std::string> only;
};

struct SoakResult {
    bool ran = false;  // false: the session could not be set up (see error)
    std::string error;
    bool hung = false;         // the watchdog had to kill rmon
    int commands = 0;          // commands checked
    int failed = 0;            // commands that reported a failure
    int corrupt = 0;           // commands that reported success with a wrong outcome
    int stale = 0;             // of those: a wrong 4 KB block is a copy of another block
                               // (data meant for another exchange taken for this one)
    int blind = 0;             // of those: not stale, and every wrong block has the right
                               // byte sum, so the checksum could not see it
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

using SoakBytes = std::vector<uint8_t>;

// How a wrong outcome came about, as far as its bytes tell.
enum class Wrong {
    none,   // got equals want
    stale,  // a wrong block equals another block of want or of a known image
    blind,  // not stale; every wrong block has the 16-bit byte sum of the right one
    other,  // neither (also: a different length)
};

// Compares got with want in blocks of block bytes. known: further images whose blocks count
// as copies (want's own blocks always do).
Wrong classify_wrong(const SoakBytes &want, const SoakBytes &got,
                     const std::vector<const SoakBytes *> &known, size_t block = BLOCK_BYTES);

// Fills image from rng, one 4 KB block in four with runs of a few values (a block that packs
// well), the others with random bytes (which do not pack), drawing a block again while its
// 16-bit byte sum is marked in used, and marks the sums it keeps: a block of one image then
// never passes for another block of any image made with the same used.
void random_image(simtarget::FaultRng &rng, SoakBytes &image, std::vector<bool> &used);

// What the target held where one of the session's reads looked, from its request log.
struct Held {
    bool exact = false;  // bytes is what it held; otherwise only sum is known
    SoakBytes bytes;
    long sum = -1;  // the checksum the target sent with the read (-1: none answered)
};

// For a dump of main memory at segment:offset, n bytes: the memory at exit, unless a write
// into the range completed after the dump's last answered read (then only that read's sum).
Held held_for_dump(const std::vector<std::string> &log, const SoakBytes &main_at_exit,
                   uint16_t segment, uint16_t offset, size_t n);

// The checksum of the last register block the target sent before log line end; -1 if none.
long register_sum_before(const std::vector<std::string> &log, size_t end);
