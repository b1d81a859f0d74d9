// A soak session: processes, the counting relay, the session script and the checks.
#include "soak/soak_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simulator/faults.h"
#include "simulator/sim_target.h"
#include "wire/wire.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t SAVE_SIZE = 0x80000;  // what KM saves of main memory
constexpr uint32_t TEXT1_AT = 0x20000;   // E/D round trips: 2000:0000 and 3000:0010
constexpr uint32_t TEXT2_AT = 0x30010;
constexpr uint32_t LOAD_AT = 0x1F800;     // C loads at DS+0x80:0000 with DS = 1F00
constexpr uint64_t OWED_LIMIT = 1 << 18;  // answer bytes owed before host bytes wait
constexpr const char *SEPARATOR =
    "-unknown command\n";  // what the "#" line between commands prints

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

bool write_file(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

struct FaultCounts {
    uint64_t drops = 0, flips = 0, inserts = 0, stalls = 0;
};

// Replays rmon-target's generator for one direction. fed: bytes that entered the line, or 0
// to replay until emitted bytes have left it (the direction toward the host, where only the
// output is seen).
FaultCounts replay(const LineFaults &wanted, uint64_t seed, uint64_t fed, uint64_t emitted) {
    FaultCounts f;
    if (!wanted.any_line()) return f;
    simtarget::ByteFaults faults(wanted, seed, false);
    uint64_t in = 0, out = 0;
    while (fed ? in < fed : out < emitted) {
        simtarget::FaultedByte b = faults.apply(0);
        in++;
        out += (uint64_t)b.count;
        if (b.count == 0) f.drops++;
        if (b.count == 2) f.inserts++;
        if (b.count > 0 && b.bytes[0] != 0) f.flips++;
        if (b.stall_ms) f.stalls++;
    }
    return f;
}

void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// A small random text without quotes, blanks or a '#': it stands alone after E.
std::string random_text(simtarget::FaultRng &rng, size_t length, bool with_blanks) {
    static const char chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-*=.,;:!?%&()";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        if (with_blanks && i % 7 == 3)
            text += ' ';
        else
            text += chars[rng.next() % (sizeof chars - 1)];
    }
    return text;
}

// The console text of D for these bytes.
std::string dump_text(const std::string &bytes) {
    std::string text;
    char hex[4];
    for (size_t row = 0; row < bytes.size(); row += 16) {
        size_t end = std::min(bytes.size(), row + 16);
        for (size_t i = row; i < end; i++) {
            snprintf(hex, sizeof hex, "%2.2x ", (uint8_t)bytes[i]);
            text += hex;
        }
        text += " ";
        for (size_t i = row; i < end; i++) {
            uint8_t c = (uint8_t)bytes[i];
            text += c >= 0x20 && c <= 0x7F ? (char)c : '.';
        }
        text += "\n";
    }
    return text;
}

// The register values of the last register table in a command's text; empty when none.
std::vector<unsigned> registers_in(const std::string &text) {
    std::vector<unsigned> regs;
    size_t at = text.rfind(" AX   BX ");
    if (at == std::string::npos) return regs;
    size_t line = text.find('\n', at);
    if (line == std::string::npos) return regs;
    std::istringstream values(text.substr(line + 1));
    std::string word;
    while (regs.size() < size_t(REG_COUNT) && values >> word)
        regs.push_back((unsigned)strtoul(word.c_str(), nullptr, 16));
    if (regs.size() != size_t(REG_COUNT)) regs.clear();
    return regs;
}

bool contains(const std::string &text, const char *piece) {
    return text.find(piece) != std::string::npos;
}

// Follows the host's frames: counts them and the requests sent again unchanged, and finds the
// checksum bytes of each data block toward the host, to take them off with the given
// probability per block byte.
class ChecksumCutter {
  public:
    ChecksumCutter(double rate, uint64_t seed) : rate_(rate), rng_(seed) {}

    // A byte from the host.
    void host_byte(uint8_t b) {
        if (skip_ > 0) {  // data of an acknowledged WMEM or WREG
            skip_--;
            return;
        }
        switch (state_) {
            case 0:
                state_ = b == LEAD_IN_1 ? 1 : 0;
                break;
            case 1:
                state_ = b == LEAD_IN_2 ? 2 : (b == LEAD_IN_1 ? 1 : 0);
                break;
            case 2:
                length_ = b;
                frame_.clear();
                state_ = b >= 3 && b <= 10 ? 3 : 0;
                break;
            default:
                frame_.push_back(b);
                if (frame_.size() == (size_t)length_) {  // payload and the two checksum bytes
                    state_ = 0;
                    frame_done();
                }
        }
    }

    // True when the next byte toward the host is to be taken off.
    bool cut_next() {
        if (owed > 0) owed--;
        if (before_sum_ > 0) {
            before_sum_--;
            return false;
        }
        if (sum_left_ > 0) {
            sum_left_--;
            if (cutting_) cut++;
            return cutting_;
        }
        return false;
    }

    uint64_t blocks_cut = 0;  // data blocks whose checksum was taken off
    uint64_t cut = 0;         // bytes taken off
    uint64_t frames = 0;      // frames the host sent
    uint64_t repeats = 0;     // requests (other than SYNC) equal to the request before them
    uint64_t owed = 0;        // bytes the monitor will still send for the frames so far

  private:
    void frame_done() {
        uint8_t code = frame_[0];
        frames++;
        uint32_t length = frame_.size() >= 9 ? (uint32_t)(frame_[6] | frame_[7] << 8) : 0;
        owed += code == RMEM ? 3 + length : code == RREG ? 3 + REGISTER_BYTES : code == INW ? 3 : 2;
        if (code != SYNC) {
            if (frame_ == last_request_) repeats++;
            last_request_ = frame_;
        }
        uint32_t count = frame_.size() >= 9 ? (uint32_t)(frame_[6] | frame_[7] << 8) : 0;
        before_sum_ = 0;
        sum_left_ = 0;
        cutting_ = false;
        uint32_t block = 0;
        if (code == RMEM && frame_.size() == 10) {  // RMEM: ack, data, checksum
            block = count;
            before_sum_ = 1 + count;
        } else if (code == RREG && frame_.size() == 3) {
            block = REGISTER_BYTES;
            before_sum_ = 1 + REGISTER_BYTES;
        } else if (code == WMEM && frame_.size() == 10) {  // WMEM: ack, then after the data
            block = count;
            before_sum_ = 1;
            skip_ = count;
        } else if (code == WREG && frame_.size() == 3) {
            block = REGISTER_BYTES;
            before_sum_ = 1;
            skip_ = REGISTER_BYTES;
        } else {
            return;
        }
        sum_left_ = 2;
        double miss = 1.0;
        for (uint32_t i = 0; i < block + 2; i++) miss *= 1.0 - rate_;
        cutting_ = rng_.chance(1.0 - miss);
        if (cutting_) blocks_cut++;
    }

    double rate_;
    simtarget::FaultRng rng_;
    int state_ = 0;
    uint8_t length_ = 0;
    Bytes frame_;
    Bytes last_request_;
    uint32_t skip_ = 0;
    uint32_t before_sum_ = 0;
    uint32_t sum_left_ = 0;
    bool cutting_ = false;
};

// Bytes waiting to be written to a non-blocking descriptor.
struct Outbox {
    Bytes bytes;
    bool flush(int fd) {
        while (!bytes.empty()) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.erase(bytes.begin(), bytes.begin() + n);
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        return true;
    }
};

pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the session
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    setsid();  // no controlling terminal: rmon's keyboard is the time-out alone
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

struct Check {
    const char *name;
    bool failed;
    bool corrupt;
    Wrong wrong;
};

uint16_t byte_sum(const uint8_t *bytes, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i < n; i++) sum = (uint16_t)(sum + bytes[i]);
    return sum;
}

// The start register block of the simulated monitor, and the checksum the monitor sends with
// a register block.
std::vector<unsigned> start_registers() {
    uint16_t regs[REG_COUNT];
    simtarget::default_registers(regs);
    return std::vector<unsigned>(regs, regs + REG_COUNT);
}
const std::vector<unsigned> START_REGS = start_registers();

unsigned register_checksum(const std::vector<unsigned> &regs) {
    uint16_t sum = 0;
    for (unsigned r : regs) sum = (uint16_t)(sum + (r & 0xFF) + (r >> 8 & 0xFF));
    return (uint16_t)~sum;
}

// The value after "sum=" in a log line, or -1.
long logged_sum(const std::string &line) {
    size_t at = line.find("sum=");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + 4, nullptr, 16);
}

bool starts_with(const std::string &text, const char *piece) {
    return text.compare(0, strlen(piece), piece) == 0;
}

// The index of the last line before end that starts with head and was answered; npos if none.
size_t last_answered(const std::vector<std::string> &log, size_t end, const std::string &head) {
    for (size_t i = std::min(end, log.size()); i-- > 0;)
        if (starts_with(log[i], head.c_str()) && contains(log[i], " -> ack")) return i;
    return std::string::npos;
}

// True when a WMEM into main memory that overlaps [at, at + n) was completed after line from.
bool main_written_after(const std::vector<std::string> &log, size_t from, uint32_t at, size_t n) {
    for (size_t i = from + 1; i < log.size(); i++) {
        unsigned space, segment, offset, count;
        if (sscanf(log[i].c_str(), "WMEM space=%x seg=%x off=%x count=%x -> ack", &space, &segment,
                   &offset, &count) != 4 ||
            space == Card_memory)
            continue;
        uint32_t start = (segment * 16 + offset) & (MAIN_SIZE - 1);
        for (uint32_t k = 0; k < count; k++)
            if (((start + k) & (MAIN_SIZE - 1)) - at < n) return true;
    }
    return false;
}

// The bytes of a D dump (the hex columns).
Bytes dump_bytes(const std::string &text) {
    Bytes bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        for (size_t i = 0;
             i + 2 < line.size() && line[i + 2] == ' ' && isxdigit((unsigned char)line[i]); i += 3)
            bytes.push_back((uint8_t)strtoul(line.substr(i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

}  // namespace

Wrong classify_wrong(const SoakBytes &want, const SoakBytes &got,
                     const std::vector<const SoakBytes *> &known, size_t block) {
    if (want == got) return Wrong::none;
    if (want.size() != got.size()) return Wrong::other;
    // Every block of want and of the known images, by its sum.
    std::unordered_multimap<uint16_t, std::pair<const uint8_t *, size_t>> blocks;
    std::vector<const SoakBytes *> images = known;
    images.push_back(&want);
    for (const SoakBytes *image : images) {
        for (size_t at = 0; at < image->size(); at += block) {
            size_t n = std::min(block, image->size() - at);
            blocks.emplace(byte_sum(image->data() + at, n), std::make_pair(image->data() + at, n));
        }
    }
    bool sums_hide_it = true;
    for (size_t at = 0; at < want.size(); at += block) {
        size_t n = std::min(block, want.size() - at);
        const uint8_t *w = want.data() + at, *g = got.data() + at;
        if (memcmp(w, g, n) == 0) continue;
        uint16_t sum = byte_sum(g, n);
        auto same_sum = blocks.equal_range(sum);
        for (auto it = same_sum.first; it != same_sum.second; ++it)
            if (it->second.second == n && memcmp(it->second.first, g, n) == 0) return Wrong::stale;
        if (sum != byte_sum(w, n)) sums_hide_it = false;
    }
    return sums_hide_it ? Wrong::blind : Wrong::other;
}

void random_image(simtarget::FaultRng &rng, SoakBytes &image, std::vector<bool> &used) {
    used.resize(0x10000);
    for (size_t at = 0; at < image.size(); at += 0x1000) {
        size_t n = std::min<size_t>(0x1000, image.size() - at);
        uint16_t sum;
        do {
            for (size_t i = 0; i < n; i++) image[at + i] = (uint8_t)rng.next();
            sum = byte_sum(image.data() + at, n);
        } while (used[sum]);
        used[sum] = true;
    }
}

Held held_for_dump(const std::vector<std::string> &log, const SoakBytes &main_at_exit,
                   uint16_t segment, uint16_t offset, size_t n) {
    char head[64];
    snprintf(head, sizeof head, "RMEM space=FF seg=%4.4X off=%4.4X count=%4.4zX", segment, offset,
             n);
    uint32_t at = (segment * 16u + offset) & (MAIN_SIZE - 1);
    size_t read = last_answered(log, log.size(), head);
    Held held;
    if (read != std::string::npos) held.sum = logged_sum(log[read]);
    if (read != std::string::npos && main_written_after(log, read, at, n)) return held;
    held.exact = true;
    for (size_t i = 0; i < n; i++) held.bytes.push_back(main_at_exit[(at + i) & (MAIN_SIZE - 1)]);
    return held;
}

long register_sum_before(const std::vector<std::string> &log, size_t end) {
    size_t read = last_answered(log, end, "RREG");
    return read == std::string::npos ? -1 : logged_sum(log[read]);
}

SoakResult run_soak_session(const SoakOptions &o) {
    SoakResult r;
    double start = now_s();
    LineFaults wanted;
    std::string why;
    if (!parse_faults(o.faults.c_str(), wanted, why)) {
        r.error = "faults: " + why;
        return r;
    }
    std::error_code ec;
    std::filesystem::create_directories(o.work, ec);
    const std::string dir = o.work;

    // The session's data, all from the seed: the file for P, the memories the target starts
    // with, and two texts. No two 4 KB blocks of the three images have the same byte sum, so
    // the data of one block never passes with the checksum of another.
    simtarget::FaultRng rng(o.seed * 0x9E3779B97F4A7C15ull + 7);
    std::vector<bool> sums;
    Bytes card_src(CARD_SIZE), main_start(MAIN_SIZE), card_start(CARD_SIZE);
    random_image(rng, card_src, sums);
    random_image(rng, main_start, sums);
    random_image(rng, card_start, sums);
    std::string text1 = random_text(rng, 200, false);
    std::string text2 = "x\"" + random_text(rng, 90, true) + "\"y";
    for (const auto &[name, image] : {std::pair{"/card.src", &card_src},
                                      {"/main.start", &main_start},
                                      {"/card.start", &card_start}}) {
        if (!write_file(dir + name, image->data(), image->size())) {
            r.error = "cannot write " + dir + name;
            return r;
        }
    }
    Bytes program = read_file(o.program);
    if (program.empty()) {
        r.error = "cannot read " + o.program;
        return r;
    }
    char line[128];
    std::vector<std::string> commands = {"B 115200", "S", "R AX 1234", "R"};
    snprintf(line, sizeof line, "D 2000:0 %zx", text1.size());
    commands.push_back("E 2000:0 " + text1);
    commands.push_back(line);
    snprintf(line, sizeof line, "D 3000:10 %zx", text2.size());
    commands.push_back("E 3000:10 '" + text2 + "'");
    commands.push_back(line);
    commands.push_back("P " + dir + "/card.src");
    commands.push_back("C " + o.program);
    commands.push_back("R BX 5678");
    commands.push_back("KM " + dir + "/main.sav");
    commands.push_back("KC " + dir + "/card.sav");
    std::string script;
    for (const std::string &c : commands) script += c + "\n#\n";
    script += "Q\n";
    write_file(dir + "/script.txt", script.data(), script.size());

    // rmon-target on its pseudo-terminal.
    int target_out[2];
    if (pipe2(target_out, O_CLOEXEC) != 0) {
        r.error = "pipe failed";
        return r;
    }
    int target_err =
        open((dir + "/target.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> targs = {o.target,
                                      "--main",
                                      dir + "/main.start",
                                      "--card",
                                      dir + "/card.start",
                                      "--save-main",
                                      dir + "/main.img",
                                      "--save-card",
                                      dir + "/card.img",
                                      "--log",
                                      dir + "/target.log",
                                      "--seed",
                                      std::to_string(o.seed)};
    if (!o.faults.empty()) {
        targs.push_back("--faults");
        targs.push_back(o.faults);
    }
    pid_t target = spawn(targs, -1, target_out[1], target_err);
    close(target_out[1]);
    close(target_err);
    fcntl(target_out[0], F_SETFL, O_NONBLOCK);
    std::string target_text;
    double setup_deadline = now_s() + 10;
    while (target_text.find('\n') == std::string::npos && now_s() < setup_deadline) {
        pollfd p{target_out[0], POLLIN, 0};
        poll(&p, 1, 100);
        char buf[256];
        ssize_t n = read(target_out[0], buf, sizeof buf);
        if (n > 0) target_text.append(buf, (size_t)n);
        if (n == 0) break;
    }
    size_t eol = target_text.find('\n');
    int target_fd = -1;
    if (eol != std::string::npos) {
        target_fd =
            open(target_text.substr(0, eol).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        target_text.erase(0, eol + 1);
    }
    int host_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (target_fd < 0 || host_fd < 0 || grantpt(host_fd) != 0 || unlockpt(host_fd) != 0) {
        r.error = "cannot set up the pseudo-terminals";
        kill(target, SIGKILL);
        waitpid(target, nullptr, 0);
        return r;
    }
    make_raw(target_fd);
    // Locked as rmon locks its line, so that no other rmon reopening a reused pseudo-terminal
    // number can take bytes off this session.
    flock(target_fd, LOCK_EX | LOCK_NB);
    std::string host_path = ptsname(host_fd);
    // Held open so the relay's side never reads as hung up while rmon has it closed.
    int host_hold = open(host_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    make_raw(host_hold);

    int script_fd = open((dir + "/script.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int console_fd =
        open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int rmon_err =
        open((dir + "/rmon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char timeout_text[32];
    snprintf(timeout_text, sizeof timeout_text, "%g", o.timeout);
    std::vector<std::string> rmon_args = {o.rmon, "--line", host_path, "--timeout", timeout_text};
    if (o.verify) rmon_args.push_back("--verify");
    pid_t rmon = spawn(rmon_args, script_fd, console_fd, rmon_err);
    close(script_fd);
    close(console_fd);
    close(rmon_err);

    // The relay, until rmon has ended (or the watchdog ends it).
    ChecksumCutter cutter(o.miss_sum, simtarget::derive_seed(o.seed, 4));
    Outbox to_target, to_host;
    double deadline = now_s() + o.watchdog;
    bool rmon_running = true;
    double drain_until = 0;
    uint8_t buf[4096];
    while (rmon_running || now_s() < drain_until) {
        pollfd p[3] = {{host_fd, (short)(POLLIN | (to_host.bytes.empty() ? 0 : POLLOUT)), 0},
                       {target_fd, (short)(POLLIN | (to_target.bytes.empty() ? 0 : POLLOUT)), 0},
                       {target_out[0], POLLIN, 0}};
        if (cutter.owed >= OWED_LIMIT) p[0].events &= ~POLLIN;
        poll(p, 3, 50);
        // The monitor answers every frame in full before it reads the next one, as one on a
        // real line must; rmon-target would queue answers without limit, so host bytes wait
        // here while it still owes more than a bound.
        if ((p[0].revents & POLLIN) && cutter.owed < OWED_LIMIT) {
            ssize_t n = read(host_fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++) {
                cutter.host_byte(buf[i]);
                to_target.bytes.push_back(buf[i]);
            }
            if (n > 0) r.to_target += (uint64_t)n;
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(target_fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++) {
                if (cutter.cut_next()) continue;
                to_host.bytes.push_back(buf[i]);
                r.to_host++;
            }
        }
        if (p[2].revents & POLLIN) {
            ssize_t n = read(target_out[0], buf, sizeof buf);
            if (n > 0) target_text.append((const char *)buf, (size_t)n);
        }
        to_target.flush(target_fd);
        to_host.flush(host_fd);
        if (rmon_running) {
            int status;
            if (waitpid(rmon, &status, WNOHANG) == rmon) {
                rmon_running = false;
                drain_until = now_s() + 0.2;
            } else if (now_s() > deadline) {
                r.hung = true;
                kill(rmon, SIGKILL);
            }
        }
    }
    kill(target, SIGINT);
    int status = 0;
    waitpid(target, &status, 0);
    for (;;) {
        ssize_t n = read(target_out[0], buf, sizeof buf);
        if (n <= 0) break;
        target_text.append((const char *)buf, (size_t)n);
    }
    close(target_out[0]);
    close(target_fd);
    close(host_hold);
    close(host_fd);

    // What was injected, from the byte counts and the monitor's log.
    std::string log = read_text(dir + "/target.log");
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; at++) r.requests++;
    for (size_t at = 0; (at = log.find("(injected nak)", at)) != std::string::npos; at++) r.naks++;
    FaultCounts up = replay(wanted, simtarget::derive_seed(o.seed, 1), r.to_target, 0);
    FaultCounts down = replay(wanted, simtarget::derive_seed(o.seed, 2), 0, r.to_host + cutter.cut);
    r.drops = up.drops + down.drops;
    r.flips = up.flips + down.flips;
    r.inserts = up.inserts + down.inserts;
    r.stalls = up.stalls + down.stalls;
    r.missing = cutter.blocks_cut;
    r.faults = r.drops + r.flips + r.inserts + r.stalls + r.naks + r.missing;
    r.frames = cutter.frames;
    r.repeats = cutter.repeats;
    r.retries = r.repeats > o.baseline ? r.repeats - o.baseline : 0;

    // Each command's console text: the "#" lines between them print the separator.
    std::string console = read_text(dir + "/console.txt");
    std::vector<std::string> parts;
    size_t from = 1;  // after the first prompt
    for (size_t at; (at = console.find(SEPARATOR, from)) != std::string::npos;) {
        parts.push_back(console.substr(from, at - from));
        from = at + strlen(SEPARATOR) + 1;  // and the next prompt
    }
    parts.resize(commands.size());

    Bytes main_img = read_file(dir + "/main.img");
    Bytes card_img = read_file(dir + "/card.img");
    if (WIFSIGNALED(status)) {
        r.error = "rmon-target ended on signal " + std::to_string(WTERMSIG(status));
        return r;
    }
    if (WEXITSTATUS(status) != 0 || main_img.size() != MAIN_SIZE || card_img.size() != CARD_SIZE) {
        r.error = "rmon-target did not save its memories";
        return r;
    }
    auto memory = [&](uint32_t at, size_t n) {
        return std::string(main_img.begin() + at, main_img.begin() + at + n);
    };
    auto said_failure = [](const std::string &t) {
        return contains(t, "no sync") || contains(t, "failed") || contains(t, "aborted") ||
               contains(t, "failure") || contains(t, "error") || contains(t, "cmd execution");
    };
    std::vector<Check> checks;
    auto check = [&](const char *name, const std::string &text, bool right,
                     Wrong wrong = Wrong::other) {
        bool failed = said_failure(text) || (r.hung && text.empty());
        checks.push_back({name, failed, !failed && !right, wrong});
    };
    auto as_bytes = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
    std::vector<std::string> requests;
    std::istringstream log_lines(log);
    for (std::string l; std::getline(log_lines, l);) requests.push_back(l);

    // A register table is right when it is the block the target held when it sent it: the
    // start block, or that with AX = 1234, when the logged checksum of that RREG says so;
    // otherwise (what a garbled WREG left) a block known only by its checksum.
    std::vector<unsigned> changed = START_REGS;
    changed[0] = 0x1234;
    auto registers_check = [&](const char *name, const std::string &text, size_t end) {
        std::vector<unsigned> regs = registers_in(text);
        long held = register_sum_before(requests, end);
        const std::vector<unsigned> *block = nullptr;
        for (const std::vector<unsigned> *known : {&START_REGS, &std::as_const(changed)})
            if (held == (long)register_checksum(*known)) block = known;
        bool sum_right = regs.size() == size_t(REG_COUNT) && (long)register_checksum(regs) == held;
        check(name, text, block ? regs == *block : sum_right,
              block && sum_right ? Wrong::blind : Wrong::other);
    };
    // R AX and R send only SYNC, RREG and WREG: R's table is the last RREG before the first
    // request of a later command.
    size_t later = 0;
    while (later < requests.size() && !starts_with(requests[later], "WMEM") &&
           !starts_with(requests[later], "RMEM") && !starts_with(requests[later], "CALL"))
        later++;
    std::vector<unsigned> regs = registers_in(parts[2]);
    check("B", parts[0], parts[0].empty());
    check("S", parts[1], parts[1] == "ok\n");
    check("R AX", parts[2], regs == changed,
          regs.size() == size_t(REG_COUNT) && register_checksum(regs) == register_checksum(changed)
              ? Wrong::blind
              : Wrong::other);
    registers_check("R", parts[3], later);

    // D is right when it shows what main memory held when the target answered the dump's
    // last read: the saved image, unless a write into the range completed after that read,
    // which leaves only that read's checksum to go by.
    auto dump_check = [&](const char *name, const std::string &text, uint16_t segment,
                          uint16_t offset, size_t n) {
        Held held = held_for_dump(requests, main_img, segment, offset, n);
        Bytes shown = dump_bytes(text);
        if (held.exact)
            check(name, text, text == dump_text(std::string(held.bytes.begin(), held.bytes.end())),
                  classify_wrong(held.bytes, shown, {}));
        else
            check(name, text,
                  shown.size() == n && (uint16_t)~byte_sum(shown.data(), n) == held.sum);
    };
    check("E", parts[4], parts[4].empty() && memory(TEXT1_AT, text1.size()) == text1,
          classify_wrong(as_bytes(text1), as_bytes(memory(TEXT1_AT, text1.size())), {}));
    dump_check("D", parts[5], 0x2000, 0, text1.size());
    check("E quoted", parts[6], parts[6].empty() && memory(TEXT2_AT, text2.size()) == text2,
          classify_wrong(as_bytes(text2), as_bytes(memory(TEXT2_AT, text2.size())), {}));
    dump_check("D quoted", parts[7], 0x3000, 0x10, text2.size());
    check("P", parts[8], card_img == card_src, classify_wrong(card_src, card_img, {}));
    check("C", parts[9],
          parts[9] == "Cmd OK\n" &&
              memory(LOAD_AT, program.size()) == std::string(program.begin(), program.end()) &&
              contains(target_text, "Hello from the target!"));
    // R BX's table is the last register block the target sent; it holds BX = 5678 and
    // whatever C or the R changes before it left.
    regs = registers_in(parts[10]);
    check("R BX", parts[10],
          regs.size() == 14 && regs[1] == 0x5678 &&
              (long)register_checksum(regs) == register_sum_before(requests, requests.size()));
    Bytes main_sav = read_file(dir + "/main.sav"), card_sav = read_file(dir + "/card.sav");
    Bytes main_low(main_img.begin(), main_img.begin() + SAVE_SIZE);
    // A wrong block of a save is stale when it is a copy of any block of either memory.
    check("KM", parts[11], main_sav == main_low,
          classify_wrong(main_low, main_sav, {&main_img, &card_img}));
    check("KC", parts[12], card_sav == card_img,
          classify_wrong(card_img, card_sav, {&main_img, &card_img}));
    for (const Check &c : checks) {
        r.commands++;
        if (c.failed) r.failed++;
        if (c.corrupt) {
            r.corrupt++;
            if (c.wrong == Wrong::stale) r.stale++;
            if (c.wrong == Wrong::blind) r.blind++;
            r.corrupt_what += (r.corrupt_what.empty() ? "" : ",") + std::string(c.name);
        }
    }
    r.ran = true;
    r.seconds = now_s() - start;
    if (!o.keep && r.corrupt == 0 && !r.hung) std::filesystem::remove_all(dir, ec);
    return r;
}

std::string soak_result_line(const SoakOptions &o, const SoakResult &r) {
    char text[512];
    snprintf(
        text, sizeof text,
        "seed=%llu verify=%d ran=%d hung=%d commands=%d failed=%d corrupt=%d blind=%d stale=%d "
        "faults=%llu drop=%llu "
        "flip=%llu insert=%llu stall=%llu nak=%llu missing=%llu requests=%llu "
        "frames=%llu repeats=%llu retries=%llu to_target=%llu to_host=%llu seconds=%.2f",
        (unsigned long long)o.seed, o.verify, r.ran, r.hung, r.commands, r.failed, r.corrupt,
        r.blind, r.stale, (unsigned long long)r.faults, (unsigned long long)r.drops,
        (unsigned long long)r.flips, (unsigned long long)r.inserts, (unsigned long long)r.stalls,
        (unsigned long long)r.naks, (unsigned long long)r.missing, (unsigned long long)r.requests,
        (unsigned long long)r.frames, (unsigned long long)r.repeats, (unsigned long long)r.retries,
        (unsigned long long)r.to_target, (unsigned long long)r.to_host, r.seconds);
    std::string line = text;
    if (!r.corrupt_what.empty()) line += " corrupt_in=" + r.corrupt_what;
    if (!r.error.empty()) line += " error=\"" + r.error + "\"";
    return line;
}
