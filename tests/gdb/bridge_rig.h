// Rig of the GDB bridge tests: rmon --gdb as a separate process on a port it picks, a raw
// client of that port, and the real gdb run in batch mode. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/rig.h"

// rmon with args and --gdb 0: the port it listens on (0 when it said none within 5 s). Its
// standard error is collected; it is stopped when the object goes.
class BridgeProgram {
  public:
    explicit BridgeProgram(const std::vector<std::string> &args);
    ~BridgeProgram();
    BridgeProgram(const BridgeProgram &) = delete;
    BridgeProgram &operator=(const BridgeProgram &) = delete;

    int port = 0;

    // What it wrote on standard error so far (read without waiting).
    const std::string &err();

    // Waits at most ms until its standard error holds text; true when it does.
    bool err_shows(const std::string &text, int ms);

    // Ends it with SIGTERM; its exit status, or -1 when it did not end within 5 s.
    int stop();

  private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string err_;
    void read_err(int ms);
};

// A TCP client of the bridge that sends bytes as they are given.
class RawClient {
  public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }

    void send(const std::string &bytes);

    // What arrives within ms, read until it holds at least count bytes.
    std::string take(size_t count, int ms = 10000);

    // What arrives within ms, read until it ends with end.
    std::string take_until(const std::string &end, int ms = 10000);

    // What arrives within ms, all of it.
    std::string take_for(int ms);

    // Waits at most ms for the other end to close the connection; true when it did without
    // sending a byte.
    bool closed_unread(int ms);

    // Closes the connection at once.
    void drop();

  private:
    int fd_ = -1;
    std::string take_while(const std::function<bool(const std::string &)> &more, int ms);
};

// "$data#checksum".
std::string packet(const std::string &data);

// gdb -nx -batch with these commands (one -ex each), after it has connected to target (the
// operand of target remote) with the i8086 architecture set; at most ms.
Finished run_gdb(const std::string &target, const std::vector<std::string> &commands,
                 int ms = 60000);

// The same without setting the architecture: gdb takes it from the target's description.
Finished run_gdb_native(const std::string &target, const std::vector<std::string> &commands,
                        int ms = 60000);

// The bridge on 127.0.0.1:port as target remote's operand.
std::string local_port(int port);

// A monitor with run control on a pseudo-terminal, for the bridge's run-control tests before
// a simulated target runs programs: the simulated target answers every request but RUN and
// STEP, which it answers as if memory held one-byte instructions: STEP moves IP on by one,
// RUN stops at the first CC byte within 64 bytes of CS:IP (IP left on it) or, with none, runs
// until the host's break-in byte. Served by a thread until the object goes.
class RunningMonitor {
  public:
    RunningMonitor();
    ~RunningMonitor();
    RunningMonitor(const RunningMonitor &) = delete;
    RunningMonitor &operator=(const RunningMonitor &) = delete;

    const std::string &path() const { return path_; }
    // The target's main memory; read it once the bridge has stopped.
    uint8_t *memory();
    // "RUN" or "STEP" for each one served, in order.
    std::vector<std::string> runs();

  private:
    struct State;
    State *state_;
    std::string path_;
};
