// Helpers shared by the target tests: building request frames and running bytes through a
// SimTarget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "simulator/sim_target.h"
#include "tests/support/frames.h"

using Bytes = std::vector<uint8_t>;

// The frame a host sends for payload.
inline Bytes frame(const Bytes &payload) {
    return frame_bytes(payload);
}

// Concatenation of byte strings.
inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds bytes to the target and returns everything it sent back.
inline Bytes converse(SimTarget &target, const Bytes &in) {
    Bytes out;
    for (uint8_t b : in) {
        target.receive(b);
        while (target.output_ready()) out.push_back(target.take_output());
    }
    return out;
}

// Bytes as "55 AA 03" for readable failure messages.
inline std::string hex(const Bytes &bytes) {
    return protocol::hex_text(bytes.data(), bytes.size());
}
