// The hints an operator at a terminal gets on standard error (console_hints): which field a
// command refused and why, after cmd error; the name and the system's reason after error
// opening file. The console's own text stays as it is without them.
#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/parse.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace {

// These tests feed one command line at a time to run_console with console_hints pointed at a
// temporary file, then compare the console's own text and the hint separately. SetUp installs the
// file and taken() reads and empties it, so each case sees just the hint it caused.
class Hints : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Addresses without a segment use last_seg, and earlier commands can change it.
        last_seg = 0;
        hints = tmpfile();
        console_hints = hints;
    }
    void TearDown() override {
        // Detached before the file is closed, so that nothing can write a hint to a closed stream.
        console_hints = nullptr;
        fclose(hints);
        HostFixture::TearDown();
    }
    // What the hints file got since the last call.
    std::string taken() {
        std::string text;
        // The stream turns from writing to reading here, which C allows only after a flush or a
        // repositioning.
        fflush(hints);
        rewind(hints);
        for (int c; (c = fgetc(hints)) != EOF;) text += (char)c;
        // Truncating does not move the position: without this rewind the next hint would land
        // after a gap of zero bytes.
        rewind(hints);
        if (ftruncate(fileno(hints), 0) != 0) text += "(not truncated)";
        return text;
    }
    FILE *hints = nullptr;
};

TEST_F(Hints, ARefusedFieldIsNamedWithItsReason) {
    const std::string at = "rmon: cmd error at ";
    // The hint blames the field at which the command stops fitting. In F 4)001F3FFF 2 1 the
    // address is 0x1F x 16384 + 0x3FFF = 0x7FFFF, the card's last byte, so the count 2 is named;
    // FFFF:0010 is already 0x100000, so the address itself is.
    struct Case {
        std::string line, hint;
    } cases[] = {
        {"D 1000:0", "rmon: cmd error at the end of the line: a field is missing"},
        {"W 1000:0", "rmon: cmd error at the end of the line: a field is missing"},
        {"E zz:0 'a'", at + "\"zz:0\": not a hexadecimal number"},
        {"F 1000:0 123456789 1",
         at + "\"123456789\": too many digits (4 for a number, 8 for a count or after space))"},
        {"F 1000:0 1x 1", at + "\"1x\": a character glued to the number"},
        {"F 1000:0'a' 1 1", at + "\"1000:0'a'\": a character glued to the number"},
        {"N FFFF:0010 1 out",
         at + "\"FFFF:0010\": past the end of the memory (main 1 MB, card 512 KB)"},
        {"F 4)001F3FFF 2 1", at + "\"2\": past the end of the memory (main 1 MB, card 512 KB)"},
        {"MC 0:0 2 F000:FFFF",
         at + "\"F000:FFFF\": past the end of the memory (main 1 MB, card 512 KB)"},
        {"L 5)0 file", at + "\"5)0\": no such memory here: FF is main memory, 4 the card"},
        {"G 4)0", at + "\"4)0\": no such memory here: FF is main memory, 4 the card"},
        {"U 1000:0 0", at + "\"0\": a count of 0"},
        {"F 1000:0 0 1", at + "\"0\": a count of 0"},
        {"G 1000:0 1", at + "\"1\": more than the command takes"},
        {"MM 1000:0 1 2000:0 x", at + "\"x\": more than the command takes"},
        {"W 1000:0 9g", at + "\"9g\": not a byte (1 or 2 hex digits) nor a closed 'text'"},
        {"W 1000:0 'open", at + "\"'open\": not a byte (1 or 2 hex digits) nor a closed 'text'"},
        {"I 80", at + "\"I\": the size letter B (byte) or W (word) must follow the command letter"},
        {"R QQ 1", at + "\"QQ\": not a register's name (R alone shows them)"},
        {"N 1000:0 10", "rmon: cmd error at the end of the line: a field is missing"},
        {"MC 1000:0 4", "rmon: cmd error at the end of the line: a field is missing"},
    };
    for (const Case &c : cases) {
        // The second prompt shows that the console carries on after a refusal.
        EXPECT_EQ(run_console(c.line + "\n"), "-  cmd error\n-") << c.line;
        EXPECT_EQ(taken(), c.hint + "\n") << c.line;
    }
}

TEST_F(Hints, AFileThatDoesNotOpenIsNamedWithTheSystemsReason) {
    TempDir dir("rmon-hints");
    std::string none = dir / "none";
    // Here the hints carry their own newline. The path below /etc/passwd fails because a regular
    // file stands where a directory is needed; KC has no name to open, so its hint gives no system
    // reason.
    struct Case {
        std::string line, hint;
    } cases[] = {
        {"KM " + dir.path(), "rmon: " + dir.path() + ": Is a directory\n"},
        {"P " + none, "rmon: " + none + ": No such file or directory\n"},
        {"N 1000:0 10 /etc/passwd/x", "rmon: /etc/passwd/x: Not a directory\n"},
        {"MC 1000:0 10 " + none, "rmon: " + none + ": No such file or directory\n"},
        {"KC", "rmon: the command needs a file name\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_console(c.line + "\n"), "-error opening file\n-") << c.line;
        EXPECT_EQ(taken(), c.hint) << c.line;
    }
}

}  // namespace
