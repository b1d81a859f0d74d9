// End-to-end rig: rmon runs as a separate process, its console on a pseudo-terminal made with
// forkpty (or on pipes, for scripts), its line on another pseudo-terminal whose master side
// the test holds and plays the monitor on. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process/target_program.h"
#include "tests/support/files.h"

// Plays the monitor on the master side of a pseudo-terminal: collects the host's frames and
// answers each with the answer byte (0x33, ACK, unless set) while acking is on, or stays
// silent.
class FakeMonitor {
  public:
    FakeMonitor();
    ~FakeMonitor();

    // The slave side: the device rmon is given with --line.
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    bool acking = true;
    unsigned char answer = 0x33;
    // Bytes per second of noise sent whatever the host does (never 0x33; 0: none, < 0: as
    // fast as the line takes them).
    double noise_rate = 0;
    std::vector<std::string> frames;  // every complete frame, as "55 AA 03 01 FE FF"

    // Takes what the host sent and answers the frames that are complete.
    void take();

    // The speed the host programmed, as the master side sees it.
    speed_t speed() const;

  private:
    int fd_ = -1;
    std::string path_;
    std::vector<unsigned char> pending_;
    long long noise_start_ms_ = -1;
    uint64_t noise_sent_ = 0;
    uint32_t noise_state_ = 1;
    void send_noise();
};

// rmon with its console on a pseudo-terminal. With script, standard input is a pipe fed with
// that text (closed afterwards unless keep_open) while the pseudo-terminal stays the
// controlling terminal and standard output. With piped, standard output is a pipe instead
// (as in rmon | tee log).
class Console {
  public:
    explicit Console(const std::vector<std::string> &args, const std::string *script = nullptr,
                     bool keep_open = false, bool piped = false);
    ~Console();

    std::string output;  // everything the console printed on the terminal so far
    std::string piped;   // and on the pipe of its standard output
    termios before{};    // the terminal settings rmon started with

    // Types text on the terminal.
    void type(const std::string &text);

    // Reads what the console printed; false at its end.
    bool take();

    // The terminal settings now.
    termios settings() const;

    // Sends a signal to rmon.
    void signal(int sig);

    // Exit status (128 + signal for a signal); -1 while still running.
    int status();

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int script_fd_ = -1;
    int out_fd_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Serves the console and the monitors until done() is true (true) or ms have passed (false).
bool pump(Console &console, const std::vector<FakeMonitor *> &monitors,
          const std::function<bool()> &done, int ms);

// Serves them until the console has printed text, or ms have passed (a failure that shows
// what the console printed).
::testing::AssertionResult expect(Console &console, const std::vector<FakeMonitor *> &monitors,
                                  const std::string &text, int ms = 5000);

// A run of a program with standard input from text and no controlling terminal.
struct Finished {
    std::string out, err;
    int status = -1;  // exit status, 128 + signal, -1 when it did not end within the limit
};

// Where a run's standard output goes: a pipe the test reads (out), closed, /dev/full, or a
// pipe whose reader has gone.
enum class Output { CAPTURED, CLOSED, DEV_FULL, READER_GONE };

// Runs program with args, serving monitors while it runs, for at most ms.
Finished run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input, const std::vector<FakeMonitor *> &monitors = {},
                     int ms = 10000, Output output = Output::CAPTURED);

// The line rmon writes on standard error at start when its input is a terminal, as that
// terminal shows it: the line (a device path, or "simulated target") and its rate.
inline std::string start_line(const std::string &line_name, unsigned long baud = 9600) {
    return "rmon: " + line_name + " at " + std::to_string(baud) + " baud; ? lists the commands\r\n";
}

// True when two terminal settings are the same in every field.
bool same_settings(const termios &a, const termios &b);

// The settings of a typical terminal: canonical, echo, signals, CR to NL, NL to CR NL.
termios typical_terminal();
