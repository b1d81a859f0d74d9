// A serial line between two pseudo-terminal pairs, with the timing a real cable has and a pty
// lacks: each byte arrives one character time after the previous one at the sender's rate,
// and a byte whose sender and receiver run at different rates arrives corrupted.
//
// The host side is an ordinary pty slave (the host program opens it). The guest side is the
// slave that QEMU's 8250 model opens; its termios speed is the guest's programmed rate. QEMU's
// transmitter stays busy (TEMT clear) while the relay holds the guest side's output stopped,
// so the relay keeps it stopped from each delivery to the guest until the guest has had time
// to answer: a byte the guest sends in that time waits in the UART, and the rate read then is
// the rate it was sent at, even when the guest switches rates right after it.
//
// With RMON_RELAY_TRACE=FILE in the environment every byte is logged there with its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class PtyRelay {
  public:
    struct Options {
        // Longest wait for the two rates to agree before a byte goes out corrupted: it covers
        // the moment between an acknowledged rate change and the far end's switch, which on a
        // loaded machine can hold up the emulated PC for some tens of milliseconds.
        std::chrono::microseconds grace{100000};
        // How long the guest's output stays stopped after a byte was delivered to it, in
        // character times at the guest's rate, and at least: long enough for a guest to
        // have written its answer, short enough for a host that waits about 20 characters.
        int settle_chars = 8;
        std::chrono::microseconds settle_min{200};
    };

    // Opens both pty pairs at 9600 baud. ok() tells whether that worked.
    PtyRelay();
    explicit PtyRelay(Options options);
    ~PtyRelay();
    PtyRelay(const PtyRelay &) = delete;
    PtyRelay &operator=(const PtyRelay &) = delete;

    // True when both pairs are open; error() says what failed otherwise.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Path of the slave the host program opens.
    const std::string &host_path() const { return host_path_; }
    // Path of the slave QEMU opens for COM1.
    const std::string &guest_path() const { return guest_path_; }

    // Starts moving bytes; stop() (or the destructor) ends it.
    void start();
    void stop();

    // Bytes delivered corrupted so far, in each direction.
    uint64_t corrupted_to_guest() const;
    uint64_t corrupted_to_host() const;

    // The current rate of a side in baud as its termios shows it, 0 when unknown.
    int host_rate() const;
    int guest_rate() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint8_t byte;
        int rate;               // sender's rate
        Clock::time_point due;  // earliest delivery
        Clock::time_point mismatch_since;
        bool mismatch_seen;
    };
    struct Direction {
        std::deque<Pending> queue;
        Clock::time_point line_free{};  // end of the last character on this line
        uint64_t corrupted = 0;
        bool mismatch_waited = false;  // a byte went out corrupted after the grace: the rest
                                       // of the run at those rates goes out at once
    };

    void run();
    void take(int from_fd, int rate, Direction &dir, Clock::time_point now);
    // Delivers what is due; returns false when the receiving side cannot take more now.
    bool deliver(Direction &dir, int to_fd, bool to_guest, Clock::time_point now);
    void set_gate(bool open);

    Options options_;
    std::string error_;
    int host_master_ = -1, host_slave_ = -1;
    int guest_master_ = -1, guest_slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string host_path_, guest_path_;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards the counters read by the test
    Direction to_guest_, to_host_;

    bool gate_open_ = true;
    int gate_rate_ = 0;              // guest rate read while its output was stopped
    Clock::time_point reopen_at_{};  // when the guest's output may start again
    FILE *trace_ = nullptr;          // every delivered byte, when RMON_RELAY_TRACE names a file
};
