// The host's end of a serial line for tests: a tty opened raw, its rate, and byte I/O whose
// every wait is bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class HostPort {
  public:
    HostPort() = default;
    ~HostPort();
    HostPort(const HostPort &) = delete;
    HostPort &operator=(const HostPort &) = delete;

    // Opens path raw at 9600 8N1; false when it cannot be opened.
    bool open(const std::string &path);
    // Sets the line rate in baud (a rate termios knows); false when refused.
    bool set_rate(int baud);
    // Writes all bytes; false on a write error or when the line stays full for a second.
    bool send(const Bytes &bytes);
    // Reads up to n bytes, returning early only when the time-out runs out.
    Bytes receive(size_t n, std::chrono::milliseconds timeout);
    // Reads whatever arrives until the line has been quiet for the given time (five seconds
    // at most in all).
    Bytes drain(std::chrono::milliseconds quiet);

  private:
    int fd_ = -1;
};

// The frame a host sends for payload: 55 AA, length, payload, checksum low byte first.
Bytes frame(const Bytes &payload);
// The two checksum bytes (one's complement of the sum, low first) of a data block.
Bytes block_sum(const Bytes &data);
// Concatenation.
Bytes operator+(Bytes a, const Bytes &b);
// A little-endian word as two bytes.
Bytes le16(uint16_t value);
// Words as little-endian bytes, one after another.
Bytes words(std::initializer_list<uint16_t> values);
// The characters of a text, without its zero byte.
Bytes text(const char *s);
// An RMEM frame.
Bytes rmem(uint8_t space, uint16_t seg, uint16_t off, uint16_t count);
// A WMEM frame followed by its data.
Bytes wmem(uint8_t space, uint16_t seg, uint16_t off, const Bytes &data);
// Bytes as "55 AA 03" for readable failure messages.
std::string hex(const Bytes &bytes);
