// The operator's side of the platform: the key that gives up a waiting command (a true peek
// at the terminal, Ctrl-C, or an unattended run's time-out), the terminal modes around each
// command, and the restoring of the terminal however the program ends.
#pragma once

#include <cstdint>

#include "platform/keyboard.h"
#include "platform/ports.h"

// Peeks at a terminal (or at nothing), notes Ctrl-C, and times out a command that has waited
// too long without an answer, has gone on trying one request again too long, or whose line
// has moved slower than a quarter of its rate for as long.
class OperatorKeyboard : public Keyboard {
  public:
    // peek_fd: the terminal to peek at, -1 for none; timeout_ns: 0 for no time-out;
    // moved: a count that grows with every byte that moves on the line, either way (null:
    // none); requests: the host's new and repeated request frames so far (null: none);
    // char_ns: one character's time at the line's rate now (null: the rate is not watched);
    // clock: monotonic nanoseconds (null: the system's).
    OperatorKeyboard(int peek_fd, uint64_t timeout_ns, uint64_t (*moved)() = nullptr,
                     RequestCounts (*requests)() = nullptr, uint64_t (*char_ns)() = nullptr,
                     uint64_t (*clock)() = nullptr)
        : fd_(peek_fd),
          timeout_ns_(timeout_ns),
          moved_(moved),
          requests_(requests),
          char_ns_(char_ns),
          clock_(clock) {}

    // True when a key is in the terminal's input queue (it stays there), Ctrl-C was pressed
    // during this command, or the time-out has passed since the latest of: the command's
    // start, the last new request, the first repeat of it, and the last byte on the line
    // before that repeat. Bytes that move while the host repeats a request do not count: a
    // line that keeps answering but never lets the request through still times out. Nor does
    // a line that keeps moving, but slowly: from its first byte after the latest of those
    // starts, each stretch of the time-out's length in which fewer bytes moved than a quarter
    // of the rate carries times the command out (and it stays timed out).
    bool waiting() override;

    // Reads the key queued at the terminal, if one is; Ctrl-C and the time-out stay.
    bool take() override;

    // A command starts now: its time-out counts from here and an old Ctrl-C is forgotten.
    void command_started();

  private:
    uint64_t now() const;
    bool timed_out();
    void restart(uint64_t now);
    bool too_slow(uint64_t now, uint64_t moved);

    int fd_;
    uint64_t timeout_ns_;
    uint64_t (*moved_)();
    RequestCounts (*requests_)();
    uint64_t (*char_ns_)();
    uint64_t (*clock_)();
    uint64_t last_moved_ = 0;
    RequestCounts last_requests_;
    bool repeating_ = false;  // the host is trying the last new request again
    uint64_t since_ = 0;
    bool stretch_open_ = false;  // a stretch that watches the rate has begun
    uint64_t stretch_start_ = 0;
    uint64_t stretch_moved_ = 0;  // the count of bytes moved at its start
    bool slow_ = false;           // a stretch moved too little: the command has timed out
};

// Finds the operator's terminal (standard input when it is one, else the controlling
// terminal), saves its settings, installs the signal handlers and the console hook, and
// installs the keyboard that key_waiting asks. timeout_ns 0 means no time-out. SIGXFSZ is
// ignored from then on: a file past its size limit fails to be written.
void terminal_start(uint64_t timeout_ns);

// Puts the terminal back as it was at terminal_start (safe from a signal handler).
void terminal_restore();
