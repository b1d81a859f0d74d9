// rmon-target's end of the line: a pseudo-terminal it makes or a serial device, raw 8N1; the
// rate switch once the answers have drained; the speed the host set on a pty; whether a host
// has the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TargetPort {
  public:
    TargetPort() = default;
    TargetPort(const TargetPort &) = delete;
    TargetPort &operator=(const TargetPort &) = delete;
    ~TargetPort() { close(); }

    // Opens device, or makes a pseudo-terminal when device is empty, raw 8N1 (a device at the
    // rate of divisor); false with errno set when it cannot.
    bool open(const std::string &device, uint16_t divisor);

    // Prints the pty's slave path as the first line of standard output (nothing for a device).
    void announce() const;

    // True for a pseudo-terminal.
    bool is_pty() const { return is_pty_; }

    // The descriptor, non-blocking; -1 before open().
    int fd() const { return fd_; }

    // Switches a device to the rate of divisor once what was written has left.
    void switch_rate(uint16_t divisor);

    // The divisor the host's pty speed stands for; fallback when it cannot be read.
    uint16_t host_divisor(uint16_t fallback) const;

    // True while nobody has the far side open.
    bool hung_up() const;

    // A descriptor that reads as ready once a host has opened the pty's far side since the
    // last forget_opens() (inotify on the slave), so that a port nobody has open is waited on
    // in poll() instead of looked at again and again; -1 for none (a device).
    int opens_fd() const { return opens_; }

    // Forgets the opens opens_fd() reported.
    void forget_opens();

    // Writes as much of bytes as the port takes now and removes that from their front; a
    // write error other than a full port drops them all.
    void write_some(std::vector<uint8_t> &bytes);

    // Closes the port (again: nothing).
    void close();

  private:
    int fd_ = -1;
    int opens_ = -1;
    bool is_pty_ = false;
};
