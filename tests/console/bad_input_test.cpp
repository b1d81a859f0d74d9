// Bad console input against the in-process simulated target: each line gets its message (or
// runs as the argument rules read it), a line that does not parse sends nothing, no file is
// left open, and the console goes on: every case is followed by S, which must answer "ok".
// The lines that send nothing run against the scripted peer too: their text does not hang on
// what the target holds, and the peer shows that only the closing SYNC went on the wire.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/file_commands.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/progress.h"
#include "tests/support/sim_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string repeat(const std::string &piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; i++) text += piece;
    return text;
}

constexpr size_t SYNC_FRAME = 6;  // bytes of one SYNC frame on the wire

struct Case {
    const char *what;
    std::string input;     // one or more lines; {dir} stands for the temporary folder
    std::string expected;  // the console text before the closing S, prompts included
    bool sends;            // whether anything goes on the wire before the closing S
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.what;
}

// Runs one row on a fixture: run takes the console input and returns the console text, sent
// is the number of bytes the host has sent so far.
void check_row(const Case &c, const std::function<std::string(const std::string &)> &run,
               const std::function<uint64_t()> &sent) {
    TempDir dir("rmon-bad-input");
    write_file(dir.path() + "/big.bin", pattern(40000, 1));
    std::filesystem::create_directory(dir.path() + "/sub");
    size_t fds = open_fds();

    std::string input = replace_all(c.input, "{dir}", dir.path());
    std::string output = run(input + "S\n");
    std::string expected = replace_all(c.expected, "{dir}", dir.path());
    EXPECT_EQ(output, expected + "-ok\n-");
    if (c.sends)
        EXPECT_GT(sent(), SYNC_FRAME);
    else
        EXPECT_EQ(sent(), SYNC_FRAME);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(xfer_fd, -1);
}

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, GetsItsMessageSendsNothingUnparsedAndGoesOn) {
    SimHost host;
    check_row(
        GetParam(), [&](const std::string &input) { return host.run(input); },
        [&] { return host.counter.sent; });
}

class ScriptedBadInput : public HostFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ScriptedBadInput, GetsItsMessageSendsNothingAndGoesOn) {
    peer.answer({"33"});  // the closing S
    check_row(
        GetParam(), [&](const std::string &input) { return run_console(input); },
        [&] { return (uint64_t)peer.sent.size(); });
    EXPECT_EQ(peer.events, (std::vector<std::string>{"55 AA 03 01 FE FF"}));
}

const std::string dump_row = "01 00 03 02 05 04 07 06 09 08 0b 0a 0d 0c 0f 0e  ................\n";

const std::vector<Case> LINES = {
    // Lengths: 767 characters fit the line buffer, 768 and more are refused whole.
    Case{"767", "S" + std::string(766, ' ') + "\n", "-ok\n", true},
    Case{"768", "D 1000:0 10" + std::string(757, ' ') + "\n", "-  line too long\n", false},
    Case{"4097", "D 1000:0 10" + std::string(4086, 'x') + "\n", "-  line too long\n", false},
    Case{"1000000", "E 1000:0 " + std::string(999991, 'a') + "\n", "-  line too long\n", false},
    // A NUL byte ends the line's text: what follows it is never read.
    Case{"NUL after S", std::string("S\0junk\n", 7), "-ok\n", true},
    Case{"NUL first", std::string("\0S\n", 3), "-", false},
    Case{"NUL cuts a D", std::string("D\0 1000:0 10\n", 13), "-  cmd error\n", false},
    // Bytes outside 7-bit ASCII and control characters are no command letters, and in a
    // number field they read as an empty field of value 0 (the argument rules).
    Case{"invalid UTF-8", "\xC3\x28\n\xE2\x82\n\xFF\n",
         "-unknown command\n-unknown command\n-unknown command\n", false},
    Case{"control characters", "\x01\x02\x1B[A\n\x7F\n\b\n",
         "-unknown command\n-unknown command\n-unknown command\n", false},
    Case{"only blanks and tabs", " \t \t\n\t\n", "--", false},
    Case{"UTF-8 in a count", "D 1000:0 \xC3\xA9\n", "-", true},
    Case{"DEL in a field", "D 1000:0 10 \x7F\x80\n", "-" + dump_row, true},
    // Every command letter with missing or garbage fields.
    Case{"D alone", "D\nd \n", "-  cmd error\n-  cmd error\n", false},
    Case{"D without offset", "D 1000:\nD 1000: \n", "-  cmd error\n-  cmd error\n", false},
    Case{"D without count", "D 1000:0\nD 4)\n", "-  cmd error\n-  cmd error\n", false},
    Case{"D garbage count", "D 1000:0 zz\n", "-", true},
    Case{"E alone", "E\n", "-  cmd error\n", false},
    Case{"R bad names", "R QQ 1\nR AX\nR A\nr \xC3\xA9 1\n",
         "-  cmd error\n-  cmd error\n-  cmd error\n-  cmd error\n", false},
    Case{"I without size or port", "I\nIB\nIX 1\ni 60\nIW\n", repeat("-  cmd error\n", 5), false},
    Case{"O without size, port or value", "O\nOB\nOB 80\nOW\nOQ 80 1\n",
         repeat("-  cmd error\n", 5), false},
    Case{"B garbage", "B\nB xx\nB 9\nB 56000\nB \xC3\xA9\n", repeat("-  unknown baud rate\n", 5),
         false},
    Case{"K without M or C", "K\nKX\nK M\nK\xC3\xA9 x\n",
         repeat("-KM for Main_memory, KC for Card_memory\n", 4), false},
    Case{"X and S ignore the rest", "X garbage \x01\nS junk\n", "--ok\n", true},
    Case{"unknown letters", "A\nJ\nZ\n1\n!\n", repeat("-unknown command\n", 5), false},
    // File names: empty, missing, a directory, a path no one can use, a device.
    Case{"empty names", "C\nP\nC \t\nKM\nKC \n", repeat("-error opening file\n", 5), false},
    Case{"missing files", "C {dir}/none\nP {dir}/none\n",
         "-error opening file\n-error opening file\n", false},
    Case{"impossible path",
         "C /etc/passwd/x\nP /etc/passwd/x\nKM /etc/passwd/x\n"
         "KC /etc/passwd/x\n",
         repeat("-error opening file\n", 4), false},
    Case{"a directory", "C {dir}/sub\nP {dir}/sub\nKM {dir}/sub\nKC {dir}/sub\n",
         "-error reading file\n-error reading file\n\n" + repeat("-error opening file\n", 2),
         false},
    Case{"KM to /dev/full", "KM /dev/full\n",
         "-" + main_progress(0, "error writing file, segment %4.4lx\n"), true},
    Case{"KC to /dev/full", "KC /dev/full\n", "-" + card_progress(0, "error writing file\n"), true},
    Case{"P of /dev/null", "P /dev/null\n", "-\n", false},
};

// The rows that send nothing before the closing S.
std::vector<Case> silent(const std::vector<Case> &rows) {
    std::vector<Case> kept;
    for (const Case &c : rows)
        if (!c.sends) kept.push_back(c);
    return kept;
}

std::string row_name(const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.what; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lines, BadInput, ::testing::ValuesIn(LINES), row_name);
INSTANTIATE_TEST_SUITE_P(Lines, ScriptedBadInput, ::testing::ValuesIn(silent(LINES)), row_name);

// C uses the first 32,768 bytes of a larger image: they land at DS+0x80:0000, the byte after
// them keeps its old value, and the call returns (the image starts with RETF).
TEST(BadFiles, CLoadsTheFirst32KBOfALargerImage) {
    TempDir dir("rmon-bad-input");
    Bytes image = pattern(40000, 2);
    image[0] = 0xCB;
    write_file(dir.path() + "/big.bin", image);
    SimHost host;
    const uint8_t *load = host.target.main_memory() + 0x1F800;
    uint8_t after = load[32768];
    EXPECT_EQ(host.run("C " + dir.path() + "/big.bin\n"), "-Cmd OK\n-");
    EXPECT_EQ(Bytes(load, load + 32768), Bytes(image.begin(), image.begin() + 32768));
    EXPECT_EQ(load[32768], after);
}

// P of a file larger than Card_memory writes the first 512 KB and stops with a message,
// instead of wrapping round and overwriting the start of the card.
TEST(BadFiles, PStopsAtTheEndOfCardMemory) {
    TempDir dir("rmon-bad-input");
    Bytes image = pattern(0x80000 + 5000, 3);
    write_file(dir.path() + "/large.bin", image);
    SimHost host;
    EXPECT_EQ(host.run("P " + dir.path() + "/large.bin\n"),
              "-" + put_progress(0x80000) +
                  "  file larger than Card_memory: stopped at 524288 bytes\n\n-");
    const uint8_t *card = host.target.card_memory();
    EXPECT_EQ(Bytes(card, card + 0x80000), Bytes(image.begin(), image.begin() + 0x80000));
}

}  // namespace
