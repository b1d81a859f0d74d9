// rmon --trace and --stats, and rmon-target --replay, as programs: a session recorded against
// the simulated target with line faults plays back through a pseudo-terminal with the same
// console output; a changed command is reported at its first differing frame; the figures at
// exit agree with the trace; a trace that cannot be written stops rmon before its prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "tests/e2e/rig.h"
#include "trace/trace_format.h"

namespace {

// The events of a trace file, with their line numbers.
std::vector<std::pair<int, trace::Event>> read_trace(const std::string &path) {
    std::vector<std::pair<int, trace::Event>> events;
    std::istringstream in(read_text(path));
    std::string line, error;
    // Lines without an event are counted too, so the numbers match the trace lines that
    // rmon-target names in its report.
    for (int number = 1; std::getline(in, line); ++number) {
        trace::Event e;
        EXPECT_TRUE(trace::parse_event(line, e, error)) << number << ": " << error;
        if (!e.kind.empty()) events.push_back({number, e});
    }
    return events;
}

bool is_frame(const trace::Event &e) {
    // These kinds must match what rmon-target counts as frames, since the tests compare this count
    // with the numbers it prints.
    return e.kind == trace::FRAME || e.kind == trace::RESEND || e.kind == trace::RECOVERY ||
           e.kind == trace::SENT;
}

// Every command that talks to the target, through resends and recoveries.
std::string session(const std::string &image, const std::string &dump = "D 1000:0100 20") {
    // Only the dump command and the image path vary, so two runs with the same dump send the same
    // commands and can be compared.
    return "S\n" + dump +
           "\nE 1000:0200 hello\nR AX 1234\nIB 80\nOB 80 41\nIB 80\nB 115200\n"
           "D 1000:0200 5\nC " RMON_HELLO_BIN "\nKM " +
           image + "\nQ\n";
}

class RecordedSession : public ::testing::Test {
  protected:
    // Runs once for the suite, and the tests share the result, so none of them may alter the trace
    // or the recorded image.
    static void SetUpTestSuite() {
        temp = std::make_unique<TempDir>("rmon-diagnostics");
        dir = temp->path();
        trace_path = dir + "/session.trace";
        // The tests need at least one resend and one recovery in this recording; after a change to
        // the faults, the seed or the session, check that both still occur.
        recorded = run_program(RMON_BIN,
                               {"--sim", "--faults", "nak=0.03,flip=2e-5", "--seed", "5", "--trace",
                                trace_path, "--timeout", "30"},
                               session(dir + "/recorded.img"), {}, 60000);
    }
    static void TearDownTestSuite() { temp.reset(); }
    static std::unique_ptr<TempDir> temp;  // the recording and the images, removed at the end
    static std::string dir, trace_path;
    static Finished recorded;
};
std::unique_ptr<TempDir> RecordedSession::temp;
std::string RecordedSession::dir, RecordedSession::trace_path;
Finished RecordedSession::recorded;

TEST_F(RecordedSession, PlaysBackWithTheSameConsoleOutput) {
    // A failed recording would make every later comparison meaningless, so its error output is
    // shown and the test stops.
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    size_t frames = 0, resends = 0, recoveries = 0;
    for (const auto &[number, e] : read_trace(trace_path)) {
        frames += is_frame(e);
        resends += e.kind == trace::RESEND;
        recoveries += e.kind == trace::RECOVERY;
    }
    // Without both kinds of repair in the trace, a matching playback would say nothing about how
    // line faults are replayed.
    EXPECT_GT(resends, 0u);
    EXPECT_GT(recoveries, 0u);

    TargetProgram target(RMON_TARGET_BIN, {"--replay", trace_path});
    ASSERT_FALSE(target.path.empty());
    // Same commands as the recording, but over the replaying target's device instead of --sim, and
    // with an image file of its own to compare.
    Finished replayed = run_program(RMON_BIN, {"--line", target.path, "--timeout", "30"},
                                    session(dir + "/replayed.img"), {}, 60000);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(read_text(dir + "/replayed.img"), read_text(dir + "/recorded.img"));
    std::string err;
    EXPECT_EQ(target.finish(5000, err), 0);
    // The total comes from the trace as read here, so it checks the target's own count
    // independently.
    EXPECT_EQ(err, "rmon-target: the session matched the recording (" + std::to_string(frames) +
                       " frames)\n");
}

TEST_F(RecordedSession, ReportsTheFirstFrameOfAChangedCommand) {
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    // The frame D sends, and where it stands in the recording.
    size_t frame = 0;
    int line = 0;
    for (const auto &[number, e] : read_trace(trace_path)) {
        // Counted before the comparison, so frame includes the match and starts at 1: a match on
        // the third frame gives 3.
        frame += is_frame(e);
        // Only the FRAME kind is accepted, which picks the first sending of the request and not a
        // resend of it.
        if (e.kind == trace::FRAME && e.fields == "RMEM space=FF seg=1000 off=0100 count=0020") {
            line = number;
            break;
        }
    }
    ASSERT_NE(line, 0);

    TargetProgram target(RMON_TARGET_BIN, {"--replay", trace_path});
    ASSERT_FALSE(target.path.empty());
    // The result is not examined, since the target's report is what counts. The short time-out
    // keeps requests that get no answer from holding up the test.
    run_program(RMON_BIN, {"--line", target.path, "--timeout", "0.3"},
                session(dir + "/changed.img", "D 1000:0100 21"), {}, 60000);
    std::string err;
    EXPECT_EQ(target.finish(5000, err), 1);
    // The checksum is the complement of the 16-bit sum of the payload, low byte first. The
    // recorded payload 07 FF 00 01 00 10 20 00 adds up to 0137, giving FEC8, sent as C8 FE; count
    // 21 makes the sum 0138 and the checksum C7 FE. The length 0A covers 8 payload bytes and 2 of
    // checksum.
    EXPECT_EQ(err, "rmon-target: frame " + std::to_string(frame) +
                       " differs from the recording (trace line " + std::to_string(line) +
                       ")\n"
                       "  recorded: RMEM space=FF seg=1000 off=0100 count=0020 | "
                       "55 AA 0A 07 FF 00 01 00 10 20 00 C8 FE\n"
                       "  received: RMEM space=FF seg=1000 off=0100 count=0021 | "
                       "55 AA 0A 07 FF 00 01 00 10 21 00 C7 FE\n");
}

TEST_F(RecordedSession, FiguresAgreeWithTheTrace) {
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    std::map<std::string, int> requests;
    int resends = 0, failures = 0, timeouts = 0, giveups = 0;
    size_t sent = 0, received = 0;
    for (const auto &[number, e] : read_trace(trace_path)) {
        if (e.kind == trace::FRAME || e.kind == trace::RECOVERY) {
            requests[e.fields.substr(0, e.fields.find(' '))]++;
        }
        resends += e.kind == trace::RESEND;
        failures += e.kind == trace::CHECKSUM && e.fields.find(" bad") != std::string::npos;
        timeouts += e.kind == trace::TIMEOUT;
        giveups += e.kind == trace::GIVEUP;
        (trace::direction_of(e) == trace::Direction::HOST ? sent : received) += e.bytes.size();
    }
    std::string expected = "rmon: link statistics\n  requests:";
    const char *separator = " ";
    for (const auto &[name, count] : requests) {
        expected += separator + name + " " + std::to_string(count);
        separator = ", ";
    }
    expected += "\n  resends: " + std::to_string(resends) +
                "\n  checksum failures: " + std::to_string(failures) +
                "\n  time-outs: " + std::to_string(timeouts) +
                "\n  give-ups: " + std::to_string(giveups) +
                "\n  bytes sent: " + std::to_string(sent) +
                "\n  bytes received: " + std::to_string(received) +
                "\n  longest transfer: RMEM 4096 bytes in ";
    size_t at = recorded.err.find("rmon: link statistics\n");
    ASSERT_NE(at, std::string::npos) << recorded.err;
    EXPECT_EQ(recorded.err.substr(at, expected.size()), expected);
    // The simulated target moves bytes without pacing.
    EXPECT_NE(recorded.err.find(" at 115200 baud on a line that is not paced\n", at),
              std::string::npos)
        << recorded.err;
}

TEST_F(RecordedSession, ReplayRefusesWhatItCannotPlay) {
    std::string not_a_trace = dir + "/commands.txt";
    std::ofstream(not_a_trace) << "S\nQ\n";
    std::string cut = dir + "/cut.trace";
    std::ofstream(cut) << "# rmon line trace, format 1: ms kind fields | bytes\n     2 FRAME\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--replay", trace_path, "--pace"},
         "rmon-target: --pace cannot be used with --replay (see rmon-target --help)\n"},
        {{"--replay", trace_path, "--save-main", "m.bin"},
         "rmon-target: --save-main cannot be used with --replay (see rmon-target --help)\n"},
        {{"--replay", dir + "/missing.trace"},
         "rmon-target: cannot open " + dir + "/missing.trace: No such file or directory\n"},
        {{"--replay", not_a_trace},
         "rmon-target: " + not_a_trace + ": line 1: not a line trace (it begins with \"S\")\n"},
        {{"--replay", cut}, "rmon-target: " + cut + ": line 2: FRAME without bytes\n"},
    };
    for (const auto &c : cases) {
        Finished f = run_program(RMON_TARGET_BIN, c.args, "");
        EXPECT_EQ(f.status, 2) << c.err;
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, c.err);
    }
}

TEST(TraceFile, ThatCannotBeWrittenStopsRmonBeforeItsPrompt) {
    // The two paths fail at different steps. /etc/passwd is a regular file, so opening a name
    // below it fails whatever the user's rights; /dev/full opens normally and fails only when
    // written to.
    const struct {
        const char *path, *reason;
    } cases[] = {
        {"/etc/passwd/x", "Not a directory"},
        {"/dev/full", "No space left on device"},
    };
    for (const auto &c : cases) {
        Finished f = run_program(RMON_BIN, {"--sim", "--trace", c.path}, "S\nQ\n");
        EXPECT_EQ(f.status, 1) << c.path;
        // Empty output proves that neither a prompt nor an answer to S was printed before rmon
        // stopped.
        EXPECT_EQ(f.out, "") << c.path;
        EXPECT_EQ(f.err, std::string("rmon: cannot write ") + c.path + ": " + c.reason + "\n");
    }
}

}  // namespace
