// rmon --line against the floppy monitor on an emulated PC: command lines in, exact console
// text and files out. Each test boots one PC for its whole session: through the pacing relay
// for the commands, straight on QEMU's pty for the 512 KB images, which are checked against
// QEMU's own view of the guest's memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_port.h"
#include "qemu_pc.h"
#include "qemu_required.h"
#include "rmon_session.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Step {
    std::string line;    // what the operator types
    std::string output;  // what rmon prints before its next prompt
};

const char kHeader[] = " AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n";

// The register table R prints for 14 values.
std::string regs_text(std::initializer_list<uint16_t> values) {
    std::string s = kHeader;
    char word[8];
    for (uint16_t v : values) {
        snprintf(word, sizeof word, "%4.4X ", v);
        s += word;
    }
    return s + "\n";
}

// What D prints for a block: rows of 16 bytes in hex, then as characters.
std::string dump_text(const Bytes &data) {
    std::string s;
    char hexpair[8];
    for (size_t row = 0; row < data.size(); row += 16) {
        size_t end = std::min(data.size(), row + 16);
        for (size_t i = row; i < end; ++i) {
            snprintf(hexpair, sizeof hexpair, "%2.2x ", data[i]);
            s += hexpair;
        }
        s += ' ';
        for (size_t i = row; i < end; ++i) {
            s += data[i] >= 0x20 && data[i] <= 0x7F ? static_cast<char>(data[i]) : '.';
        }
        s += '\n';
    }
    return s;
}

// 512 KB of bytes from a linear congruential generator.
Bytes noise(uint32_t seed) {
    Bytes out(524288);
    for (uint8_t &b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/rmon-qemu-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workdir = dir;
    }
    // Boots the PC and waits for the monitor.
    void boot(QemuPc::Options options = {}) {
        paced = options.paced;
        pc = std::make_unique<QemuPc>(RMON_FIRMWARE_IMAGE, options);
        START_QEMU_OR_END(pc);
        {
            HostPort probe;  // closed again before rmon opens the line
            ASSERT_TRUE(probe.open(pc->host_path()));
            ASSERT_TRUE(pc->wait_for_monitor(probe, 20s)) << "the monitor never answered SYNC";
        }
        if (!paced) return;
        booted_to_guest = pc->relay().corrupted_to_guest();
        booted_to_host = pc->relay().corrupted_to_host();
    }
    // Guest memory as QEMU's monitor has it.
    Bytes guest_memory(uint32_t address, uint32_t size) {
        fs::path file = fs::path(workdir) / "pmemsave.bin";
        EXPECT_TRUE(pc->save_memory(address, size, file)) << "pmemsave";
        return read_bytes(file);
    }
    void TearDown() override {
        if (pc) pc->kill();
        std::error_code ignored;
        if (!workdir.empty()) fs::remove_all(workdir, ignored);
    }
    // Runs the session and checks the whole console text: a prompt before every line.
    void session(const std::vector<Step> &steps, std::chrono::seconds limit,
                 const std::vector<std::string> &options = {}) {
        std::vector<std::string> lines;
        std::string expected;
        for (const Step &s : steps) {
            lines.push_back(s.line);
            expected += "-" + s.output;
        }
        RmonRun r = run_rmon(RMON_EXE, pc->host_path(), lines, workdir, limit, options);
        ASSERT_TRUE(r.started) << "cannot run " << RMON_EXE;
        EXPECT_TRUE(r.finished) << "rmon did not end within " << limit.count() << " s";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.output, expected);
        if (!paced) return;
        EXPECT_EQ(pc->relay().corrupted_to_guest() - booted_to_guest, 0u);
        EXPECT_EQ(pc->relay().corrupted_to_host() - booted_to_host, 0u);
    }

    std::string workdir;
    std::unique_ptr<QemuPc> pc;
    bool paced = true;
    uint64_t booted_to_guest = 0, booted_to_host = 0;
};

// Through the pacing relay, among the commands one 4 KB block each way at 115200: P writes it
// into the card, D reads it back, and QEMU's memory holds it at the card's start.
TEST_F(Console, CommandsAgainstTheMonitor) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    const Bytes hello = read_bytes(RMON_HELLO_BIN);
    ASSERT_FALSE(hello.empty());
    write_file(fs::path(workdir) / "hello.bin", hello);
    // The example program prints the text at DS:DX, with DS its own segment.
    const char *greeting = "Hello from the target!";
    auto at = std::search(hello.begin(), hello.end(), greeting, greeting + strlen(greeting));
    ASSERT_NE(at, hello.end());
    const uint16_t greeting_offset = static_cast<uint16_t>(at - hello.begin());
    Bytes block(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 29 + i / 256);
    write_file(fs::path(workdir) / "block.img", block);

    session(
        {
            {"S", "ok\n"},
            {"D 40:0 4", "f8 03 00 00  ....\n"},
            {"E 1000:100 hello, target", ""},
            {"D 1000:100 d", "68 65 6c 6c 6f 2c 20 74 61 72 67 65 74  hello, target\n"},
            {"D 1010:0 5", "68 65 6c 6c 6f  hello\n"},
            {"R",
             regs_text({0, 0, 0, 0, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000, 0xFFFE, 0, 0x0202})},
            {"R AX 1234", regs_text({0x1234, 0, 0, 0, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000,
                                     0xFFFE, 0, 0x0202})},
            {"X", ""},
            {"R",
             regs_text({0, 0, 0, 0, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000, 0xFFFE, 0, 0x0202})},
            {"OB 3FF 5A", ""},
            {"IB 3FF", "5A\n"},
            {"OW 8A BEEF", ""},
            {"IW 8A", "BEEF\n"},
            {"B 115200", ""},
            {"S", "ok\n"},
            {"D 40:0 2", "f8 03  ..\n"},
            {"P block.img", "\rwriting to address 0\n"},
            {"D 4)00000000 1000", dump_text(block)},
            {"B 9600", ""},
            {"S", "ok\n"},
            {"C hello.bin", "Cmd OK\n"},
            {"D 2000:0 2", "4f 4b  OK\n"},
            {"D 50:40 18",
             "48 65 6c 6c 6f 20 66 72 6f 6d 20 74 68 65 20 74  Hello from the t\n"
             "61 72 67 65 74 21 0d 0a  arget!..\n"},
            {"R", regs_text({0x1234, 0, 0, greeting_offset, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000,
                             0xFFFE, 0, 0x0202})},
            {"Q", ""},
        },
        120s);
    EXPECT_TRUE(guest_memory(0x100000, 4096) == block) << "the block in the card";
}

// T and V with the extensions: steps, a breakpoint V plants, one in the program, and its exit,
// each with the register table and the next instruction, as on the simulated target.
TEST_F(Console, StepsAndRunsAProgram) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    auto regs = [](uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t ip) {
        return regs_text(
            {ax, bx, cx, dx, 0x2000, 0, 0x2000, 0, 0x2080, ip, 0x3000, 0xFFFE, 0, 0x0202});
    };
    session(
        {
            // INC AX, INC BX, INC CX, INT 3, INC DX, MOV AX,4C07, INT 21h, NOP.
            {"W 2080:0 40 43 41 CC 42 B8 07 4C CD 21 90", ""},
            {"T", regs(1, 0, 0, 0, 1) + "2080:0001  43  inc bx\n"},
            {"V 2080:2",
             "stopped at a breakpoint\n" + regs(1, 1, 0, 0, 2) + "2080:0002  41  inc cx\n"},
            {"V", "stopped at a breakpoint\n" + regs(1, 1, 1, 0, 3) + "2080:0003  CC  int3\n"},
            {"R IP 4", regs(1, 1, 1, 0, 4)},
            {"V", "the program ended, exit code 07\n" + regs(0x4C07, 1, 1, 1, 0xA) +
                      "2080:000A  90  nop\n"},
            {"D 2080:2 1", "41  A\n"},
            {"Q", ""},
        },
        60s, {"--extensions"});
}

// KM straight on QEMU's pty: the 512 KB image is main memory as QEMU has it, with a pattern
// written beforehand over the wire, text entered with E, and what the BIOS and the monitor
// keep at their places. Only the monitor's working area (0500-7BFF: its frame buffer and
// stack) moves on while it serves, so there its saved register block is checked alone.
TEST_F(Console, MainMemoryImage) {
    QemuPc::Options options;
    options.paced = false;
    boot(options);
    if (IsSkipped() || HasFatalFailure()) return;
    Bytes pattern(1024);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
    {
        HostPort wire;
        ASSERT_TRUE(wire.open(pc->host_path()));
        Bytes request = frame(Bytes{0x06, 0xFF} + le16(0x0000) + le16(0x5000) +
                              le16(static_cast<uint16_t>(pattern.size()))) +
                        pattern;
        ASSERT_TRUE(wire.send(request));
        EXPECT_EQ(hex(wire.receive(3, 10s)), hex(Bytes{0x33} + block_sum(pattern)));
    }
    std::string progress;
    char line[64];
    for (unsigned seg = 0; seg <= 0x7F00; seg += 0x100) {
        snprintf(line, sizeof line, "\rsegadr = 0x%4.4x", seg);
        progress += line;
    }
    session({{"E 6000:10 text typed at the console", ""}, {"KM main.img", progress}, {"Q", ""}},
            600s);
    Bytes image = read_bytes(fs::path(workdir) / "main.img");
    ASSERT_EQ(image.size(), 524288u);
    Bytes memory = guest_memory(0, 524288);
    ASSERT_EQ(memory.size(), 524288u);
    const size_t work = 0x500, work_end = 0x7C00;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + work, memory.begin()))
        << "below the monitor";
    EXPECT_TRUE(std::equal(image.begin() + work_end, image.end(), memory.begin() + work_end))
        << "from the boot sector up";
    EXPECT_EQ(Bytes(image.begin() + 0x50000, image.begin() + 0x50400), pattern);
    const std::string typed = "text typed at the console";
    EXPECT_EQ(std::string(image.begin() + 0x60010, image.begin() + 0x60010 + typed.size()), typed);
    EXPECT_EQ(hex(Bytes(image.begin() + 0x400, image.begin() + 0x402)), "F8 03")
        << "COM1 in the BDA";
    EXPECT_EQ(hex(Bytes(image.begin() + 0x86, image.begin() + 0x88)), "50 00")
        << "INT 21h points into the monitor";
    EXPECT_EQ(hex(Bytes(image.begin() + 0x500, image.begin() + 0x51C)),
              "00 00 00 00 00 00 00 00 00 20 00 00 00 20 00 00 80 20 00 00 00 30 FE FF 00 00 02 02")
        << "the saved register block";
}

// Straight on QEMU's pty, each on a PC of its own so that they run side by side: KC saves the
// card QEMU loaded before boot as it was; P writes a 512 KB image over it, which QEMU's card
// memory (0x100000 on) then holds.
class CardImage : public Console {
  protected:
    void boot_with_card(const Bytes &card) {
        write_file(fs::path(workdir) / "before.img", card);
        QemuPc::Options options;
        options.paced = false;
        options.card_image = (fs::path(workdir) / "before.img").string();
        boot(options);
    }
    // The progress text of a 512 KB card transfer, one line start per 4 KB block.
    static std::string progress(const char *format) {
        std::string text;
        char line[64];
        for (unsigned long a = 0; a < 524288; a += 4096) {
            snprintf(line, sizeof line, format, a);
            text += line;
        }
        return text + "\n";
    }
};

TEST_F(CardImage, KcSavesTheCardAsLoaded) {
    const Bytes before = noise(12345);
    boot_with_card(before);
    if (IsSkipped() || HasFatalFailure()) return;
    session({{"KC back.img", progress("\rreading address %lu")}, {"Q", ""}}, 600s);
    Bytes back = read_bytes(fs::path(workdir) / "back.img");
    ASSERT_EQ(back.size(), before.size());
    EXPECT_TRUE(back == before) << "KC saved another card than the one QEMU loaded";
}

TEST_F(CardImage, PWritesTheWholeCard) {
    const Bytes after = noise(54321);
    boot_with_card(noise(12345));
    if (IsSkipped() || HasFatalFailure()) return;
    write_file(fs::path(workdir) / "card.img", after);
    session({{"P card.img", progress("\rwriting to address %lu")}, {"Q", ""}}, 600s);
    EXPECT_TRUE(guest_memory(0x100000, 524288) == after) << "P left another card in QEMU";
}

}  // namespace
