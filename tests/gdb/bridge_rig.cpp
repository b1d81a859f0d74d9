// Processes and sockets of the GDB bridge tests.
#include "tests/gdb/bridge_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "process/child.h"
#include "simulator/sim_target.h"

BridgeProgram::BridgeProgram(const std::vector<std::string> &args) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {RMON_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--gdb", "0"});
    ChildIo io;
    io.stdin_path.clear();
    io.stdin_fd = CHILD_INHERITED;
    io.stdout_fd = CHILD_INHERITED;
    io.stderr_fd = err[1];
    std::string error;
    pid_ = start_child(argv, io, error);
    // Only the child holds the write end from here on, so the pipe comes to its end when the child
    // is gone.
    close(err[1]);
    err_fd_ = err[0];
    const std::string lead = "waiting for GDB on 127.0.0.1:";
    if (err_shows(lead, 5000)) {
        size_t at = err_.find(lead) + lead.size();
        // The lead can arrive before the digits that follow it: without a newline yet, one more
        // read of up to 1 s fetches the rest. Otherwise 40123, cut after "40", would be taken as
        // port 40.
        if (err_.find('\n', at) == std::string::npos) read_err(1000);
        port = atoi(err_.c_str() + at);
    }
}

BridgeProgram::~BridgeProgram() {
    if (pid_ > 0 && stop() < 0) kill_child(pid_);
    if (err_fd_ >= 0) close(err_fd_);
}

void BridgeProgram::read_err(int ms) {
    pollfd p{err_fd_, POLLIN, 0};
    // One read per call, of at most 4096 bytes; with ms 0 it takes only what is already in the
    // pipe.
    if (err_fd_ < 0 || poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n > 0) err_.append(buf, (size_t)n);
}

const std::string &BridgeProgram::err() {
    read_err(0);
    return err_;
}

bool BridgeProgram::err_shows(const std::string &text, int ms) {
    for (long long end = now_ms() + ms; err_.find(text) == std::string::npos;) {
        long long left = end - now_ms();
        if (left <= 0) return false;
        read_err((int)std::min<long long>(left, 50));
    }
    return true;
}

int BridgeProgram::stop() {
    // After the child was reaped pid_ is -1, so a second call returns the stored status and
    // signals nobody.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (long long end = now_ms() + 5000; now_ms() < end;) {
        int st;
        // Emptying the pipe while waiting keeps a child that still writes from blocking on a full
        // one, and keeps its last words for err().
        read_err(0);
        if (wait_child(pid_, 10, &st)) {
            pid_ = -1;
            status_ = exit_code(st);
            return status_;
        }
    }
    return -1;
}

RawClient::RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, (sockaddr *)&address, sizeof address) != 0) drop();
}

RawClient::~RawClient() {
    drop();
}

void RawClient::send(const std::string &bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string RawClient::take(size_t count, int ms) {
    return take_while([count](const std::string &got) { return got.size() < count; }, ms);
}

std::string RawClient::take_until(const std::string &tail, int ms) {
    return take_while(
        [&tail](const std::string &got) {
            // The size test must come first: with got shorter than tail the subtraction would wrap
            // round. A compare result other than 0 means the tail is not there yet, so reading
            // goes on.
            return got.size() < tail.size() ||
                   got.compare(got.size() - tail.size(), tail.size(), tail);
        },
        ms);
}

// Stops when more says no, the time is up, the peer closes or a read fails, and returns what came
// in each case, so callers must check the content. Bytes read beyond the wanted end are in the
// result too, not kept for the next call.
std::string RawClient::take_while(const std::function<bool(const std::string &)> &more, int ms) {
    std::string got;
    for (long long end = now_ms() + ms; fd_ >= 0 && more(got);) {
        long long left = end - now_ms();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        char buf[16384];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

std::string RawClient::take_for(int ms) {
    // No string reaches this count, so only the time or the end of the connection stops the
    // reading.
    return take((size_t)-1, ms);
}

bool RawClient::closed_unread(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, ms) <= 0) return false;
    char byte;
    ssize_t n = read(fd_, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RawClient::drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::string packet(const std::string &data) {
    // The checksum is the sum of the data bytes modulo 256: "mmm" gives 3 * 0x6d = 0x147, so the
    // packet is "$mmm#47".
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + data + tail;
}

std::string local_port(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// gdb -nx -batch, target remote, then commands; with arch set first when given.
static Finished gdb_batch(const char *arch, const std::string &target,
                          const std::vector<std::string> &commands, int ms) {
    std::vector<std::string> args{"-nx", "-batch"};
    if (arch) args.insert(args.end(), {"-ex", std::string("set architecture ") + arch});
    args.insert(args.end(), {"-ex", "target remote " + target});
    for (const std::string &c : commands) args.insert(args.end(), {"-ex", c});
    return run_program(GDB_BIN, args, "", {}, ms);
}

Finished run_gdb(const std::string &target, const std::vector<std::string> &commands, int ms) {
    return gdb_batch("i8086", target, commands, ms);
}

Finished run_gdb_native(const std::string &target, const std::vector<std::string> &commands,
                        int ms) {
    return gdb_batch(nullptr, target, commands, ms);
}

struct RunningMonitor::State {
    SimTarget sim;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> runs;
    std::thread thread;

    void send(const std::vector<uint8_t> &bytes) { (void)!write(fd, bytes.data(), bytes.size()); }

    // The stop block for reason and detail, after the ACK.
    void stop_block(uint8_t reason, uint8_t detail) {
        uint8_t block[2] = {reason, detail};
        uint16_t sum = checksum(block, 2);
        send({reason, detail, (uint8_t)sum, (uint8_t)(sum >> 8)});
    }

    // Waits for the host's break-in byte; false when the monitor is to stop first.
    bool break_in() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            uint8_t byte;
            if (poll(&p, 1, 50) > 0 && read(fd, &byte, 1) == 1 && byte == BREAK_IN) return true;
        }
        return false;
    }

    void run(uint8_t code) {
        send({ACK});
        uint16_t *regs = sim.regs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            runs.push_back(code == RUN ? "RUN" : "STEP");
        }
        if (code == STEP) {
            regs[REG_IP]++;
            return stop_block(STOP_STEP, 1);
        }
        for (int i = 0; i < 64; i++) {
            if (sim.main_memory()[simtarget::main_linear(regs[REG_CS], regs[REG_IP], i)] == 0xCC) {
                regs[REG_IP] = (uint16_t)(regs[REG_IP] + i);
                return stop_block(STOP_BREAKPOINT, 3);
            }
        }
        if (break_in()) {
            regs[REG_IP] = (uint16_t)(regs[REG_IP] + 7);
            stop_block(STOP_BREAK_IN, 0);
        }
    }

    void serve() {
        std::vector<uint8_t> in;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            // A request arrives whole and alone: RUN and STEP are their frames of 6 bytes.
            if (n == 6 && buf[0] == LEAD_IN_1 && buf[1] == LEAD_IN_2 && buf[2] == 3 &&
                (buf[3] == RUN || buf[3] == STEP)) {
                run(buf[3]);
                continue;
            }
            for (ssize_t i = 0; i < n; i++) sim.receive(buf[i]);
            while (sim.output_ready()) {
                send({sim.output_data(), sim.output_data() + sim.output_size()});
                sim.consume_output(sim.output_size());
            }
        }
    }
};

RunningMonitor::RunningMonitor() : state_(new State) {
    state_->fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (state_->fd < 0 || grantpt(state_->fd) || unlockpt(state_->fd)) return;
    path_ = ptsname(state_->fd);
    termios t;
    int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    if (slave >= 0) close(slave);
    termios m;
    if (tcgetattr(state_->fd, &m) == 0) {
        cfmakeraw(&m);
        tcsetattr(state_->fd, TCSANOW, &m);
    }
    state_->sim.offer(FEATURE_DIGEST_MAIN | FEATURE_PACK_MAIN | FEATURE_RUN);
    state_->thread = std::thread([this] { state_->serve(); });
}

RunningMonitor::~RunningMonitor() {
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->fd >= 0) close(state_->fd);
    delete state_;
}

uint8_t *RunningMonitor::memory() {
    return state_->sim.main_memory();
}

std::vector<std::string> RunningMonitor::runs() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->runs;
}
