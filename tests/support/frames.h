// The frame a host sends for a payload, as bytes. Header-only, so that the test groups that
// link none of the support library share it too.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/wire.h"

// The one's complement of the payload's 16-bit sum.
inline uint16_t payload_checksum(const std::vector<uint8_t> &payload) {
    return checksum(payload.data(), payload.size());
}

// 55 AA, the length (payload + 2), the payload, and its checksum low byte first.
inline std::vector<uint8_t> frame_bytes(const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out = {LEAD_IN_1, LEAD_IN_2,
                                static_cast<uint8_t>(payload.size() + LENGTH_EXTRA)};
    for (uint8_t b : payload) out.push_back(b);
    uint16_t sum = payload_checksum(payload);
    out.push_back(static_cast<uint8_t>(sum));
    out.push_back(static_cast<uint8_t>(sum >> 8));
    return out;
}
