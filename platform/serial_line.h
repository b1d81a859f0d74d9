// A real serial device (or a pseudo-terminal) behind the 8250 model, through POSIX termios:
// raw 8N1 without flow control, the divisor latch mapped to the termios speed, DTR and RTS
// from the modem-control register, exclusive use, and waits that block in poll() instead of
// spinning (but for a look of at most a few hundred microseconds for an answer on a line that
// answers faster than its rate). What the host sends collects until it waits and goes out in
// one write. A serial device that goes away is opened again by its name once the name leads
// to a device of the same kind again; a pseudo-terminal, named directly or through a link, is
// not: its number goes to another program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "line/line.h"
#include "wire/packing.h"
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
    // The reads the last block in poll() already waited for (a byte it brought shows after
    // them): the model counts them off by itself and says with passed() how many went.
    uint64_t take_quiet_ticks() override { return credit_; }
    // The bytes received that the host may take now, in one run without error bits.
    size_t take_run(const uint8_t *&bytes) override;
    void passed(uint64_t reads, size_t taken) override;
    void send(uint8_t byte) override;
    void set_format(uint16_t divisor, uint8_t lcr) override;
    void set_modem(uint8_t mcr) override;

    // The open file descriptor; -1 while the device is away.
    int fd() const { return fd_; }

    // Nanoseconds one empty line-status read stands for at the current rate and format.
    uint64_t tick_ns() const { return tick_ns_; }

    // Bytes the host may put in the transmitter before it reads as busy: the output the
    // kernel may hold at the rate, or PTY_WINDOW on a pseudo-terminal.
    int send_window() const { return window_; }

    // Bytes the far end owes in answer to what the host sent last (the acknowledgement, a
    // reply, a data phase and its checksum); 0 when none is known.
    int owed() const { return owed_; }

    // Blocks in poll() so far that a wait for a byte began (what waiting costs).
    uint64_t blocks() const { return blocks_; }

    // Empty status reads in a row after which a wait blocks in poll().
    static constexpr int WAIT_AFTER_READS = 64;
    // Ticks one block in poll() lasts at most (one receive pass, and no more than KEY_LOOK_NS);
    // the reads that follow, up to the time it really took, return at once.
    static constexpr int SLICE_TICKS = 65536;
    // Ticks of the block that starts the host's wait for an answer (all of a receive wait
    // but the empty reads before the block).
    static constexpr uint64_t ANSWER_WAIT_TICKS =
        (uint64_t)GET_PASSES * GET_POLLS - WAIT_AFTER_READS;
    // Bytes the host's transmitter collects at most before they go to the kernel in one write.
    static constexpr int OUT_SIZE = 4096;
    // The window of a pseudo-terminal: a frame goes in one write, a data phase starts going
    // out before the host has put all of it in the transmitter.
    static constexpr int PTY_WINDOW = 512;

    // The kind of device a pseudo-terminal is (see device_kind).
    static constexpr unsigned PSEUDO_TERMINAL = 0;

  protected:
    // The driver behind the character device rdev (its major number), or PSEUDO_TERMINAL.
    // Virtual so that a test can have a pseudo-terminal stand in for a serial device.
    virtual unsigned device_kind(dev_t rdev) const;

  private:
    bool open_device(std::string &error);
    bool configure();
    void apply_format();
    void apply_modem();
    void update_timing();
    void fetch();
    void arrived(int first, uint64_t now);
    void decode(const uint8_t *raw, int count, uint8_t extra_errors);
    void push(uint8_t byte, uint8_t errors);
    void block();
    uint64_t gather_ns(uint64_t now) const;
    uint64_t slice_ns() const;
    void spin(uint64_t start);
    void look();
    void wait(uint64_t ns);
    bool watch_sent();
    void watch_header(int from);
    void flush();
    void refresh_tx();
    uint64_t tx_wait_ns(uint64_t now) const;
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

    // Receive side: bytes taken from the device and their error bits, in one run.
    static constexpr int RX_SIZE = 4096;
    uint8_t rx_bytes_[RX_SIZE];
    uint8_t rx_errors_[RX_SIZE];
    int rx_head_ = 0, rx_tail_ = 0;
    bool marking_ = false;  // errors arrive marked (0xFF 0x00 ...); never on a pseudo-terminal
    int clean_from_ = 0;    // rx_errors_ are all 0 from here to rx_tail_
    int mark_state_ = 0;    // position inside a 0xFF 0x00 marker sequence
    bool icount_ok_ = true;
    uint32_t overruns_ = 0;
    int idle_ = 0;                // empty status reads in a row
    uint64_t credit_ = 0;         // reads already waited for by the last block; bytes wait behind
    uint64_t last_rx_ns_ = 0;     // when bytes last came from the device
    uint64_t last_fetch_ns_ = 0;  // when the device was last read
    int streak_ = 0;              // bytes the last read that brought any brought
    bool answer_due_ = false;     // the host has sent since bytes last came
    bool fast_ = false;           // bytes come faster than the rate (a pseudo-terminal, unpaced)
    bool whole_wait_ = false;     // the next block is the host's whole wait for an answer
    uint64_t blocks_ = 0;

    // What the host's frames ask of the far end.
    int owed_ = 0;                            // bytes the far end owes before the host sends again
    bool awaiting_ack_ = false;               // the next byte to come answers a frame
    uint8_t header_[PACK_HEADER_BYTES] = {};  // a packed block's header toward the host
    int header_have_ = PACK_HEADER_BYTES;     // its bytes so far; all of them: none awaited

    // Send side: bytes the host put in the transmitter that the kernel does not have yet,
    // and what the kernel may still hold of those it took.
    uint8_t out_[OUT_SIZE];
    int out_len_ = 0;
    int queued_ = 0;           // bytes in the kernel's queue as last seen, plus those since
    uint64_t drained_at_ = 0;  // before then the queue cannot have drained to half the window
    bool tx_ready_ = true;
    uint64_t blocked_since_ = 0;    // the transmitter has read as busy, without progress, since
    bool stalled_ = false;          // the device took nothing for a long time: bytes fall away
    bool sent_since_tick_ = false;  // a byte was sent since the last status read
    uint64_t tx_clear_ns_ = 0;      // when the bytes sent so far will have left at the rate
};
