// What rmon-target serves behind its port: the simulated target on a real-time line, or the
// replay of a recorded session. The pump (pump.h) moves the bytes and keeps the time; a
// responder does no I/O on the port of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Responder {
  public:
    virtual ~Responder() = default;

    // Does what is due by now_us and appends the bytes for the host to owed, which holds what
    // the port has not taken yet.
    virtual void advance(uint64_t now_us, std::vector<uint8_t> &owed) = 0;

    // The time advance() next has something to do; UINT64_MAX for nothing. owed: bytes the
    // port has not taken yet.
    virtual uint64_t next_due(size_t owed) const = 0;

    // True when the host's bytes are to be read now (false: they wait in the port).
    virtual bool wants_input(size_t owed) = 0;

    // The host's bytes, read at at_us.
    virtual void host_bytes(const uint8_t *bytes, size_t count, uint64_t at_us) = 0;

    // Asked once the port has taken every owed byte: the divisor the line switches to now (a
    // BAUD was acknowledged), or 0.
    virtual uint16_t take_rate_switch() = 0;

    // True when the host's last bytes, found with its hang-up, are still read (the replay
    // checks them); false leaves them in the port.
    virtual bool reads_after_hang_up() const = 0;

    // The host closed the line; owed may be dropped. True when serving ends with it.
    virtual bool host_gone(std::vector<uint8_t> &owed) = 0;

    // True once serving is over (a replay found a difference).
    virtual bool finished() const = 0;

    // True when everything the host asked for has been answered and has left: a host that
    // has its answer may send its next request within microseconds.
    virtual bool awaits_host() const { return false; }
};
