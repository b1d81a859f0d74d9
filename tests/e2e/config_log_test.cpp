// rmon as a program with a configuration file and a session log: the file's settings under the
// command line's --sim, the exact log of a script, a bad line that stops the program before
// its prompt, and the console's text through a pipe (rmon | tee log) line by line.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/rig.h"
#include "tests/support/progress.h"

namespace {

// A private XDG_CONFIG_HOME holding text as rmon's configuration file, for the programs this
// test starts; put back as it was afterwards.
class ConfigHome {
  public:
    explicit ConfigHome(const std::string &text) {
        const char *xdg = getenv("XDG_CONFIG_HOME");
        had_ = xdg != nullptr;
        if (xdg) saved_ = xdg;
        std::filesystem::create_directory(dir / "rmon");
        write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
        chmod(path.c_str(), 0600);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    }
    ~ConfigHome() {
        had_ ? setenv("XDG_CONFIG_HOME", saved_.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    }

    TempDir dir{"rmon-home"};
    std::string path = dir / "rmon/config";

  private:
    std::string saved_;
    bool had_ = false;
};

// The log's text with every time stamp at a line's start written as "[T]".
std::string stamps_as_t(const std::string &log) {
    static const std::regex stamp(
        "(^|\n)\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]");
    return std::regex_replace(log, stamp, "$1[T]");
}

// The settings of a section, with --sim and --stats given: the figures show the rate, the
// reads that --verify doubles and the extensions' requests, and the log has the session.
TEST(ConfiguredRun, SettingsOfASectionUnderTheSimulatedTarget) {
    TempDir logs("rmon-logs");
    std::string log = logs / "lab.log";
    ConfigHome home(
        "rate = 9600\n"
        "[lab]\n"
        "rate = 1200\n"
        "verify = yes\n"
        "timeout = 2\n"
        "log = " +
        log +
        "\n"
        "[ext]\n"
        "extensions = yes\n");
    const std::string row = "01 00 03 02 05 04 07 06 09 08 0b 0a 0d 0c 0f 0e  ................\n";
    struct Case {
        std::vector<std::string> args;
        std::string requests;
        int baud;
    };
    for (const Case &c : std::vector<Case>{
             {{"-t", "lab"}, "RMEM 2, SYNC 1", 1200},
             {{"--target=ext"}, "QUERY 1, RPACK 1, SYNC 1", 9600},
             {{}, "RMEM 1, SYNC 1", 9600},
             // The command line overrides the file; --no-config leaves it unread.
             {{"-t", "lab", "--rate", "4800"}, "RMEM 2, SYNC 1", 4800},
             {{"--no-config", "-t", "lab"}, "", 0},
             {{"--no-config", "--rate", "4800"}, "RMEM 1, SYNC 1", 4800},
         }) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
        std::vector<std::string> args = {"--sim", "--stats"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Finished run = run_program(RMON_BIN, args, "D 1000:0 10\nQ\n");
        if (!c.baud) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "rmon: --target and --no-config cannot be used together\n");
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "-" + row + "-");
        EXPECT_NE(run.err.find("  requests: " + c.requests + "\n"), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with(" B/s at " + std::to_string(c.baud) +
                                      " baud on a line that is not paced\n"))
            << run.err;
    }
    // Two runs with -t lab: the log has both sessions.
    EXPECT_EQ(stamps_as_t(read_text(log)),
              "[T] -D 1000:0 10\n" + row + "[T] -Q\n" + "[T] -D 1000:0 10\n" + row + "[T] -Q\n");
}

TEST(ConfiguredRun, ABadFileStopsTheProgramBeforeItsPrompt) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
        std::string err;  // FILE stands for the file's path
    };
    for (const Case &c : std::vector<Case>{
             {"rate = 1200\n\nspeed = 9600\n",
              {"--sim"},
              "rmon: FILE:3: unknown setting \"speed\"\n"},
             {"rate = 1200\n", {"--sim", "-t", "lab"}, "rmon: no target \"lab\" in FILE\n"},
             {"log = /etc/passwd/x\n",
              {"--sim"},
              "rmon: cannot open the log /etc/passwd/x: Not a directory\n"},
         }) {
        ConfigHome home(c.text);
        std::string err = c.err;
        size_t at = err.find("FILE");
        if (at != std::string::npos) err.replace(at, 4, home.path);
        Finished run = run_program(RMON_BIN, c.args, "S\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
}

// Standard input a terminal and standard output a pipe: the prompt shows on the terminal, so
// KM's last progress text, which ends no line, gets its line end in the pipe before the next
// command's text instead of running into it.
TEST(ConsoleOnATerminal, APipeGetsKmsLastProgressTextAsALine) {
    FakeMonitor none;
    TempDir dir("rmon-tee");
    Console console({"--sim", "--no-config"}, nullptr, false, true);
    ASSERT_TRUE(expect(console, {}, "-"));
    console.type("KM " + dir / "main.img" + "\r");
    ASSERT_TRUE(pump(
        console, {}, [&] { return console.piped.find("0x7f00") != std::string::npos; }, 5000));
    console.type("S\r");
    ASSERT_TRUE(pump(
        console, {}, [&] { return console.piped.ends_with("ok\n"); }, 5000));
    console.type("q\r");
    pump(
        console, {}, [&] { return console.status() >= 0; }, 5000);
    EXPECT_EQ(console.status(), 0);
    EXPECT_EQ(console.piped, main_progress() + "\nok\n");
}

}  // namespace
