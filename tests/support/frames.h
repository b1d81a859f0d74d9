// The frame a host sends for a payload, as bytes. Header-only, so that the test groups that
// link none of the support library share it too.
#pragma once

#include <cstdint>
#include <vector>

// The one's complement of the payload's 16-bit sum.
inline uint16_t payload_checksum(const std::vector<uint8_t> &payload) {
    uint16_t sum = 0;
    for (uint8_t b : payload) sum = static_cast<uint16_t>(sum + b);
    return static_cast<uint16_t>(~sum);
}

// 55 AA, the length (payload + 2), the payload, and its checksum low byte first.
inline std::vector<uint8_t> frame_bytes(const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out = {0x55, 0xAA, static_cast<uint8_t>(payload.size() + 2)};
    for (uint8_t b : payload) out.push_back(b);
    uint16_t sum = payload_checksum(payload);
    out.push_back(static_cast<uint8_t>(sum));
    out.push_back(static_cast<uint8_t>(sum >> 8));
    return out;
}
