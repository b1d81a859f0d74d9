// The file commands' live progress (KM, KC, N, P, L) with a pseudo-terminal as the console's
// output: each block's text followed by percent, bytes, rate and time left, redrawn while the block
// is on the wire (a clock that moves 1 ms per look), and the closing line with bytes, time, rate
// and CRC-32. Without a terminal the text is the commands' own (the file command tests).
#include "console/progress.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "console/console.h"
#include "tests/support/files.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t fake_ns = 0;
uint64_t fake_clock() {
    return fake_ns += 1'000'000;
}

// One drawing of the progress line: the command's text and its figures.
struct Drawn {
    std::string text;
    unsigned long percent, done, total, rate;
    std::string left;
};

class Progress : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        progress_clock = fake_clock;
        fake_ns = 0;
    }
    void TearDown() override {
        progress_clock = saved_clock;
        SimFixture::TearDown();
    }

    // Runs the console on input with the pty as its output; what the terminal showed.
    std::string run_at_terminal(const std::string &input) {
        int slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        std::atomic<bool> done{false};
        std::string shown;
        std::thread reader([&] {
            for (;;) {
                bool last = done.load();
                std::vector<uint8_t> got = pty.read_all(20);
                shown.append(got.begin(), got.end());
                if (last && got.empty()) break;
            }
        });
        FILE *in = fmemopen((void *)input.data(), input.size(), "r");
        console_in = in;
        console_out = fdopen(slave, "w");
        exit_status = console_loop();
        fclose(console_out);
        fclose(in);
        console_out = stdout;
        console_in = stdin;
        done = true;
        reader.join();
        return shown;
    }

    // The drawings of the progress line in shown, in order; rest gets what follows the last.
    static std::vector<Drawn> drawings(const std::string &shown, std::string &rest) {
        static const std::regex line(
            "\r([a-z =]+(?:0x[0-9a-f]{4}|[0-9]+))  +([0-9]+)%  ([0-9]+)/([0-9]+) bytes  "
            "([0-9]+) B/s  +([0-9 ]+:[0-9]{2}|--:--) left \x1b\\[K");
        std::vector<Drawn> found;
        auto end = std::sregex_iterator();
        size_t after = shown.rfind("-", 0) == 0 ? 1 : 0;  // the prompt
        for (auto it = std::sregex_iterator(shown.begin(), shown.end(), line); it != end; ++it) {
            const std::smatch &m = *it;
            EXPECT_EQ((size_t)m.position(), after)
                << "between drawings: " << shown.substr(after, m.position() - after);
            found.push_back({m[1], std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]),
                             std::stoul(m[5]), m[6]});
            after = m.position() + m.length();
        }
        rest = shown.substr(after);
        return found;
    }

    PtyPair pty;
    uint64_t (*saved_clock)() = progress_clock;
    TempDir dir{"rmon-progress"};
};

unsigned long crc_of(const uint8_t *data, size_t n) {
    return crc32(crc32(0, Z_NULL, 0), data, (uInt)n);
}

TEST_F(Progress, FiguresFollowTheTextAndTheImageEndsWithItsCrc) {
    struct Case {
        std::string input;
        std::function<std::string(unsigned long block)> text;  // the command's text of a block
        const uint8_t *image;
        size_t bytes;
        const char *before_closing;  // what the command prints after its last block
    };
    Bytes file = pattern(5000, 7);
    write_file(dir / "card.src", file);
    Bytes card(card_memory(), card_memory() + 0x80000);
    auto hex = [](const char *format, unsigned long value) {
        char text[64];
        snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    for (const Case &c : std::vector<Case>{
             {"KM " + dir / "main.img" + "\n",
              [&](unsigned long block) { return hex("segadr = 0x%4.4lx", block * 0x100); },
              main_memory(), 0x80000, "\n"},
             {"KC " + dir / "card.img" + "\n",
              [&](unsigned long block) { return hex("reading address %lu", block * 0x1000); },
              card.data(), card.size(), "\n"},
             {"P " + dir / "card.src" + "\n",
              [&](unsigned long block) { return hex("writing to address %lu", block * 0x1000); },
              file.data(), file.size(), "\n"},
             {"N 1000:0 2345 " + dir / "range.img" + "\n",
              [&](unsigned long block) {
                  return hex("reading address %lu", 0x10000 + block * 0x1000);
              },
              main_memory() + 0x10000, 0x2345, "\n"},
             {"L 4)00080000 " + dir / "card.src" + "\n",
              [&](unsigned long block) {
                  return hex("writing to address %lu", 0x20000 + block * 0x1000);
              },
              file.data(), file.size(), "\n"},
         }) {
        std::string rest;
        std::vector<Drawn> drawn = drawings(run_at_terminal(c.input), rest);
        EXPECT_EQ(exit_status, 0);
        ASSERT_FALSE(drawn.empty()) << c.input;
        unsigned long block = 0, last_done = 0;
        for (size_t i = 0; i < drawn.size(); i++) {
            const Drawn &d = drawn[i];
            // A drawing of the next block's text, or a redraw of this one with more bytes.
            if (d.text != c.text(block)) {
                ASSERT_EQ(d.text, c.text(++block)) << c.input << " drawing " << i;
                EXPECT_EQ(d.done, block * 0x1000) << d.text;
            } else if (i > 0) {
                EXPECT_GT(d.done, last_done) << d.text;
                // Redrawn every 500 ms, a byte a millisecond: never more than 500 bytes apart.
                EXPECT_LE(d.done - last_done, 501u) << d.text;
            }
            EXPECT_EQ(d.total, c.bytes);
            EXPECT_EQ(d.percent, d.done * 100 / c.bytes);
            last_done = d.done;
        }
        EXPECT_EQ(block, (c.bytes - 1) / 0x1000) << c.input;
        EXPECT_GT(drawn.size(), 2 * (block + 1)) << "no redraw while a block was on the wire";
        char closing[96];
        snprintf(closing, sizeof closing,
                 "%s  %zu bytes in [0-9]+\\.[0-9]{2} s, [0-9]+ B/s, CRC-32 %8.8lx\n-",
                 c.before_closing, c.bytes, crc_of(c.image, c.bytes));
        EXPECT_TRUE(std::regex_match(rest, std::regex(closing))) << c.input << rest;
    }
    EXPECT_TRUE(read_bytes(dir / "main.img") == Bytes(main_memory(), main_memory() + 0x80000));
    EXPECT_TRUE(read_bytes(dir / "card.img") == card);
    EXPECT_TRUE(Bytes(card_memory(), card_memory() + file.size()) == file);
    EXPECT_TRUE(Bytes(card_memory() + 0x20000, card_memory() + 0x20000 + file.size()) == file);
    EXPECT_TRUE(read_bytes(dir / "range.img") ==
                Bytes(main_memory() + 0x10000, main_memory() + 0x12345));
}

// A transfer that does not complete has no closing line; its messages follow the figures.
TEST_F(Progress, AnIncompleteTransferHasNoClosingLine) {
    key_after_requests(4);  // during the third block
    std::string name = dir / "main.img";
    std::string rest;
    std::string shown = run_at_terminal("KM " + name + "\n");
    EXPECT_EQ(shown.find("CRC-32"), std::string::npos) << shown;
    EXPECT_NE(shown.find("left \x1b[KRMEM failed\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  incomplete: 8192 of 524288 bytes in " + name + ".partial; " + name +
                         " not written\n-"),
              std::string::npos);
    // The figures count what came, not where the failed blocks were: no drawing after the
    // key shows more than the two blocks that were read.
    static const std::regex figures("  +([0-9]+)%  ([0-9]+)/524288 bytes");
    std::vector<unsigned long> done;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), figures);
         it != std::sregex_iterator(); ++it) {
        done.push_back(std::stoul((*it)[2]));
        EXPECT_EQ(std::stoul((*it)[1]), done.back() * 100 / 524288);
    }
    ASSERT_GT(done.size(), 100u);  // each failed block is drawn too
    EXPECT_EQ(done.back(), 8192u);
    EXPECT_EQ(*std::max_element(done.begin(), done.end()), 8192u);
}

// Piped, a block's text that follows the last one written within 50 ms waits, and goes out
// with the next text after that time or at the transfer's end: a fast line's blocks cost the
// pipe's reader one wake-up each 50 ms instead of one each.
TEST(PipedProgress, BlockTextsGoOutTogetherWithinFiftyMilliseconds) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    FILE *saved_out = console_out;
    uint64_t (*saved)() = progress_clock;
    static uint64_t now;
    progress_clock = [] { return now; };
    console_out = fdopen(fds[1], "w");
    auto piped = [&] {
        char got[256];
        ssize_t n = read(fds[0], got, sizeof got);
        return n > 0 ? std::string(got, (size_t)n) : std::string();
    };
    struct Step {
        uint64_t at_ms;
        uint32_t done;
        std::string reader_has;  // what the reader finds in the pipe after the block's text
    } steps[] = {
        {1000, 0x0000, "\rsegadr = 0x0000"},  // the first text at once
        {1001, 0x1000, ""},
        {1030, 0x2000, ""},
        {1050, 0x3000, "\rsegadr = 0x0100\rsegadr = 0x0200\rsegadr = 0x0300"},
        {1051, 0x4000, ""},
        {1200, 0x5000, "\rsegadr = 0x0400\rsegadr = 0x0500"},
        {1201, 0x6000, ""},
    };
    now = 1000'000'000;
    progress_start(0x7000);
    for (const Step &s : steps) {
        now = s.at_ms * 1'000'000;
        progress_block("\rsegadr = 0x%4.4lx", s.done >> 4);
        EXPECT_EQ(piped(), s.reader_has) << s.at_ms;
    }
    progress_end(1, 0);
    EXPECT_EQ(piped(), "\rsegadr = 0x0600");  // the end lets the rest out
    fclose(console_out);
    close(fds[0]);
    console_out = saved_out;
    progress_clock = saved;
}

}  // namespace
