// rmon on a terminal and a serial line, both pseudo-terminals: the link check, the key that
// gives up a wait, Ctrl-C and Ctrl-D, the rate change, exclusive use, unattended runs, and
// the terminal put back however the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libserialport.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/e2e/rig.h"

namespace {

const std::string SYNC = "55 AA 03 01 FE FF";
const int EXIT_INTERRUPTED_STATUS = 130;  // 128 + SIGINT
// At a terminal: no sync and its hint on standard error, and the hint of a rate change.
const std::string NO_SYNC_AT_A_TERMINAL =
    "no sync\r\nrmon: the target did not answer the link check at 9600 baud: is it connected, "
    "its monitor running, at this rate (rmon --rate)?\r\n";
const std::string RATE_1200 = "rmon: the line is now at 1200 baud on both ends\r\n";

// Runs the console until it ends by itself; its exit status.
int finish(Console &console, FakeMonitor &line) {
    pump(
        console, {&line}, [&] { return console.status() >= 0; }, 5000);
    return console.status();
}

TEST(ConsoleOnATerminal, LinkCheckAnsweredAndHistory) {
    FakeMonitor line;
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type("s\r");
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-"));
    console.type("\x10\r");  // Ctrl-P brings the last line back
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-\r-s\r\nok\r\n-"));
    console.type("q\r");
    EXPECT_EQ(finish(console, line), 0);
    EXPECT_EQ(console.output, start_line(line.path()) + "-s\r\nok\r\n-\r-s\r\nok\r\n-q\r\n");
    EXPECT_EQ(line.frames, (std::vector<std::string>{SYNC, SYNC}));
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// At a terminal the program starts with one line on standard error: the line it drives and its
// rate, and the command that lists the others. A script on standard input gets none (the runs
// of ConsoleOnAScript and the unattended runs show only the console's text).
TEST(ConsoleOnATerminal, TheStartLineNamesTheLineAndItsRate) {
    FakeMonitor line;
    struct Case {
        std::vector<std::string> args;
        std::string start;
    };
    for (const Case &c : std::vector<Case>{
             {{"--line", line.path()}, start_line(line.path())},
             {{"--line", line.path(), "--rate", "115200"}, start_line(line.path(), 115200)},
             {{"--sim", "--rate", "1200"}, start_line("simulated target", 1200)},
         }) {
        Console console(c.args);
        ASSERT_TRUE(expect(console, {&line}, "-"));
        console.type("q\r");
        EXPECT_EQ(finish(console, line), 0);
        EXPECT_EQ(console.output, c.start + "-q\r\n");
    }
}

// At a terminal, the texts where a newcomer may be stuck get a hint on standard error after
// them: the line, its rate and the extensions before ?'s list, the refused field after cmd
// error, the system's reason after error opening file, the new rate after B. With a script on
// standard input the same lines print only the console's text.
TEST(ConsoleOnATerminal, HintsFollowTheTextsWhereANewcomerIsStuck) {
    TempDir dir("rmon-hints");
    struct Case {
        std::string typed, shown;
    };
    FakeMonitor line;
    const std::vector<Case> cases = {
        {"?", "rmon: " + line.path() +
                  " at 9600 baud; monitor extensions off (rmon --extensions)\r\n? or H "},
        {"f 1000:0 0 1", "  cmd error\r\nrmon: cmd error at \"0\": a count of 0\r\n-"},
        {"w 12345:0 1",
         "  cmd error\r\nrmon: cmd error at \"12345:0\": too many digits (4 for a number, 8 for a "
         "count or after space))\r\n-"},
        {"d 1000:0",
         "  cmd error\r\nrmon: cmd error at the end of the line: a field is missing\r\n-"},
        {"km " + dir.path(), "error opening file\r\nrmon: " + dir.path() + ": Is a directory\r\n-"},
        {"b 1200", "rmon: the line is now at 1200 baud on both ends\r\n-"},
    };
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    std::string script;
    for (const Case &c : cases) {
        console.type(c.typed + "\r");
        EXPECT_TRUE(expect(console, {&line}, c.typed + "\r\n" + c.shown)) << c.typed;
        script += c.typed + "\n";
    }
    console.type("q\r");
    finish(console, line);

    FakeMonitor quiet_line;
    Console scripted({"--line", quiet_line.path()}, &script);
    finish(scripted, quiet_line);
    EXPECT_EQ(scripted.output.find("rmon:"), std::string::npos) << scripted.output;
    EXPECT_NE(scripted.output.find("  cmd error\r\n-  cmd error\r\n-  cmd error\r\n-error opening "
                                   "file\r\n--"),
              std::string::npos)
        << scripted.output;
}

// A wait that gets nothing at all from the line for 2 s names the likely causes once, at a
// terminal; the no sync after the key that gives it up names the rate. A script waiting as
// long on such a line prints neither.
TEST(ConsoleOnATerminal, ASilentLineIsNamedWithItsLikelyCauses) {
    FakeMonitor line, script_line;
    line.acking = script_line.acking = false;
    Console console({"--line", line.path()});
    std::string script = "s\n";
    Console scripted({"--line", script_line.path()}, &script);
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type("s\r");
    const std::string silent =
        "rmon: no answer for 2 s: no target on the line, or one left at another rate than 9600 "
        "baud (rmon --rate); any key gives up\r\n";
    // Both run side by side until the terminal's hint shows.
    for (int i = 0; i < 100 && console.output.find(silent) == std::string::npos; i++) {
        pump(
            console, {&line}, [] { return false; }, 25);
        pump(
            scripted, {&script_line}, [] { return false; }, 25);
    }
    EXPECT_EQ(console.output, start_line(line.path()) + "-s\r\n" + silent);
    console.type("x");
    scripted.type("x");
    EXPECT_TRUE(expect(console, {&line},
                       "no sync\r\nrmon: the target did not answer the link check at 9600 baud: "
                       "is it connected, its monitor running, at this rate (rmon --rate)?\r\n-x"));
    console.type("\x03\x04");
    EXPECT_EQ(finish(console, line), 1);
    EXPECT_EQ(finish(scripted, script_line), 1);
    EXPECT_EQ(scripted.output, "-no sync\r\n-");
}

// With nobody answering, S sends the same frame again and again until a key is typed; the
// key then begins the next command line.
TEST(ConsoleOnATerminal, AKeyGivesUpTheWaitAndStartsTheNextLine) {
    FakeMonitor line;
    line.acking = false;
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type("s\r");
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return line.frames.size() >= 2; }, 5000));
    EXPECT_EQ(console.output, start_line(line.path()) + "-s\r\n");
    console.type("x");
    ASSERT_TRUE(expect(console, {&line}, NO_SYNC_AT_A_TERMINAL + "-x"));
    // The x line is the X command: it waits on the silent line too, until the next key.
    size_t frames = line.frames.size();
    console.type("\r");
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return line.frames.size() > frames; }, 5000));
    console.type("q");
    ASSERT_TRUE(expect(console, {&line}, "-x\r\n-q"));
    console.type("\r");
    EXPECT_EQ(finish(console, line), 1);  // a command was given up or refused
    EXPECT_EQ(console.output, start_line(line.path()) + std::string("-s\r\n") +
                                  NO_SYNC_AT_A_TERMINAL + "-x\r\n-q\r\n");
    EXPECT_EQ(std::set<std::string>(line.frames.begin(), line.frames.end()),
              std::set<std::string>{SYNC});
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// A key ends the wait on a line that keeps sending noise, which is never quiet long enough to
// end a drain of stale bytes by itself.
TEST(ConsoleOnATerminal, AKeyEndsTheWaitOnANoisyLine) {
    for (double rate : {120.0, 960.0}) {
        SCOPED_TRACE(rate);
        FakeMonitor line;
        line.acking = false;
        line.noise_rate = rate;
        Console console({"--line", line.path()});
        ASSERT_TRUE(expect(console, {&line}, "-"));
        console.type("s\r");
        pump(
            console, {&line}, [] { return false; }, 500);  // the host drains the noise a while
        EXPECT_EQ(console.output, start_line(line.path()) + "-s\r\n");
        console.type("x");
        ASSERT_TRUE(expect(console, {&line}, NO_SYNC_AT_A_TERMINAL + "-x", 3000));
        console.type("\x03");  // Ctrl-C gives up the X that the key began
        ASSERT_TRUE(expect(console, {&line}, "-"));
        console.type("\x04");
        EXPECT_EQ(finish(console, line), 1) << console.output;  // the S was given up
    }
}

// At the first prompt: S on a line that does not answer, given up with key.
::testing::AssertionResult give_up_a_link_check(Console &console, FakeMonitor &line,
                                                const char *key) {
    ::testing::AssertionResult prompt = expect(console, {&line}, "-");
    if (!prompt) return prompt;
    console.type("s\r");
    if (!pump(
            console, {&line}, [&] { return !line.frames.empty(); }, 5000))
        return ::testing::AssertionFailure() << "no frame on the line";
    console.type(key);
    return expect(console, {&line}, NO_SYNC_AT_A_TERMINAL + "-");
}

// Ctrl-C gives up a waiting command without becoming text; at the prompt it clears the line.
// Ctrl-D on an empty line ends the input.
TEST(ConsoleOnATerminal, CtrlCGivesUpAWaitAndClearsTheLine) {
    FakeMonitor line;
    line.acking = false;
    Console console({"--line", line.path()});
    ASSERT_TRUE(give_up_a_link_check(console, line, "\x03"));
    line.acking = true;
    console.type("zz");
    ASSERT_TRUE(expect(console, {&line}, "-zz"));
    console.type("\x03s\r");
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-"));
    console.type("\x04");                 // Ctrl-D on an empty line: end of input
    EXPECT_EQ(finish(console, line), 1);  // a command was given up or refused
    EXPECT_EQ(console.output, start_line(line.path()) + std::string("-s\r\n") +
                                  NO_SYNC_AT_A_TERMINAL + "-zz\r-  \r-s\r\nok\r\n-");
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

TEST(ConsoleOnATerminal, RateChangeReachesTheLineAndFramesStillPass) {
    FakeMonitor line;
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    EXPECT_EQ(line.speed(), B9600);
    console.type("b 1200\r");
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return line.speed() == B1200; }, 5000));
    ASSERT_TRUE(expect(console, {&line}, "-b 1200\r\n" + RATE_1200 + "-"));
    console.type("s\r");  // typed alone: a key typed ahead would give the command up
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-"));
    console.type("q\r");
    EXPECT_EQ(finish(console, line), 0);
    EXPECT_EQ(console.output,
              start_line(line.path()) + "-b 1200\r\n" + RATE_1200 + "-s\r\nok\r\n-q\r\n");
    EXPECT_EQ(line.frames, (std::vector<std::string>{SYNC, "55 AA 07 08 03 60 00 00 94 FF", SYNC}));
}

// The terminal is put back when a signal ends the program, at the prompt or in a command.
TEST(ConsoleOnATerminal, SignalsRestoreTheTerminal) {
    struct Case {
        int sig;
        bool waiting;  // in a command (the terminal in its command mode) or at the prompt
    };
    for (Case c :
         {Case{SIGTERM, true}, Case{SIGTERM, false}, Case{SIGHUP, true}, Case{SIGHUP, false},
          Case{SIGQUIT, true}, Case{SIGUSR1, false}, Case{SIGUSR2, true}, Case{SIGALRM, true},
          Case{SIGVTALRM, false}, Case{SIGXCPU, true}, Case{SIGRTMIN, false}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.waiting ? " waiting" : " at the prompt"));
        FakeMonitor line;
        line.acking = false;
        Console console({"--line", line.path()});
        ASSERT_TRUE(expect(console, {&line}, "-"));
        if (c.waiting) {
            console.type("s\r");
            ASSERT_TRUE(pump(
                console, {&line}, [&] { return !line.frames.empty(); }, 5000));
        }
        EXPECT_FALSE(same_settings(console.settings(), console.before));
        console.signal(c.sig);
        EXPECT_EQ(finish(console, line), 128 + c.sig);
        EXPECT_TRUE(same_settings(console.settings(), console.before));
    }
}

// A line refused as too long is not kept: Ctrl-P brings back the line before it.
TEST(ConsoleOnATerminal, ALineTooLongIsNotKeptInTheHistory) {
    FakeMonitor line;
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type("s\r");
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-"));
    console.type(std::string(800, 'x') + "\r");
    ASSERT_TRUE(expect(console, {&line}, "  line too long\r\n-"));
    size_t mark = console.output.size();
    console.type("\x10\r");
    auto after = [&](const char *text) {
        return console.output.find(text, mark) != std::string::npos;
    };
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return after("ok\r\n-") || after("too long\r\n-"); }, 5000));
    EXPECT_TRUE(after("ok\r\n-")) << console.output.substr(mark);
    console.type("q\r");
    EXPECT_EQ(finish(console, line), 1);  // a command was given up or refused
}

// Tab is a blank, as in a script.
TEST(ConsoleOnATerminal, TabIsABlank) {
    struct Case {
        const char *typed, *shown;
    };
    for (Case c : {Case{"d\t1000:0\t3\r", "01 00 03"}, Case{"\tib\t81\r", "FF\r\n-"}}) {
        SCOPED_TRACE(c.typed);
        Console console({"--sim"});
        FakeMonitor none;
        ASSERT_TRUE(expect(console, {}, "-"));
        console.type(c.typed);
        EXPECT_TRUE(expect(console, {}, c.shown));
        console.type("q\r");
        EXPECT_EQ(finish(console, none), 0);
        EXPECT_EQ(console.output.find("cmd error"), std::string::npos);
    }
}

// Ctrl-D and Esc pressed to give up a wait are taken up with it; a key that begins a
// sequence (Up) is not, and brings the last line back.
TEST(ConsoleOnATerminal, KeysThatOnlyGiveUpAWait) {
    struct Case {
        const char *what, *key, *then;
    };
    for (Case c :
         {Case{"Ctrl-D", "\x04", "s\r"}, Case{"Esc", "\x1b", "s\r"}, Case{"Up", "\x1b[A", "\r"}}) {
        SCOPED_TRACE(c.what);
        FakeMonitor line;
        line.acking = false;
        Console console({"--line", line.path()});
        ASSERT_TRUE(give_up_a_link_check(console, line, c.key));
        line.acking = true;
        console.type(c.then);
        EXPECT_TRUE(expect(console, {&line}, "ok\r\n-"));
        console.type("q\r");
        EXPECT_EQ(finish(console, line), 1);  // a command was given up or refused
    }
}

// Ctrl-Z stops the program with the terminal put back; on its way again the line editor has
// its own mode back, so that a typed key is shown once.
TEST(ConsoleOnATerminal, StopAndContinueAtThePromptGiveTheEditorItsMode) {
    FakeMonitor line;
    Console console({"--line", line.path()});
    // The editor echoes a key only once it reads with its own mode set.
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type(" ");
    ASSERT_TRUE(expect(console, {&line}, "- "));
    termios editing = console.settings();
    console.signal(SIGTSTP);
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return same_settings(console.settings(), console.before); }, 5000));
    console.signal(SIGCONT);
    EXPECT_TRUE(pump(
        console, {&line}, [&] { return same_settings(console.settings(), editing); }, 5000));
    console.type("s\r");  // shown once: the editor, not the terminal, echoes it
    ASSERT_TRUE(expect(console, {&line}, "ok\r\n-"));
    console.type("q\r");
    EXPECT_EQ(finish(console, line), 0);
    EXPECT_EQ(console.output, start_line(line.path()) + "- s\r\nok\r\n-q\r\n");
}

// Ctrl-Z while a command waits: on its way again the command has its mode back (no echo, not
// canonical), so that one key gives up the wait at once and begins the next line.
TEST(ConsoleOnATerminal, StopAndContinueDuringACommandGiveItsModeBack) {
    FakeMonitor line;
    line.acking = false;
    Console console({"--line", line.path()});
    ASSERT_TRUE(expect(console, {&line}, "-"));
    console.type("s\r");
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return !line.frames.empty(); }, 5000));
    termios command = console.settings();
    EXPECT_EQ(command.c_lflag & (ICANON | ECHO), 0u);
    console.signal(SIGTSTP);
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return same_settings(console.settings(), console.before); }, 5000));
    console.signal(SIGCONT);
    EXPECT_TRUE(pump(
        console, {&line}, [&] { return same_settings(console.settings(), command); }, 5000));
    console.type("q");
    ASSERT_TRUE(expect(console, {&line}, NO_SYNC_AT_A_TERMINAL + "-q"));
    console.type("\r");
    EXPECT_EQ(finish(console, line), 1);  // the S was given up
    EXPECT_EQ(console.output,
              start_line(line.path()) + "-s\r\n" + NO_SYNC_AT_A_TERMINAL + "-q\r\n");
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// Standard input a terminal, standard output a pipe (rmon | tee log): the line is edited on
// the terminal, which shows the prompt and the line; the pipe gets what the commands print.
TEST(ConsoleOnATerminal, OutputToAPipeStillEditsOnTheTerminal) {
    FakeMonitor none;
    Console console({"--sim"}, nullptr, false, true);
    ASSERT_TRUE(expect(console, {}, "-"));
    console.type(
        "ib 81\x7f"
        "0\r");  // Backspace
    ASSERT_TRUE(pump(
        console, {}, [&] { return console.piped.size() >= 3; }, 5000));
    console.type("\x10\r");  // Ctrl-P brings the line back
    ASSERT_TRUE(pump(
        console, {}, [&] { return console.piped.size() >= 6; }, 5000));
    console.type("q\r");
    EXPECT_EQ(finish(console, none), 0);
    EXPECT_EQ(console.piped, "00\n00\n");
    EXPECT_EQ(console.output,
              start_line("simulated target") + "-ib 81\r-ib 8 \b0\r\n-\r-ib 80\r\n-q\r\n");
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// A script on standard input: the key is looked for on the controlling terminal, and since
// nothing takes it up, every later request fails at once.
TEST(ConsoleOnAScript, KeyOnTheControllingTerminalGivesUpEveryLaterRequest) {
    FakeMonitor line;
    line.acking = false;
    std::string script = "s\ns\n";
    Console console({"--line", line.path()}, &script);
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return line.frames.size() >= 2; }, 5000));
    console.type("x");
    EXPECT_EQ(finish(console, line), 1);  // both link checks were given up
    EXPECT_EQ(console.output, "-no sync\r\n-no sync\r\n-");
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

TEST(ConsoleOnAScript, InterruptAtThePromptEndsTheRunAndRestoresTheTerminal) {
    FakeMonitor line;
    std::string script = "s\n";
    Console console({"--line", line.path()}, &script, true);
    ASSERT_TRUE(expect(console, {&line}, "-ok\r\n-"));
    console.signal(SIGINT);
    EXPECT_EQ(finish(console, line), 128 + SIGINT);
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// Ctrl-C in a script's command gives that command up and ends the run after it: the lines
// after it are not run, whatever they would write.
TEST(ConsoleOnAScript, InterruptInACommandEndsTheRunAfterIt) {
    FakeMonitor line;
    line.acking = false;
    std::string script = "s\ne 2000:0 ran-after-stop\ns\n";
    Console console({"--line", line.path()}, &script, true);
    ASSERT_TRUE(pump(
        console, {&line}, [&] { return !line.frames.empty(); }, 5000));
    console.signal(SIGINT);
    EXPECT_EQ(finish(console, line), EXIT_INTERRUPTED_STATUS);
    EXPECT_EQ(console.output, "-no sync\r\n");
    for (const std::string &frame : line.frames) EXPECT_EQ(frame, SYNC);
    EXPECT_TRUE(same_settings(console.settings(), console.before));
}

// Standard input a terminal that is not the controlling one (after setsid, as supervisors
// start programs): a signal that ends the program still puts its mode back.
TEST(ConsoleOnATerminal, ASignalRestoresATerminalThatIsNotTheControllingOne) {
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "in a command" : "at the prompt");
        FakeMonitor line;
        line.acking = false;
        int master, slave;
        termios t = typical_terminal();
        ASSERT_EQ(openpty(&master, &slave, nullptr, &t, nullptr), 0);
        pid_t pid = fork();
        if (pid == 0) {
            setsid();  // a new session without a controlling terminal
            for (int fd = 0; fd <= 2; fd++) dup2(slave, fd);
            setenv("TERM", "dumb", 1);
            execl(RMON_BIN, RMON_BIN, "--line", line.path().c_str(), (char *)nullptr);
            _exit(127);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::string shown;
        auto shows = [&](const std::string &text, int ms) {
            for (int waited = 0; waited < ms; waited += 10) {
                line.take();
                char buf[256];
                ssize_t n;
                while ((n = read(master, buf, sizeof buf)) > 0) shown.append(buf, (size_t)n);
                if (shown.find(text) != std::string::npos) return true;
                poll(nullptr, 0, 10);
            }
            return false;
        };
        ASSERT_TRUE(shows("-", 5000)) << shown;
        if (waiting) {
            (void)!write(master, "s\r", 2);
            for (int waited = 0; waited < 5000 && line.frames.empty(); waited += 10) {
                line.take();
                poll(nullptr, 0, 10);
            }
            ASSERT_FALSE(line.frames.empty());
        }
        termios during;
        tcgetattr(slave, &during);
        EXPECT_FALSE(same_settings(during, t));
        kill(pid, SIGTERM);
        int st = 0;
        for (int waited = 0; waited < 5000 && waitpid(pid, &st, WNOHANG) == 0; waited += 10)
            poll(nullptr, 0, 10);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
        termios after;
        tcgetattr(slave, &after);
        EXPECT_TRUE(same_settings(after, t));
        close(master);
        close(slave);
    }
}

// Waits that the time-out ends: a silent monitor; one that answers every frame, but never
// with ACK, so that bytes keep coming and the host's repeats of one frame still run out of
// time; a line that never stops sending, slowly or as fast as it can, so that the answers are
// never ACK and the line never falls quiet.
struct TimeoutCase {
    const char *name;
    bool acking;
    int answer;         // the byte a non-acking monitor answers with (-1: none)
    double noise_rate;  // bytes per second of noise (0: none, -1: as fast as it can)
    size_t frames;      // at least this many frames: each command resent its frame
    int ms;             // time allowed for the run
};

void PrintTo(const TimeoutCase &c, std::ostream *os) {
    *os << c.name;
}

class TimeoutEnds : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutEnds, EachWaitOfAnUnattendedRun) {
    const TimeoutCase &c = GetParam();
    FakeMonitor line;
    if (!c.acking) line.acking = false;
    if (c.answer >= 0) line.answer = (uint8_t)c.answer;
    line.noise_rate = c.noise_rate;
    Finished run =
        run_program(RMON_BIN, {"--line", line.path(), "--timeout", "1"}, "s\ns\n", {&line}, c.ms);
    EXPECT_EQ(run.status, 1);  // a command that was given up
    EXPECT_EQ(run.out, "-no sync\n-no sync\n-");
    EXPECT_EQ(run.err, "");
    EXPECT_GE(line.frames.size(), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    UnattendedRun, TimeoutEnds,
    ::testing::Values(TimeoutCase{"a_silent_wait", false, -1, 0, 4, 10000},
                      TimeoutCase{"repeats_that_never_get_through", true, 0x00, 0, 4, 10000},
                      TimeoutCase{"a_line_that_keeps_sending_20", false, -1, 20.0, 0, 30000},
                      TimeoutCase{"a_line_that_keeps_sending_960", false, -1, 960.0, 0, 30000},
                      TimeoutCase{"a_line_that_keeps_sending_flat_out", false, -1, -1.0, 0, 30000}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// The exit status tells a script whether the console's text reached its reader: a full disk
// or a reader that went away is status 1 (never a death by SIGPIPE); a closed standard output
// is replaced by /dev/null, so the run succeeds and no file takes its place.
TEST(UnattendedRun, ExitStatusTellsWhetherTheOutputWasWritten) {
    struct Case {
        Output output;
        const char *input;
        int status;
    } cases[] = {
        {Output::CAPTURED, "S\nQ\n", 0}, {Output::CAPTURED, "S\nZ\nS\n", 1},
        {Output::DEV_FULL, "S\nQ\n", 1}, {Output::READER_GONE, "S\nS\n", 1},
        {Output::CLOSED, "S\nQ\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string((int)c.output) + " " + c.input);
        Finished run =
            run_program(RMON_BIN, {"--sim", "--timeout", "2"}, c.input, {}, 10000, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
    }
}

// A save with standard output closed: the image file must not become the console.
TEST(UnattendedRun, AClosedStandardOutputDoesNotGoIntoASavedImage) {
    char dir[] = "/tmp/rmon-closed-out-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string open_out = std::string(dir) + "/open.img",
                closed = std::string(dir) + "/closed.img";
    Finished with = run_program(RMON_BIN, {"--sim"}, "KM " + open_out + "\n", {}, 30000);
    Finished without =
        run_program(RMON_BIN, {"--sim"}, "KM " + closed + "\n", {}, 30000, Output::CLOSED);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(without.status, 0);
    std::string a = read_text(open_out), b = read_text(closed);
    EXPECT_EQ(a.size(), 524288u);
    EXPECT_TRUE(a == b) << "the image saved with standard output closed differs";
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

// A FIFO with nobody at its other end: the time-out ends the wait for it like any other.
TEST(UnattendedRun, TimeoutEndsTheWaitForTheOtherEndOfAFifo) {
    char dir[] = "/tmp/rmon-fifo-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string fifo = std::string(dir) + "/ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string command, out;
    };
    for (const Case &c :
         std::vector<Case>{{"KM", "-error opening file\n-"}, {"P", "-error reading file\n\n-"}}) {
        Finished run = run_program(RMON_BIN, {"--sim", "--timeout", "1"},
                                   c.command + " " + fifo + "\nQ\n", {}, 20000);
        EXPECT_EQ(run.status, 1) << c.command;
        EXPECT_EQ(run.out, c.out) << c.command;
        EXPECT_EQ(run.err, "") << c.command;
    }
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

TEST(UnattendedRun, SecondProgramOnTheSameDeviceIsRefused) {
    FakeMonitor line;
    Console first({"--line", line.path()});
    ASSERT_TRUE(expect(first, {&line}, "-"));
    Finished second = run_program(RMON_BIN, {"--line", line.path()}, "s\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "rmon: " + line.path() + " is in use\n");
}

// The simulated target without pacing moves bytes faster than any rate: the figures say so
// instead of giving a share of the line's limit; paced, they give the share.
TEST(UnattendedRun, LinkFiguresOfTheSimulatedTargetSayWhetherItIsPaced) {
    struct Case {
        std::vector<std::string> args;
        std::string longest;  // how the longest transfer's line ends
    };
    for (const Case &c : std::vector<Case>{
             {{"--sim", "--stats"}, " B/s at 9600 baud on a line that is not paced\n"},
             {{"--sim", "--pace", "--stats"}, " B/s at 9600 baud\n"},
         }) {
        Finished run = run_program(RMON_BIN, c.args, "D 1000:0 10\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.err.ends_with(c.longest)) << run.err;
        EXPECT_EQ(run.err.find("% of the line's") == std::string::npos, c.args.size() == 2)
            << run.err;
    }
}

TEST(UnattendedRun, StartUpErrorsGiveOneLineAndStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case &c : std::vector<Case>{
             {{"--line", "/nonexistent/ttyUSB9"},
              "rmon: cannot open /nonexistent/ttyUSB9: No such file or directory\n"},
             {{"--line", "/dev/null"}, "rmon: /dev/null is not a serial device\n"},
             {{"--bogus"}, "rmon: unknown option --bogus (try --help)\n"},
             {{"--timeout", "soon"}, "rmon: --timeout needs a number of seconds, not 'soon'\n"},
             {{"--rate", "110"},
              "rmon: --rate needs one of 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, "
              "600, 300, 150, 75, not '110'\n"},
         }) {
        SCOPED_TRACE(c.args[0]);
        Finished run = run_program(RMON_BIN, c.args, "s\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// The simulated target starts where --rate starts the host, as a target left there would;
// the host garbles what comes at another rate, so a mismatch shows as no sync.
TEST(UnattendedRun, TheSimulatedTargetStartsAtTheGivenRate) {
    for (const char *rate : {"115200", "1200"}) {
        Finished run =
            run_program(RMON_BIN, {"--sim", "--rate", rate, "--timeout", "2"}, "S\nB 9600\nS\n");
        EXPECT_EQ(run.status, 0) << rate;
        EXPECT_EQ(run.out, "-ok\n--ok\n-") << rate;
    }
}

TEST(UnattendedRun, InformationOptionsPrintAndEnd) {
    Finished version = run_program(RMON_BIN, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "rmon 0.1.0\n");
    Finished help = run_program(RMON_BIN, {"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: rmon [--line DEVICE] [--timeout SECONDS]", 0), 0u);
}

// --list prints one line for each port the serial library finds, in its order, each line
// the port's name and then what is known about it; with none, it says so.
TEST(UnattendedRun, ListPrintsEveryPortTheSerialLibraryFinds) {
    std::vector<std::string> names;
    sp_port **ports = nullptr;
    ASSERT_EQ(sp_list_ports(&ports), SP_OK);
    for (int i = 0; ports[i]; i++) names.push_back(sp_get_port_name(ports[i]));
    sp_free_port_list(ports);
    Finished list = run_program(RMON_BIN, {"--list"}, "");
    EXPECT_EQ(list.status, 0);
    std::vector<std::string> listed;
    for (size_t start = 0; start < list.out.size(); start = list.out.find('\n', start) + 1) {
        std::string line = list.out.substr(start, list.out.find('\n', start) - start);
        listed.push_back(line.substr(0, line.find("  ")));
    }
    EXPECT_EQ(listed, names) << list.out;
    EXPECT_EQ(list.err, names.empty() ? "rmon: no serial ports found\n" : "");
}

}  // namespace
