// The operator's side of the platform: the key that gives up a waiting command (a true peek
// at the terminal, Ctrl-C, or an unattended run's time-out), the terminal modes around each
// command, and the restoring of the terminal however the program ends.
#pragma once

#include <cstdint>

#include "platform/keyboard.h"
#include "platform/ports.h"

// Peeks at a terminal (or at nothing), notes Ctrl-C, and times out a command that has waited
// too long without an answer or has gone on trying one request again too long.
class OperatorKeyboard : public Keyboard {
  public:
    // peek_fd: the terminal to peek at, -1 for none; timeout_ns: 0 for no time-out;
    // answers: a count that grows with every byte taken from the line (null: none);
    // requests: the host's new and repeated request frames so far (null: none).
    OperatorKeyboard(int peek_fd, uint64_t timeout_ns, uint64_t (*answers)() = nullptr,
                     RequestCounts (*requests)() = nullptr)
        : fd_(peek_fd), timeout_ns_(timeout_ns), answers_(answers), requests_(requests) {}

    // True when a key is in the terminal's input queue (it stays there), Ctrl-C was pressed
    // during this command, or the time-out has passed since the latest of: the command's
    // start, the last new request, the first repeat of it, and the last byte from the line
    // before that repeat. Bytes that arrive while the host repeats a request do not count: a
    // line that keeps answering but never lets the request through still times out.
    bool waiting() override;

    // A command starts now: its time-out counts from here and an old Ctrl-C is forgotten.
    void command_started();

  private:
    int fd_;
    uint64_t timeout_ns_;
    uint64_t (*answers_)();
    RequestCounts (*requests_)();
    uint64_t last_answers_ = 0;
    RequestCounts last_requests_;
    bool repeating_ = false;  // the host is trying the last new request again
    uint64_t since_ = 0;
};

// Finds the operator's terminal (standard input when it is one, else the controlling
// terminal), saves its settings, installs the signal handlers and the console hook, and
// installs the keyboard that key_waiting asks. timeout_ns 0 means no time-out. SIGXFSZ is
// ignored from then on: a file past its size limit fails to be written.
void terminal_start(uint64_t timeout_ns);

// Puts the terminal back as it was at terminal_start (safe from a signal handler).
void terminal_restore();
