// A soak session: processes, the counting relay, the session script and the checks.
#include "soak/soak_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/messages.h"
#include "files/durable_file.h"
#include "process/child.h"
#include "process/target_program.h"
#include "protocol/protocol.h"
#include "simulator/faults.h"
#include "simulator/sim_target.h"
#include "soak/relay.h"
#include "wire/wire.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t TEXT1_AT = 0x20000;  // E/D round trips: 2000:0000 and 3000:0010
constexpr uint32_t TEXT2_AT = 0x30010;
constexpr uint32_t LOAD_AT = 0x1F800;  // C loads at DS+0x80:0000 with DS = 1F00
constexpr const char *SEPARATOR =
    "-unknown command\n";  // what the "#" line between commands prints

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Writes a whole file, in place of the old one only once complete.
bool write_file(const std::string &path, const void *data, size_t size) {
    return durable_save(path.c_str(), data, size);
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

// A line of rmon-target's request log as a record (a line about no request has no name).
protocol::LogRecord record_of(const std::string &line) {
    protocol::LogRecord record;
    protocol::read_log_line(line, record);
    return record;
}

// True when the record is an acknowledged request of this name whose fields have these values
// (field name, value).
bool answered(const protocol::LogRecord &r, const char *request,
              std::initializer_list<std::pair<const char *, long>> fields = {}) {
    if (!r.acked || r.request != request) return false;
    for (const auto &[name, value] : fields)
        if (r.field(name) != value) return false;
    return true;
}

// The index of the last line before end that is an answered request of this name with these
// fields; npos if none.
size_t last_answered(const std::vector<std::string> &log, size_t end, const char *request,
                     std::initializer_list<std::pair<const char *, long>> fields = {}) {
    for (size_t i = std::min(end, log.size()); i-- > 0;)
        if (answered(record_of(log[i]), request, fields)) return i;
    return std::string::npos;
}

// True when a WMEM or a WPACK into main memory that overlaps [at, at + n) was completed after
// line from (a WPACK with a bad block may have written part of its range).
bool main_written_after(const std::vector<std::string> &log, size_t from, uint32_t at, size_t n) {
    for (size_t i = from + 1; i < log.size(); i++) {
        protocol::LogRecord r = record_of(log[i]);
        if (!(answered(r, "WMEM") || answered(r, "WPACK")) || r.field("space") == Card_memory)
            continue;
        uint32_t start = (uint32_t)(r.field("seg") * 16 + r.field("off")) & (MAIN_SIZE - 1);
        for (long k = 0; k < r.field("count"); k++)
            if (((start + (uint32_t)k) & (MAIN_SIZE - 1)) - at < n) return true;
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

// A block of runs: equal bytes in stretches of 1 to 64, of a few values, so that a packed
// block of it is short but never one run alone.
void runs_block(simtarget::FaultRng &rng, uint8_t *block, size_t n) {
    for (size_t at = 0; at < n;) {
        size_t run = std::min<size_t>(n - at, 1 + rng.next() % 64);
        uint8_t value = (uint8_t)(rng.next() % 4 * 0x41);
        std::fill(block + at, block + at + run, value);
        at += run;
    }
}

void random_image(simtarget::FaultRng &rng, SoakBytes &image, std::vector<bool> &used) {
    used.resize(0x10000);
    for (size_t at = 0; at < image.size(); at += BLOCK_BYTES) {
        size_t n = std::min<size_t>(BLOCK_BYTES, image.size() - at);
        // One block in four packs well; the others are noise, which packs not at all.
        bool runs = (at / BLOCK_BYTES) % 4 == 1;
        uint16_t sum;
        do {
            if (runs) {
                runs_block(rng, image.data() + at, n);
            } else {
                for (size_t i = 0; i < n; i++) image[at + i] = (uint8_t)rng.next();
            }
            sum = byte_sum(image.data() + at, n);
        } while (used[sum]);
        used[sum] = true;
    }
}

Held held_for_dump(const std::vector<std::string> &log, const SoakBytes &main_at_exit,
                   uint16_t segment, uint16_t offset, size_t n) {
    uint32_t at = (segment * 16u + offset) & (MAIN_SIZE - 1);
    size_t read = last_answered(
        log, log.size(), "RMEM",
        {{"space", Main_memory}, {"seg", segment}, {"off", offset}, {"count", (long)n}});
    Held held;
    if (read != std::string::npos) held.sum = record_of(log[read]).sum;
    if (read != std::string::npos && main_written_after(log, read, at, n)) return held;
    held.exact = true;
    for (size_t i = 0; i < n; i++) held.bytes.push_back(main_at_exit[(at + i) & (MAIN_SIZE - 1)]);
    return held;
}

long register_sum_before(const std::vector<std::string> &log, size_t end) {
    size_t read = last_answered(log, end, "RREG");
    return read == std::string::npos ? -1 : record_of(log[read]).sum;
}

namespace {

// The session's data, all from the seed: the file for P, the memories the target starts with,
// and the texts of the two E/D round trips; and the example program for C.
struct SessionData {
    Bytes card_src, main_start, card_start;
    std::string text1, text2;
    Bytes program;
};

// Makes the data and writes the images into dir; false with error set when it cannot. No two
// 4 KB blocks of the three images have the same byte sum, so the data of one block never
// passes with the checksum of another.
bool make_data(const SoakOptions &o, const std::string &dir, SessionData &d, std::string &error) {
    simtarget::FaultRng rng(o.seed * 0x9E3779B97F4A7C15ull + 7);
    std::vector<bool> sums;
    d.card_src.resize(CARD_SIZE);
    d.main_start.resize(MAIN_SIZE);
    d.card_start.resize(CARD_SIZE);
    random_image(rng, d.card_src, sums);
    random_image(rng, d.main_start, sums);
    random_image(rng, d.card_start, sums);
    d.text1 = random_text(rng, 200, false);
    d.text2 = "x\"" + random_text(rng, 90, true) + "\"y";
    for (const auto &[name, image] : {std::pair{"/card.src", &d.card_src},
                                      {"/main.start", &d.main_start},
                                      {"/card.start", &d.card_start}}) {
        if (!write_file(dir + name, image->data(), image->size())) {
            error = "cannot write " + dir + name;
            return false;
        }
    }
    d.program = read_file(o.program);
    if (d.program.empty()) {
        error = "cannot read " + o.program;
        return false;
    }
    return true;
}

// What the session left, for the checks.
struct Seen {
    std::vector<std::string> requests;  // rmon-target's request log, a line each
    Bytes main_img, card_img;           // its memories at exit
    Bytes main_sav, card_sav;           // what KM and KC saved
    std::string target_text;            // what the target's program printed
};

// How a command came out: right, or how its wrong outcome came about.
struct Verdict {
    bool right;
    Wrong wrong = Wrong::other;
};

// One command of the session: the name a corrupt one is listed under, its line, and what
// makes its console text and the target's state right.
struct Step {
    const char *name;
    std::string command;
    std::function<Verdict(const std::string &text, const Seen &seen)> check;
};

Bytes as_bytes(const std::string &t) {
    return Bytes(t.begin(), t.end());
}

std::string memory(const Seen &s, uint32_t at, size_t n) {
    return std::string(s.main_img.begin() + at, s.main_img.begin() + at + n);
}

// The block the R changes leave: the start block with AX = 1234.
std::vector<unsigned> changed_registers() {
    std::vector<unsigned> changed = START_REGS;
    changed[0] = 0x1234;
    return changed;
}

// A register table is right when it is the block the target held when it sent it: the start
// block, or that with AX = 1234, when the logged checksum of the RREG before log line end says
// so; otherwise (what a garbled WREG left) a block known only by its checksum.
Verdict registers_verdict(const std::string &text, const Seen &s, size_t end) {
    static const std::vector<unsigned> changed = changed_registers();
    std::vector<unsigned> regs = registers_in(text);
    long held = register_sum_before(s.requests, end);
    const std::vector<unsigned> *block = nullptr;
    for (const std::vector<unsigned> *known : {&START_REGS, &changed})
        if (held == (long)register_checksum(*known)) block = known;
    bool sum_right = regs.size() == size_t(REG_COUNT) && (long)register_checksum(regs) == held;
    return {block ? regs == *block : sum_right, block && sum_right ? Wrong::blind : Wrong::other};
}

// R AX and R send only SYNC, RREG and WREG: R's table is the last RREG before the first
// request of a later command.
size_t first_later_request(const std::vector<std::string> &requests) {
    size_t later = 0;
    for (; later < requests.size(); later++) {
        const std::string &name = record_of(requests[later]).request;
        if (name == "WMEM" || name == "RMEM" || name == "CALL") break;
    }
    return later;
}

// D is right when it shows what main memory held when the target answered the dump's last
// read: the saved image, unless a write into the range completed after that read, which
// leaves only that read's checksum to go by.
Verdict dump_verdict(const std::string &text, const Seen &s, uint16_t segment, uint16_t offset,
                     size_t n) {
    Held held = held_for_dump(s.requests, s.main_img, segment, offset, n);
    Bytes shown = dump_bytes(text);
    if (held.exact)
        return {text == dump_text(std::string(held.bytes.begin(), held.bytes.end())),
                classify_wrong(held.bytes, shown, {})};
    return {shown.size() == n && (uint16_t)~byte_sum(shown.data(), n) == held.sum};
}

// E is right when it printed nothing and main memory holds the text.
Verdict enter_verdict(const std::string &text, const Seen &s, uint32_t at,
                      const std::string &want) {
    std::string held = memory(s, at, want.size());
    return {text.empty() && held == want, classify_wrong(as_bytes(want), as_bytes(held), {})};
}

std::string dump_command(const char *at, size_t n) {
    char line[64];
    snprintf(line, sizeof line, "D %s %zx", at, n);
    return line;
}

// The session's commands and their checks, in the order they run.
std::vector<Step> session_steps(const SoakOptions &o, const std::string &dir,
                                const SessionData &d) {
    const std::string &text1 = d.text1, &text2 = d.text2;
    return {
        {"B", "B 115200", [](auto &text, auto &) { return Verdict{text.empty()}; }},
        {"S", "S", [](auto &text, auto &) { return Verdict{text == "ok\n"}; }},
        {"R AX", "R AX 1234",
         [](auto &text, auto &) {
             std::vector<unsigned> regs = registers_in(text), changed = changed_registers();
             bool sum_right = regs.size() == size_t(REG_COUNT) &&
                              register_checksum(regs) == register_checksum(changed);
             return Verdict{regs == changed, sum_right ? Wrong::blind : Wrong::other};
         }},
        {"R", "R",
         [](auto &text, auto &s) {
             return registers_verdict(text, s, first_later_request(s.requests));
         }},
        {"E", "E 2000:0 " + text1,
         [&text1](auto &text, auto &s) { return enter_verdict(text, s, TEXT1_AT, text1); }},
        {"D", dump_command("2000:0", text1.size()),
         [&text1](auto &text, auto &s) { return dump_verdict(text, s, 0x2000, 0, text1.size()); }},
        {"E quoted", "E 3000:10 '" + text2 + "'",
         [&text2](auto &text, auto &s) { return enter_verdict(text, s, TEXT2_AT, text2); }},
        {"D quoted", dump_command("3000:10", text2.size()),
         [&text2](auto &text, auto &s) {
             return dump_verdict(text, s, 0x3000, 0x10, text2.size());
         }},
        {"P", "P " + dir + "/card.src",
         [&d](auto &, auto &s) {
             return Verdict{s.card_img == d.card_src, classify_wrong(d.card_src, s.card_img, {})};
         }},
        {"C", "C " + o.program,
         [&d](auto &text, auto &s) {
             return Verdict{text == "Cmd OK\n" &&
                            memory(s, LOAD_AT, d.program.size()) ==
                                std::string(d.program.begin(), d.program.end()) &&
                            contains(s.target_text, "Hello from the target!")};
         }},
        // R BX's table is the last register block the target sent; it holds BX = 5678 and
        // whatever C or the R changes before it left.
        {"R BX", "R BX 5678",
         [](auto &text, auto &s) {
             std::vector<unsigned> regs = registers_in(text);
             return Verdict{regs.size() == 14 && regs[1] == 0x5678 &&
                            (long)register_checksum(regs) ==
                                register_sum_before(s.requests, s.requests.size())};
         }},
        // A wrong block of a save is stale when it is a copy of any block of either memory.
        {"KM", "KM " + dir + "/main.sav",
         [](auto &, auto &s) {
             Bytes low(s.main_img.begin(), s.main_img.begin() + IMAGE_BYTES);
             return Verdict{s.main_sav == low,
                            classify_wrong(low, s.main_sav, {&s.main_img, &s.card_img})};
         }},
        {"KC", "KC " + dir + "/card.sav",
         [](auto &, auto &s) {
             return Verdict{s.card_sav == s.card_img,
                            classify_wrong(s.card_img, s.card_sav, {&s.main_img, &s.card_img})};
         }},
    };
}

// The steps that options.only names, in the session's order; all of them when it is empty.
std::vector<Step> chosen_steps(const SoakOptions &o, std::vector<Step> all) {
    if (o.only.empty()) return all;
    std::vector<Step> chosen;
    for (Step &step : all)
        if (std::find(o.only.begin(), o.only.end(), step.name) != o.only.end())
            chosen.push_back(std::move(step));
    return chosen;
}

// The script rmon reads: each command, then a "#" line whose complaint separates their texts.
bool write_script(const std::string &path, const std::vector<Step> &steps) {
    std::string script;
    for (const Step &s : steps) script += s.command + "\n#\n";
    script += "Q\n";
    return write_file(path, script.data(), script.size());
}

// Each command's console text: the "#" lines between them print the separator.
std::vector<std::string> split_console(const std::string &console, size_t commands) {
    std::vector<std::string> parts;
    size_t from = 1;  // after the first prompt
    for (size_t at; (at = console.find(SEPARATOR, from)) != std::string::npos;) {
        parts.push_back(console.substr(from, at - from));
        from = at + strlen(SEPARATOR) + 1;  // and the next prompt
    }
    parts.resize(commands);
    return parts;
}

// rmon-target's arguments: the session's images and log, its seed and its faults.
std::vector<std::string> target_args(const SoakOptions &o, const std::string &dir) {
    std::vector<std::string> args = {
        "--main",      dir + "/main.start", "--card",      dir + "/card.start",
        "--save-main", dir + "/main.img",   "--save-card", dir + "/card.img",
        "--log",       dir + "/target.log", "--seed",      std::to_string(o.seed)};
    if (!o.faults.empty()) {
        args.push_back("--faults");
        args.push_back(o.faults);
    }
    return args;
}

// The target's pseudo-terminal, opened raw and locked as rmon locks its line, so that no other
// rmon reopening a reused pseudo-terminal number can take bytes off this session; -1 when the
// target named none.
int open_target_line(const TargetProgram &target) {
    if (target.path.empty()) return -1;
    int fd = open(target.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    make_raw(fd);
    flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

// rmon's line: a pseudo-terminal whose master the relay serves.
struct HostLine {
    int master = -1;
    int hold = -1;  // the slave, held open so the master never reads as hung up
    std::string path;
};

// Opens rmon's line; false when the pseudo-terminal cannot be had.
bool open_host_line(HostLine &h) {
    h.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h.master < 0 || grantpt(h.master) != 0 || unlockpt(h.master) != 0) return false;
    h.path = ptsname(h.master);
    h.hold = open(h.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    make_raw(h.hold);
    return true;
}

void close_host_line(HostLine &h) {
    close(h.hold);
    close(h.master);
}

// Starts rmon on the line with the script as its input and the console text into dir; -1
// with error set when it cannot be run.
pid_t start_rmon(const SoakOptions &o, const std::string &dir, const std::string &line,
                 std::string &error) {
    int script_fd = open((dir + "/script.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int console_fd =
        open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int rmon_err =
        open((dir + "/rmon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char timeout_text[32];
    snprintf(timeout_text, sizeof timeout_text, "%g", o.timeout);
    std::vector<std::string> args = {o.rmon, "--line", line, "--timeout", timeout_text};
    if (o.verify) args.push_back("--verify");
    if (o.extensions) args.push_back("--extensions");
    ChildIo io;  // a file that cannot be made leaves the soak's own descriptor
    io.stdin_path.clear();
    io.stdin_fd = script_fd >= 0 ? script_fd : CHILD_INHERITED;
    io.stdout_fd = console_fd >= 0 ? console_fd : CHILD_INHERITED;
    io.stderr_fd = rmon_err >= 0 ? rmon_err : CHILD_INHERITED;
    io.new_session = true;  // no controlling terminal: rmon's keyboard is the time-out alone
    pid_t rmon = start_child(args, io, error);
    close(script_fd);
    close(console_fd);
    close(rmon_err);
    return rmon;
}

// What was injected, from the relay's byte counts (the generator replayed) and the monitor's
// log; the frames and the requests sent again beyond a fault-free session's.
void count_faults(const LineFaults &wanted, const SoakOptions &o, const std::string &log,
                  const RelayCounts &c, SoakResult &r) {
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; at++) r.requests++;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) r.naks += record_of(line).injected_nak;
    FaultCounts up = replay(wanted, simtarget::derive_seed(o.seed, 1), c.to_target, 0);
    FaultCounts down = replay(wanted, simtarget::derive_seed(o.seed, 2), 0, c.to_host + c.cut);
    r.drops = up.drops + down.drops;
    r.flips = up.flips + down.flips;
    r.inserts = up.inserts + down.inserts;
    r.stalls = up.stalls + down.stalls;
    r.missing = c.blocks_cut;
    r.faults = r.drops + r.flips + r.inserts + r.stalls + r.naks + r.missing;
    r.frames = c.frames;
    r.repeats = c.repeats;
    r.retries = r.repeats > o.baseline ? r.repeats - o.baseline : 0;
}

// The console's texts that say a command failed; for those with fields, the text before the
// first field.
const char *const FAILURE_TEXTS[] = {
    MSG_NO_SYNC_DOT,   MSG_NO_SYNC,        MSG_CMD_ERROR,         MSG_CMD_EXECUTION_ERROR,
    MSG_CMD_ABORTED,   MSG_CMD_FAILURE,    MSG_ERROR_FROM_REMOTE, MSG_RMEM_FAILED,
    MSG_WMEM_FAILED,   MSG_CALL_FAILED,    MSG_OPEN_ERROR,        MSG_READ_ERROR,
    MSG_WRITE_ERROR,   MSG_KM_WRITE_ERROR, MSG_INCOMPLETE,        MSG_FILE_TOO_LARGE,
    MSG_VERIFY_FAILED,
};

// True when a command's text says it failed.
bool said_failure(const std::string &t) {
    for (const char *text : FAILURE_TEXTS) {
        std::string fixed(text, strcspn(text, "%"));
        if (t.find(fixed) != std::string::npos) return true;
    }
    return false;
}

// Classes each command as good, failed (it said so; or no text from a hung rmon) or corrupt.
void judge(const std::vector<Step> &steps, const std::vector<std::string> &parts, const Seen &seen,
           bool hung, SoakResult &r) {
    for (size_t i = 0; i < steps.size(); i++) {
        const std::string &text = parts[i];
        Verdict v = steps[i].check(text, seen);
        bool failed = said_failure(text) || (hung && text.empty());
        r.commands++;
        if (failed) r.failed++;
        if (!failed && !v.right) {
            r.corrupt++;
            if (v.wrong == Wrong::stale) r.stale++;
            if (v.wrong == Wrong::blind) r.blind++;
            r.corrupt_what += (r.corrupt_what.empty() ? "" : ",") + std::string(steps[i].name);
        }
    }
}

}  // namespace

SoakResult run_soak_session(const SoakOptions &o) {
    SoakResult r;
    long long start = now_ms();
    LineFaults wanted;
    std::string why;
    if (!parse_faults(o.faults.c_str(), wanted, why)) {
        r.error = "faults: " + why;
        return r;
    }
    std::error_code ec;
    std::filesystem::create_directories(o.work, ec);
    const std::string dir = o.work;

    SessionData data;
    if (!make_data(o, dir, data, r.error)) return r;
    const std::vector<Step> steps = chosen_steps(o, session_steps(o, dir, data));
    write_script(dir + "/script.txt", steps);

    // rmon-target in a session of its own, so that it never sees the soak's terminal.
    TargetProgram target(o.target, target_args(o, dir), 10000, dir + "/target.err", true);
    int target_line = open_target_line(target);
    HostLine host;
    if (!open_host_line(host) || target_line < 0) {
        r.error = "cannot set up the pseudo-terminals";
        if (target_line >= 0) close(target_line);
        return r;
    }
    pid_t rmon = start_rmon(o, dir, host.path, r.error);
    if (rmon < 0) {
        close(target_line);
        close_host_line(host);
        return r;
    }

    RelayCounts relayed = run_relay({host.master, target_line, target.out_fd()}, rmon, o.watchdog,
                                    o.miss_sum, simtarget::derive_seed(o.seed, 4), target.printed);
    r.hung = relayed.hung;
    r.to_target = relayed.to_target;
    r.to_host = relayed.to_host;
    target.stop(SIGINT, -1);  // it saves its memories
    int status = target.wait_status();
    close(target_line);
    close_host_line(host);

    std::string log = read_text(dir + "/target.log");
    count_faults(wanted, o, log, relayed, r);
    std::vector<std::string> parts = split_console(read_text(dir + "/console.txt"), steps.size());

    Seen seen;
    seen.main_img = read_file(dir + "/main.img");
    seen.card_img = read_file(dir + "/card.img");
    if (WIFSIGNALED(status)) {
        r.error = "rmon-target ended on signal " + std::to_string(WTERMSIG(status));
        return r;
    }
    if (WEXITSTATUS(status) != 0 || seen.main_img.size() != MAIN_SIZE ||
        seen.card_img.size() != CARD_SIZE) {
        r.error = "rmon-target did not save its memories";
        return r;
    }
    std::istringstream log_lines(log);
    for (std::string l; std::getline(log_lines, l);) seen.requests.push_back(l);
    seen.main_sav = read_file(dir + "/main.sav");
    seen.card_sav = read_file(dir + "/card.sav");
    seen.target_text = target.printed;
    judge(steps, parts, seen, r.hung, r);

    r.ran = true;
    r.seconds = (double)(now_ms() - start) / 1000;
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
