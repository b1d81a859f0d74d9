// The line side of the 8250 register model: where transmitted bytes go and where received
// bytes come from. A serial device, the in-process simulated target and the test peers all
// sit behind this one interface.
#pragma once

#include <cstddef>
#include <cstdint>

class Line {
  public:
    virtual ~Line() = default;

    // One read of the line-status register has happened: time moves on by one tick (about a
    // microsecond). rx_full tells whether the UART already holds an unread byte.
    virtual void tick(bool rx_full) = 0;

    // True and fills byte and its line-status error bits (0x02 overrun, 0x04 parity,
    // 0x08 framing, 0x10 break) when a byte has arrived for the host.
    virtual bool receive(uint8_t &byte, uint8_t &errors) = 0;

    // True when the transmitter can take a byte now.
    virtual bool can_send() = 0;

    // Called after a status read that found nothing received and the transmitter empty: the
    // number of status reads to come during which nothing can arrive and the transmitter stays
    // empty unless the host writes a register (0: ask again at the next read; UINT64_MAX:
    // until the host writes). The model answers those reads by itself and reports how many
    // went by with passed().
    virtual uint64_t take_quiet_ticks() { return 0; }

    // Asked while the receiver is empty and the transmitter can take a byte: bytes that have
    // arrived for the host without error bits, in order, which the model hands out one per
    // data read by itself, while its status reads change nothing else (the transmitter stays
    // empty) until the host writes a register. Sets bytes and returns their number (0: none,
    // receive() brings the next). The bytes stay in place until passed() says how many went.
    virtual size_t take_run(const uint8_t *&bytes) {
        (void)bytes;
        return 0;
    }

    // The model answered `reads` status reads by itself (in a quiet spell or over a run) and
    // handed the host the first `taken` bytes of the run: both counts come in one call,
    // before anything else reaches the line. A line that counted a quiet spell as passed
    // when it granted it has nothing to do.
    virtual void passed(uint64_t reads, size_t taken) {
        (void)reads;
        (void)taken;
    }

    // The host transmits one byte.
    virtual void send(uint8_t byte) = 0;

    // The host's divisor latch or line control changed; the new rate is 115200 / divisor.
    virtual void set_format(uint16_t divisor, uint8_t lcr) {
        (void)divisor;
        (void)lcr;
    }

    // The host wrote the modem-control register (DTR 0x01, RTS 0x02, OUT1 0x04, OUT2 0x08).
    virtual void set_modem(uint8_t mcr) { (void)mcr; }
};
