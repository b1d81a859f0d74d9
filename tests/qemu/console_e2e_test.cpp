// rmon --line against the floppy monitor on an emulated PC, through the pacing relay: command
// lines in, exact console text and files out. Each test boots one PC for its whole session.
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
#include "rmon_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Step {
    std::string line;    // what the operator types
    std::string output;  // what rmon prints before its next prompt
};

const char kHeader[] = " AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n";

Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const Bytes &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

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

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/rmon-qemu-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workdir = dir;
        pc = std::make_unique<QemuPc>(RMON_FIRMWARE_IMAGE);
        if (!pc->start()) GTEST_SKIP() << "QEMU cannot start: " << pc->why();
        {
            HostPort probe;  // closed again before rmon opens the line
            ASSERT_TRUE(probe.open(pc->relay().host_path()));
            ASSERT_TRUE(pc->wait_for_monitor(probe, 20s)) << "the monitor never answered SYNC";
        }
        booted_to_guest = pc->relay().corrupted_to_guest();
        booted_to_host = pc->relay().corrupted_to_host();
    }
    void TearDown() override {
        if (pc) pc->kill();
        std::error_code ignored;
        if (!workdir.empty()) fs::remove_all(workdir, ignored);
    }
    // Runs the session and checks the whole console text: a prompt before every line.
    void session(const std::vector<Step> &steps, std::chrono::seconds limit) {
        std::vector<std::string> lines;
        std::string expected;
        for (const Step &s : steps) {
            lines.push_back(s.line);
            expected += "-" + s.output;
        }
        SessionResult r = run_rmon(RMON_EXE, pc->relay().host_path(), lines, workdir, limit);
        ASSERT_TRUE(r.started) << "cannot run " << RMON_EXE;
        EXPECT_TRUE(r.finished) << "rmon did not end within " << limit.count() << " s";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.output, expected);
        EXPECT_EQ(pc->relay().corrupted_to_guest() - booted_to_guest, 0u);
        EXPECT_EQ(pc->relay().corrupted_to_host() - booted_to_host, 0u);
    }

    std::string workdir;
    std::unique_ptr<QemuPc> pc;
    uint64_t booted_to_guest = 0, booted_to_host = 0;
};

TEST_F(Console, CommandsAgainstTheMonitor) {
    if (IsSkipped()) return;
    const Bytes hello = read_file(RMON_HELLO_BIN);
    ASSERT_FALSE(hello.empty());
    write_file(fs::path(workdir) / "hello.bin", hello);
    // The example program prints the text at DS:DX, with DS its own segment.
    const char *greeting = "Hello from the target!";
    auto at = std::search(hello.begin(), hello.end(), greeting, greeting + strlen(greeting));
    ASSERT_NE(at, hello.end());
    const uint16_t greeting_offset = static_cast<uint16_t>(at - hello.begin());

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
}

// KM at 115200: the 512 KB image holds main memory at its place, with a pattern written
// beforehand over the wire, text entered with E, and what the BIOS and the monitor keep.
TEST_F(Console, MainMemoryImage) {
    if (IsSkipped()) return;
    Bytes pattern(1024);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
    {
        HostPort wire;
        ASSERT_TRUE(wire.open(pc->relay().host_path()));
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
    session({{"E 6000:10 text typed at the console", ""},
             {"B 115200", ""},
             {"KM main.img", progress},
             {"B 9600", ""},
             {"Q", ""}},
            600s);
    Bytes image = read_file(fs::path(workdir) / "main.img");
    ASSERT_EQ(image.size(), 524288u);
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

// P of a 512 KB card image at 115200, then KC of the card: the same bytes come back.
TEST_F(Console, CardImageRoundTrip) {
    if (IsSkipped()) return;
    Bytes card(524288);
    uint32_t x = 12345;
    for (uint8_t &b : card) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    write_file(fs::path(workdir) / "card.img", card);
    std::string writing, reading;
    char line[64];
    for (unsigned long a = 0; a < card.size(); a += 4096) {
        snprintf(line, sizeof line, "\rwriting to address %lu", a);
        writing += line;
        snprintf(line, sizeof line, "\rreading address %lu", a);
        reading += line;
    }
    session({{"B 115200", ""},
             {"P card.img", writing + "\n"},
             {"KC back.img", reading + "\n"},
             {"B 9600", ""},
             {"Q", ""}},
            600s);
    Bytes back = read_file(fs::path(workdir) / "back.img");
    ASSERT_EQ(back.size(), card.size());
    EXPECT_TRUE(back == card) << "the card image came back changed";
}

}  // namespace
