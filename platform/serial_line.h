// A real serial device (or a pseudo-terminal) behind the 8250 model, through POSIX termios:
// raw 8N1 without flow control, the divisor latch mapped to the termios speed, DTR and RTS
// from the modem-control register, exclusive use, and waits that block in poll() instead of
// spinning. A serial device that goes away is opened again by its name once the name leads to a
// device of the same kind again; a pseudo-terminal, named directly or through a link, is not:
// its number goes to another program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "line/line.h"
#include "wire/wire.h"

class SerialLine : public Line {
  public:
    SerialLine() = default;
    ~SerialLine() override;
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens and configures the device at path; false with a one-line message in error
    // ("cannot open PATH: reason", "PATH is in use", "PATH is not a serial device").
    bool open(const std::string &path, std::string &error);

    // Where the line reports that the device went away or came back (one line, no line end).
    void set_reporter(std::function<void(const std::string &)> reporter) {
        reporter_ = std::move(reporter);
    }

    void tick(bool rx_full) override;
    bool receive(uint8_t &byte, uint8_t &errors) override;
    bool can_send() override { return tx_ready_; }
    // The reads the last block in poll() already waited for (a byte it brought shows after).
    uint64_t take_quiet_ticks() override {
        uint64_t quiet = credit_;
        credit_ = 0;
        return quiet;
    }
    void send(uint8_t byte) override;
    void set_format(uint16_t divisor, uint8_t lcr) override;
    void set_modem(uint8_t mcr) override;

    // The open file descriptor; -1 while the device is away.
    int fd() const { return fd_; }

    // Nanoseconds one empty line-status read stands for at the current rate and format.
    uint64_t tick_ns() const { return tick_ns_; }

    // Empty status reads in a row after which a wait blocks in poll().
    static constexpr int WAIT_AFTER_READS = 64;
    // Ticks one block in poll() lasts at most; the reads that follow, up to the time it
    // really took, return at once.
    static constexpr int SLICE_TICKS = 16384;

    // The kind of device a pseudo-terminal is (see device_kind).
    static constexpr unsigned PSEUDO_TERMINAL = 0;

  protected:
    // The driver behind the character device rdev (its major number), or PSEUDO_TERMINAL.
    // Virtual so that a test can have a pseudo-terminal stand in for a serial device.
    virtual unsigned device_kind(dev_t rdev) const;

  private:
    struct Rx {
        uint8_t byte;
        uint8_t errors;
    };

    bool open_device(std::string &error);
    bool configure();
    void apply_format();
    void apply_modem();
    void update_timing();
    void fetch();
    void decode(const uint8_t *raw, int count, uint8_t extra_errors);
    void push(uint8_t byte, uint8_t errors);
    void wait(uint64_t ns);
    void refresh_tx();
    void write_pending();
    void lose(int error);
    void try_reopen();
    const char *not_the_lost_kind(mode_t mode, dev_t rdev) const;

    std::string path_;
    int fd_ = -1;
    bool lost_ = false;
    unsigned kind_ = PSEUDO_TERMINAL;  // the device opened; another kind is never looked for
    bool refusal_said_ = false;        // the name was said to lead elsewhere since the loss
    uint64_t next_reopen_ = 0;
    std::function<void(const std::string &)> reporter_;

    // Format as programmed on the 8250 side.
    uint16_t divisor_ = START_DIVISOR;
    uint8_t lcr_ = LINE_8N1;
    uint8_t mcr_ = 0;
    bool break_on_ = false;
    uint64_t char_ns_ = 0;
    uint64_t tick_ns_ = 1000;
    int window_ = 1;

    // Receive side: bytes taken from the device, decoded with their error bits.
    static constexpr int RX_SIZE = 4096;
    Rx rx_[RX_SIZE];
    int rx_head_ = 0, rx_tail_ = 0;
    int mark_state_ = 0;  // position inside a 0xFF 0x00 marker sequence
    bool icount_ok_ = true;
    uint32_t overruns_ = 0;
    int idle_ = 0;             // empty status reads in a row
    uint64_t credit_ = 0;      // reads already waited for by the last block; bytes wait behind
    uint64_t last_rx_ns_ = 0;  // when bytes last came from the device
    uint64_t batch_ns_ = 0;    // how long a wait lets streaming bytes gather; 0: no gathering

    // Send side: one byte the kernel refused, the kernel's queue as last seen.
    bool tx_ready_ = true;
    bool has_pending_ = false;
    uint8_t pending_ = 0;
    int queued_ = 0;
    uint64_t blocked_since_ = 0;
    bool stalled_ = false;          // the device took nothing for a long time: bytes fall away
    bool sent_since_tick_ = false;  // a byte was sent since the last status read
    uint64_t tx_clear_ns_ = 0;      // when the bytes sent so far will have left at the rate
};
