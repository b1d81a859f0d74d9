// Real-time serving of the simulated monitor on a pty or serial device.
#include "simulator/rmon_target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "line/termios_speed.h"
#include "simulator/channel.h"
#include "simulator/replay.h"
#include "simulator/sim_target.h"

using namespace simtarget;

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

// Catches SIGINT and SIGTERM, ignores SIGPIPE, and blocks the two except inside the waits, so
// none is lost between a check of stop_requested and the next wait; the result is the mask to
// wait with.
sigset_t catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    return wait_mask;
}

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

bool read_image(const std::string &path, uint8_t *memory, size_t size, std::string &error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t n = std::fread(memory, 1, size, f);
    bool failed = std::ferror(f);
    int extra = std::fgetc(f);
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    if (extra != EOF) {
        error = path + " is larger than " + std::to_string(size) + " bytes";
        return false;
    }
    (void)n;
    return true;
}

bool write_image(const std::string &path, const uint8_t *memory, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "rmon-target: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(memory, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "rmon-target: cannot write %s\n", path.c_str());
    return ok;
}

// Checks at start that a save path can be written, without truncating it.
bool check_writable(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

bool make_raw(int fd, uint16_t divisor, bool set_speed) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (set_speed) cfsetspeed(&t, speed_for(divisor));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Waits until deadline_us (or an fd event, or a signal), without spinning.
int wait_until(pollfd *fds, nfds_t n, uint64_t deadline_us, const sigset_t &mask) {
    uint64_t now = now_us();
    uint64_t wait = deadline_us > now ? deadline_us - now : 0;
    timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    return ppoll(fds, n, &ts, &mask);
}

// A watch that a host opening the pseudo-terminal ends: inotify reports each open of its
// slave, so that a target nobody has open waits in poll() for the next host instead of
// looking for one every HANGUP_WAIT_US. -1 where there is none (inotify refused).
int watch_opens(int master) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, ptsname(master), IN_OPEN) < 0) {
        close(watch);
        watch = -1;
    }
    return watch;
}

}  // namespace

const char *target_usage() {
    return "usage: rmon-target [options]\n"
           "Serves the simulated monitor. Without --line it makes a pseudo-terminal and\n"
           "prints the path of its slave side as the first line of standard output.\n"
           "  --line DEVICE      serve on a serial device (raw 8N1, speed follows BAUD)\n"
           "  --main FILE        load FILE into main memory at address 0 at start\n"
           "  --card FILE        load FILE into card memory at address 0 at start\n"
           "  --save-main FILE   write main memory (1 MiB) to FILE at exit\n"
           "  --save-card FILE   write card memory (512 KiB) to FILE at exit\n"
           "  --pace             move bytes no faster than the current rate allows\n"
           "  --strict-speed     garble bytes while the pty's speed differs from the target's\n"
           "  --faults LIST      inject faults, e.g. drop=1e-4,flip=1e-4,stall=0.001,stallms=50,"
           "nak=0.01\n"
           "  --seed N           seed of the fault generators (default 1)\n"
           "  --log FILE         write one line per request to FILE\n"
           "  --replay TRACE     answer each frame with what the line trace TRACE (from rmon\n"
           "                     --trace) recorded after it; report the first frame that differs\n"
           "  --help             show this text\n"
           "Text printed by target code goes to standard output after the path line.\n"
           "SIGINT or SIGTERM ends the program.\n";
}

bool parse_target_options(int argc, char **argv, TargetOptions &out, std::string &error) {
    TargetOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--pace") {
            o.pace = true;
        } else if (arg == "--strict-speed") {
            o.strict_speed = true;
        } else if (arg == "--line") {
            if (!value(o.line)) return false;
        } else if (arg == "--main") {
            if (!value(o.main_file)) return false;
        } else if (arg == "--card") {
            if (!value(o.card_file)) return false;
        } else if (arg == "--save-main") {
            if (!value(o.save_main)) return false;
        } else if (arg == "--save-card") {
            if (!value(o.save_card)) return false;
        } else if (arg == "--log") {
            if (!value(o.log_file)) return false;
        } else if (arg == "--replay") {
            if (!value(o.replay_file)) return false;
        } else if (arg == "--faults") {
            if (!value(text)) return false;
            std::string why;
            if (!parse_faults(text.c_str(), o.faults, why)) {
                error = "--faults: " + why;
                return false;
            }
        } else if (arg == "--seed") {
            if (!value(text)) return false;
            char *end = nullptr;
            errno = 0;
            unsigned long long seed = std::strtoull(text.c_str(), &end, 0);
            if (text.empty() || *end || errno || text[0] == '-') {
                error = "--seed needs a non-negative whole number, not '" + text + "'";
                return false;
            }
            o.seed = seed;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    if (!o.replay_file.empty()) {
        // A replay answers from the recording alone.
        const struct {
            bool given;
            const char *name;
        } others[] = {{!o.main_file.empty(), "--main"},
                      {!o.card_file.empty(), "--card"},
                      {!o.save_main.empty(), "--save-main"},
                      {!o.save_card.empty(), "--save-card"},
                      {!o.log_file.empty(), "--log"},
                      {o.pace, "--pace"},
                      {o.strict_speed, "--strict-speed"},
                      {o.faults.any_line() || o.faults.nak > 0, "--faults"}};
        const char *alone = nullptr;
        for (const auto &other : others) {
            if (other.given && !alone) alone = other.name;
        }
        if (alone) {
            error = std::string(alone) + " cannot be used with --replay";
            return false;
        }
    }
    out = o;
    return true;
}

namespace {

// Serves a recorded session: each frame of the host is checked against the trace and
// answered with the bytes recorded after it, until the host closes the line or a frame
// differs.
int run_replay(const TargetOptions &options) {
    Replay replay;
    std::ifstream in(options.replay_file);
    std::string error;
    if (!in) {
        std::fprintf(stderr, "rmon-target: cannot open %s: %s\n", options.replay_file.c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!replay.load(in, error)) {
        std::fprintf(stderr, "rmon-target: %s: %s\n", options.replay_file.c_str(), error.c_str());
        return 2;
    }
    bool is_pty = options.line.empty();
    int fd = is_pty ? posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)
                    : open(options.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || (is_pty && (grantpt(fd) != 0 || unlockpt(fd) != 0)) ||
        !make_raw(fd, START_DIVISOR, !is_pty)) {
        std::fprintf(stderr, "rmon-target: cannot open %s: %s\n",
                     is_pty ? "a pseudo-terminal" : options.line.c_str(), std::strerror(errno));
        return 2;
    }
    if (is_pty) {
        std::printf("%s\n", ptsname(fd));
        std::fflush(stdout);
    }

    sigset_t wait_mask = catch_stop_signals();

    constexpr uint64_t QUIET_US = 200000;  // silence that ends a differing frame
    constexpr uint64_t IDLE_US = 1000000;  // longest wait with nothing due
    constexpr uint64_t NOBODY_US = 50000;  // recheck interval while nobody has the line
    std::vector<uint8_t> out = replay.take_output();
    bool connected = false;  // the host has sent something
    uint64_t last_byte = 0, hold_until = 0;
    auto finish = [&]() {
        close(fd);
        if (replay.failed()) {
            std::fputs(replay.report().c_str(), stderr);
            return 1;
        }
        std::fprintf(stderr, "rmon-target: the session matched the recording (%zu frames)\n",
                     replay.frames());
        return 0;
    };
    while (!stop_requested && !replay.failed()) {
        uint64_t now = now_us();
        if (replay.holding()) {
            if (!hold_until) hold_until = now + uint64_t{replay.hold_ms()} * 1000;
            if (now >= hold_until) {
                hold_until = 0;
                replay.release();
                std::vector<uint8_t> more = replay.take_output();
                out.insert(out.end(), more.begin(), more.end());
            }
        }
        if (replay.collecting() && now - last_byte >= QUIET_US) replay.host_quiet();
        if (!out.empty()) {
            ssize_t n = write(fd, out.data(), out.size());
            if (n > 0) out.erase(out.begin(), out.begin() + n);
        }
        if (out.empty()) {
            // A serial device changes speed once the BAUD acknowledgement has left.
            if (uint16_t d = replay.take_rate_switch(); d && !is_pty) {
                tcdrain(fd);
                make_raw(fd, d, true);
            }
        }
        if (replay.failed()) break;

        uint64_t deadline = now_us() + IDLE_US;
        if (hold_until) deadline = std::min(deadline, hold_until);
        if (replay.collecting()) deadline = std::min(deadline, last_byte + QUIET_US);
        pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        if (wait_until(&p, 1, deadline, wait_mask) <= 0) continue;
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) replay.host_byte(buffer[i]);
            if (n > 0) {
                connected = true;
                last_byte = now_us();
                std::vector<uint8_t> more = replay.take_output();
                out.insert(out.end(), more.begin(), more.end());
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            if (connected) {
                replay.host_gone();
                return finish();
            }
            // Nobody has opened the line yet: look again, without spinning on POLLHUP.
            wait_until(nullptr, 0, now_us() + NOBODY_US, wait_mask);
        }
    }
    if (!replay.failed()) replay.host_gone();
    return finish();
}

}  // namespace

int run_rmon_target(const TargetOptions &options) {
    if (!options.replay_file.empty()) return run_replay(options);
    SimTarget target;
    std::string error;
    if ((!options.main_file.empty() &&
         !read_image(options.main_file, target.main_memory(), MAIN_SIZE, error)) ||
        (!options.card_file.empty() &&
         !read_image(options.card_file, target.card_memory(), CARD_SIZE, error)) ||
        (!options.save_main.empty() && !check_writable(options.save_main, error)) ||
        (!options.save_card.empty() && !check_writable(options.save_card, error))) {
        std::fprintf(stderr, "rmon-target: %s\n", error.c_str());
        return 2;
    }
    FILE *log = nullptr;
    if (!options.log_file.empty()) {
        log = std::fopen(options.log_file.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "rmon-target: cannot write %s: %s\n", options.log_file.c_str(),
                         std::strerror(errno));
            return 2;
        }
        target.set_log([log](const std::string &line) {
            std::fprintf(log, "%s\n", line.c_str());
            std::fflush(log);
        });
    }

    // A paced byte is written when its slot comes; the kernel's default timer slack (50 us)
    // would make most of them later than that.
    if (options.pace) prctl(PR_SET_TIMERSLACK, 1UL);

    bool is_pty = options.line.empty();
    int fd = -1, opens = -1;
    if (is_pty) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || !make_raw(fd, 0, false)) {
            std::fprintf(stderr, "rmon-target: cannot create a pseudo-terminal: %s\n",
                         std::strerror(errno));
            return 2;
        }
        opens = watch_opens(fd);
        std::printf("%s\n", ptsname(fd));
        std::fflush(stdout);
    } else {
        fd = open(options.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || !make_raw(fd, target.divisor(), true)) {
            std::fprintf(stderr, "rmon-target: cannot open %s as a serial line: %s\n",
                         options.line.c_str(), std::strerror(errno));
            return 2;
        }
    }

    std::string printed;
    target.set_output_sink([&printed](char c) { printed.push_back(c); });

    sigset_t wait_mask = catch_stop_signals();

    target.set_faults(options.faults, derive_seed(options.seed, 3));
    Channel to_target(options.faults, derive_seed(options.seed, 1), options.pace, false);
    Channel to_host(options.faults, derive_seed(options.seed, 2), options.pace, false);
    std::vector<uint8_t> unwritten;  // taken off the line but not yet accepted by the fd
    // A monitor on a real line sends its answer before it reads the next frame. Here the pty
    // would take in a host's requests faster than their answers leave, so the host's bytes
    // wait (in held_in, then in the pty) while this much of the answers is still owed.
    constexpr size_t OWED_LIMIT = 64 * 1024;
    std::deque<uint8_t> held_in;  // one read's bytes, the first after held_quiet of silence
    uint64_t held_quiet = 0, last_read = 0;
    uint64_t last_slot = 0;  // when the target took in its previous paced or faulted byte
    // Silence on the line counts only while the host's bytes are being taken in: bytes held
    // back in the pty were sent during a pause of this program, not of the host.
    bool taking = true;
    uint64_t taking_since = 0;
    auto quiet_since = [&](uint64_t at, uint64_t previous) {
        uint64_t from = std::max(previous, taking_since);
        return at > from ? at - from : 0;
    };
    auto room_for_answers = [&]() { return unwritten.size() + to_host.size() < OWED_LIMIT; };
    uint16_t held_sender = target.divisor();
    uint16_t line_divisor = target.divisor();
    bool hung_up = false;
    constexpr uint64_t IDLE_WAIT_US = 1000000;  // longest wait with nothing due
    constexpr uint64_t HANGUP_WAIT_US = 50000;  // recheck interval while nobody has the pty

    // With --strict-speed, the divisor the host's pty speed stands for; otherwise bytes are
    // never garbled here (a real line garbles by itself).
    bool strict = is_pty && options.strict_speed;
    auto host_divisor = [&]() -> uint16_t {
        termios t;
        if (tcgetattr(fd, &t) != 0) return target.divisor();
        return divisor_for(cfgetospeed(&t));
    };

    // Without pacing or faults the line is a plain queue: bytes go straight between the pty
    // and the monitor, with no per-byte bookkeeping.
    bool direct = !options.pace && !options.faults.any_line();
    // quiet: real time since the host's previous byte, so that a frame the host left
    // unfinished is dropped after the same silence as on a line.
    auto take_in = [&](uint8_t value, uint16_t sender, uint64_t quiet) {
        if (strict && sender != target.divisor()) value = garble(value, sender, target.divisor());
        target.receive(value, quiet);
    };
    auto to_wire = [&](uint8_t value, uint16_t sender) {
        uint16_t their = strict ? host_divisor() : sender;
        unwritten.push_back(their == sender ? value : garble(value, sender, their));
    };
    auto direct_out = [&]() {
        while (target.output_ready()) {
            uint16_t sent_at = target.divisor();  // the rate before a BAUD switch
            to_wire(target.take_output(), sent_at);
        }
    };

    while (!stop_requested) {
        while (direct && !held_in.empty() && room_for_answers()) {
            take_in(held_in.front(), held_sender, held_quiet);
            held_quiet = 0;
            held_in.pop_front();
            direct_out();
        }
        // A paced byte moves at its own slot, one character time after the previous one's,
        // however late this loop notices it: the line keeps its rate, and answers leave from
        // the moment the target took the last byte in.
        uint64_t now = now_us();
        while (room_for_answers() && to_target.ready(now)) {
            uint64_t slot = *to_target.next_due();
            LineByte in = to_target.pop_due();
            take_in(in.value, in.divisor, quiet_since(slot, last_slot));
            last_slot = slot;
            while (target.output_ready()) {
                uint16_t sent_at = target.divisor();
                to_host.push(target.take_output(), sent_at, slot);
            }
        }
        if (!printed.empty()) {
            std::fwrite(printed.data(), 1, printed.size(), stdout);
            std::fflush(stdout);
            printed.clear();
        }
        if (unwritten.empty()) {
            while (to_host.ready(now)) {
                LineByte out = to_host.pop_due();
                to_wire(out.value, out.divisor);
            }
        }
        if (!unwritten.empty() && !hung_up) {
            ssize_t n = write(fd, unwritten.data(), unwritten.size());
            if (n > 0) unwritten.erase(unwritten.begin(), unwritten.begin() + n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) unwritten.clear();
        }
        // A serial device changes speed once the BAUD acknowledgement has left.
        if (!is_pty && target.divisor() != line_divisor && to_host.empty() && unwritten.empty()) {
            tcdrain(fd);
            make_raw(fd, target.divisor(), true);
            line_divisor = target.divisor();
        }

        uint64_t deadline = now_us() + (hung_up ? HANGUP_WAIT_US : IDLE_WAIT_US);
        if (!hung_up) {
            if (auto due = to_target.next_due(); due && room_for_answers())
                deadline = std::min(deadline, *due);
            if (unwritten.empty()) {
                if (auto due = to_host.next_due()) deadline = std::min(deadline, *due);
            }
        }
        bool take_more = room_for_answers() && held_in.empty();
        if (take_more && !taking) taking_since = now_us();
        taking = take_more;
        pollfd p{fd,
                 static_cast<short>((take_more ? POLLIN : 0) | (unwritten.empty() ? 0 : POLLOUT)),
                 0};
        pollfd opened{opens, POLLIN, 0};
        int r = hung_up ? wait_until(&opened, opens >= 0 ? 1 : 0, deadline, wait_mask)
                        : wait_until(&p, 1, deadline, wait_mask);
        if (r < 0) continue;  // a signal: the loop condition decides
        if (hung_up) {
            // Nobody had the far side open: look again once a host opened it (or the look's
            // time came), without spinning on POLLHUP.
            char events[1024];
            while (opens >= 0 && read(opens, events, sizeof events) > 0) {
            }
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 0) >= 0 && !(q.revents & POLLHUP)) hung_up = false;
            continue;
        }
        if (p.revents & POLLHUP) {
            // The host closed the line: what was still in flight toward it is lost. (Bytes
            // it left unread stay in the pty for the next host; a flush here cannot reach
            // them and could eat that host's first bytes.)
            hung_up = true;
            to_host.clear();
            unwritten.clear();
            held_in.clear();
            continue;
        }
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            uint16_t sender = strict ? host_divisor() : target.divisor();
            if (direct && n > 0) {
                uint64_t at = now_us();
                held_quiet = quiet_since(at, last_read);
                last_read = at;
                held_sender = sender;
                held_in.insert(held_in.end(), buffer, buffer + std::max<ssize_t>(n, 0));
            } else {
                uint64_t at = now_us();
                for (ssize_t i = 0; i < n; ++i) to_target.push(buffer[i], sender, at);
            }
        }
    }

    int status = 0;
    if (!options.save_main.empty() &&
        !write_image(options.save_main, target.main_memory(), MAIN_SIZE)) {
        status = 1;
    }
    if (!options.save_card.empty() &&
        !write_image(options.save_card, target.card_memory(), CARD_SIZE)) {
        status = 1;
    }
    if (log) std::fclose(log);
    if (opens >= 0) close(opens);
    close(fd);
    return status;
}
