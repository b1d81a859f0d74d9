// The link-health figures rmon prints at exit: the counts the line trace keeps, and their text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wire/wire.h"

// The counts behind the figures printed at exit.
struct LinkFigures {
    std::map<std::string, uint64_t> requests;  // frames sent for the first time, by name
    uint64_t resends = 0;                      // frames sent again after a failed answer
    uint64_t checksum_failures = 0;            // data phases whose checksum did not match
    uint64_t timeouts = 0;                     // waits for a byte that ran out
    uint64_t giveups = 0;                      // keystrokes that ended an exchange
    uint64_t bytes_sent = 0;                   // host to target
    uint64_t bytes_received = 0;               // target to host, as the host read them
    // The block transfer with the most data that went through: its request, its data bytes,
    // the time from its first frame to its good checksum (repeats included), and the line's
    // divisor and format meanwhile.
    std::string longest_request;
    uint32_t longest_bytes = 0;
    uint64_t longest_ns = 0;
    uint16_t longest_divisor = START_DIVISOR;
    uint8_t longest_lcr = LINE_8N1;
    // False when bytes cross faster than the line's rate (the simulated target unpaced): no
    // share of the line's limit is given then.
    bool paced = true;
};

// The figures as rmon prints them at exit: "rmon: link statistics" and one line per count,
// the longest transfer with its rate against the line's limit at its rate and format (on a
// line that is paced).
std::string link_figures_text(const LinkFigures &figures);
