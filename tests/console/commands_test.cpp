// D, E, R, I, O, B and X against a scripted monitor: exact frames and exact console text.
#include "console/commands.h"

#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"
#include "link/platform.h"
#include "tests/support/harness.h"

namespace {

const std::string SYNC = "55 AA 03 01 FE FF";
const std::string RREG = "55 AA 03 0A F5 FF";
const std::string WREG = "55 AA 03 0B F4 FF";

class Commands : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        last_seg = 0;
    }

  public:
    void key_at(uint64_t tick) { key_from(tick); }
    int status() const { return exit_status; }
};

// A status read is a tick: the 6 bytes of SYNC go out at ticks 1 to 6 and its ACK is read at
// tick 7, so a key from tick 7 on gives up the exchange right after the good SYNC.
constexpr uint64_t AFTER_SYNC = 7;
// Long after a short command has ended: a host that goes wrong is given up instead of waiting.
constexpr uint64_t LATE = 2000000;

struct Session {
    std::string input;
    std::vector<std::string> answers;
    std::vector<std::string> events;
    std::string output;
    uint64_t key = ScriptedKeyboard::NEVER;  // tick from which a key is waiting
    int status = -1;                         // the loop's exit status (-1: not checked)
};

void run_sessions(Commands &t, ScriptedPeer &peer, const std::vector<Session> &sessions,
                  const std::function<std::string(const std::string &)> &run) {
    for (const Session &s : sessions) {
        peer = ScriptedPeer();
        for (const std::string &a : s.answers) peer.answer({a.c_str()});
        t.key_at(s.key);
        EXPECT_EQ(run(s.input), s.output) << s.input;
        EXPECT_EQ(peer.events, s.events) << s.input;
        if (s.status >= 0) {
            EXPECT_EQ(t.status(), s.status) << s.input;
        }
    }
}

#define RUN_SESSIONS(list) \
    run_sessions(*this, peer, list, [this](const std::string &in) { return run_console(in); })

std::vector<uint8_t> bytes_from(uint8_t first, size_t n) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < n; i++) v.push_back((uint8_t)(first + i));
    return v;
}

std::vector<uint8_t> text_bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

std::string wmem(const std::string &fields) {
    return frame_text("06 " + fields);
}
std::string rmem(const std::string &fields) {
    return frame_text("07 " + fields);
}

// An E line that writes text with the WMEM fields given, answered in full.
Session enter_session(const std::string &input, const std::string &fields,
                      const std::string &text) {
    std::vector<uint8_t> data = text_bytes(text);
    return Session{
        input, {"33", "33", checksum_text(data)}, {SYNC, wmem(fields), hex_text(data)}, "--"};
}

TEST_F(Commands, Dump) {
    std::vector<uint8_t> road = bytes_from(0x40, 32);
    std::vector<uint8_t> odd = hex_bytes("7F 80 1F 41 20");
    std::vector<Session> sessions = {
        {"D 1000:0100 20\n",
         {"33", ack_with_data(road)},
         {SYNC, "55 AA 0A 07 FF 00 01 00 10 20 00 C8 FE"},
         "-40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f  @ABCDEFGHIJKLMNO\n"
         "50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f  PQRSTUVWXYZ[\\]^_\n-"},
        {"d 1000:0 5\n",
         {"33", ack_with_data(odd)},
         {SYNC, rmem("FF 00 00 00 10 05 00")},
         "-7f 80 1f 41 20  \x7f..A \n-"},
        {"D 4)00012000 1\n",
         {"33", ack_with_data({0x61})},
         {SYNC, rmem("04 00 20 01 00 01 00")},
         "-61  a\n-"},
        {"D 1000:0 0\n", {"33", "33 FF FF"}, {SYNC, rmem("FF 00 00 00 10 00 00")}, "--"},
        {"D 1000:0\nD\nD 1000: 10\n", {}, {}, "-  cmd error\n-  cmd error\n-  cmd error\n-"},
    };
    RUN_SESSIONS(sessions);
}

TEST_F(Commands, DumpAsksForAtMost16K) {
    std::vector<uint8_t> zeros(0x4000, 0);
    peer.answer({"33", ack_with_data(zeros).c_str()});
    std::string out = run_console("D 1000:0 8000\n");
    ASSERT_EQ(peer.events.size(), 2u);
    EXPECT_EQ(peer.events[1], rmem("FF 00 00 00 10 00 40"));
    std::string row = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n";
    std::string expected = "-";
    for (int i = 0; i < 1024; i++) expected += row;
    EXPECT_EQ(out, expected + "-");
}

TEST_F(Commands, LastSegmentCarriesOver) {
    peer.answer({"33", ack_with_data({1}), "33", ack_with_data(bytes_from(0, 32))});
    run_console("D 2000:0 1\nD 100 20\n");
    ASSERT_EQ(peer.events.size(), 4u);
    EXPECT_EQ(peer.events[3], rmem("FF 00 01 00 20 20 00"));
}

TEST_F(Commands, Enter) {
    auto session = enter_session;
    std::vector<Session> sessions = {
        session("E 1000:0200 hello\n", "FF 00 02 00 10 05 00", "hello"),
        session("E 1000:0 'abc' junk\n", "FF 00 00 00 10 03 00", "abc"),
        session("E 1000:0 \"it's\"\n", "FF 00 00 00 10 04 00", "it's"),
        session("E 1000:0 'say \"hi\"'\n", "FF 00 00 00 10 08 00", "say \"hi\""),
        session("E 1000:0'ab'\n", "FF 00 00 00 10 02 00", "ab"),
        session("E 1000:0 abc  \n", "FF 00 00 00 10 05 00", "abc  "),
        session("E 1000:0 'unclosed\n", "FF 00 00 00 10 08 00", "unclosed"),
        // The text ends at the first closing quote.
        {"E 1000:0 'a'b'\n",
         {"33", "33", checksum_text({'a'})},
         {SYNC, wmem("FF 00 00 00 10 01 00"), "61"},
         "--",
         LATE,
         0},
        {"E 1000:0 \"x\"y\"z\n",
         {"33", "33", checksum_text({'x'})},
         {SYNC, wmem("FF 00 00 00 10 01 00"), "78"},
         "--",
         LATE,
         0},
        {"E 1000:0 ''\n", {"33", "33", "FF FF"}, {SYNC, wmem("FF 00 00 00 10 00 00"), ""}, "--"},
        {"E 1000:0\n", {"33", "33", "FF FF"}, {SYNC, wmem("FF 00 00 00 10 00 00"), ""}, "--"},
        {"E\nE 1000:\n", {}, {}, "-  cmd error\n-  cmd error\n-", ScriptedKeyboard::NEVER, 1},
        // The SYNC is acknowledged, then a key gives up the WMEM.
        {"E 1000:0 hi\n", {"33"}, {SYNC}, "-  cmd aborted\n-", AFTER_SYNC, 1},
    };
    RUN_SESSIONS(sessions);
}

std::vector<uint8_t> reg_wire(const std::vector<uint16_t> &regs) {
    std::vector<uint8_t> wire;
    for (uint16_t r : regs) {
        wire.push_back(r & 0xFF);
        wire.push_back(r >> 8);
    }
    return wire;
}

// Every register has its own value, the segment registers too, so that a name or a wire
// position mixed up with another shows.
const std::vector<uint16_t> REGS = {0x1111, 0x2222, 0x3333, 0x4444, 0x1D00, 0x0005, 0x1E00,
                                    0x0007, 0x1F00, 0x0100, 0x2000, 0xFFFE, 0x000C, 0x0202};
const char *const REG_NAMES[] = {"AX", "BX", "CX", "DX", "DS", "SI", "ES",
                                 "DI", "CS", "IP", "SS", "SP", "BP", "FL"};
const char *REG_HEADER = " AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n";

std::string reg_line(const std::vector<uint16_t> &regs) {
    std::string line;
    char buf[8];
    for (uint16_t r : regs) {
        snprintf(buf, sizeof buf, "%4.4X ", r);
        line += buf;
    }
    return line + "\n";
}

TEST_F(Commands, Registers) {
    std::vector<uint16_t> changed = REGS;
    changed[0] = 0x1234;
    std::vector<uint16_t> ip = REGS;
    ip[9] = 0x0100;
    std::string shown = std::string("-") + REG_HEADER + reg_line(REGS) + "-";
    auto change = [&](const std::string &input, const std::vector<uint16_t> &after) {
        return Session{input,
                       {"33", ack_with_data(reg_wire(REGS)), "33", "33",
                        checksum_text(reg_wire(after)), "33", ack_with_data(reg_wire(after))},
                       {SYNC, RREG, SYNC, WREG, hex_text(reg_wire(after)), SYNC, RREG},
                       std::string("-") + REG_HEADER + reg_line(after) + "-",
                       LATE};
    };
    std::vector<Session> sessions = {
        {"R\n", {"33", ack_with_data(reg_wire(REGS))}, {SYNC, RREG}, shown},
        change("R AX 1234\n", changed),
        change("r ip100\n", ip),
        {"R XY 1\nR AX\nR A\n", {}, {}, "-  cmd error\n-  cmd error\n-  cmd error\n-"},
        // A key right after a good SYNC: before the display's RREG, before the change's RREG,
        // and before its WREG (SYNC, RREG with 28 bytes and checksum, SYNC: tick 51).
        {"R\n", {"33"}, {SYNC}, "-\n-", AFTER_SYNC, 1},
        {"R AX 1\n", {"33"}, {SYNC}, "-\nno sync.\n-", AFTER_SYNC, 1},
        {"R AX 1\n",
         {"33", ack_with_data(reg_wire(REGS)), "33"},
         {SYNC, RREG, SYNC},
         "-  cmd failure\nno sync.\n-",
         AFTER_SYNC + 6 + 1 + 28 + 2 + 6 + 1,
         1},
    };
    // Each of the 14 names changes its own word of the block.
    for (int i = 0; i < 14; i++) {
        std::vector<uint16_t> after = REGS;
        after[i] = (uint16_t)(0xA000 + i);
        char line[32];
        snprintf(line, sizeof line, "R %s %X\n", REG_NAMES[i], after[i]);
        sessions.push_back(change(line, after));
        sessions.back().status = 0;
    }
    RUN_SESSIONS(sessions);
}

TEST_F(Commands, Ports) {
    std::vector<Session> sessions = {
        {"OB 3F8 41\n", {"33", "33"}, {SYNC, "55 AA 06 04 F8 03 41 BF FE"}, "--"},
        {"ob 80 1FF\n", {"33", "33"}, {SYNC, frame_text("04 80 00 FF")}, "--"},
        {"OW 70 1234\n", {"33", "33"}, {SYNC, frame_text("05 70 00 34 12")}, "--"},
        {"OB 80 1  \t\n", {"33", "33"}, {SYNC, frame_text("04 80 00 01")}, "--"},
        {"IB 3F8\n", {"33", "33 41"}, {SYNC, frame_text("02 F8 03")}, "-41\n-"},
        {"iw 3F8\n", {"33", "33 41 00"}, {SYNC, frame_text("03 F8 03")}, "-0041\n-"},
        {"IB 60\n",
         {"33", "33 0A/04", "33 0A"},
         {SYNC, frame_text("02 60 00"), frame_text("02 60 00")},
         "-0A\n-"},
        {"I 3F8\nIB\nOB 80\nO 80 1\n",
         {},
         {},
         "-  cmd error\n-  cmd error\n-  cmd error\n-  cmd error\n-"},
        {"X\n", {"33", "33"}, {SYNC, "55 AA 03 00 FF FF"}, "--"},
        // The SYNC is acknowledged, then a key gives up the port request.
        {"OB 80 1\n", {"33"}, {SYNC}, "-  cmd execution error\n-", AFTER_SYNC, 1},
        {"OW 80 1\n", {"33"}, {SYNC}, "-  cmd execution error\n-", AFTER_SYNC, 1},
        {"IB 60\n", {"33"}, {SYNC}, "-  cmd execution error\n-", AFTER_SYNC, 1},
        {"IW 60\n", {"33"}, {SYNC}, "-  cmd execution error\n-", AFTER_SYNC, 1},
        {"X\n", {"33"}, {SYNC}, "--", AFTER_SYNC, 1},  // given up: the status tells
    };
    RUN_SESSIONS(sessions);
}

// A numeric field of E, O or R's change form that has no digit, too many digits or a glued
// character is refused: nothing is sent, whatever the line would have written.
TEST_F(Commands, TyposInCommandsThatWriteSendNothing) {
    for (const char *line : {
             "E zz:0 hi",   "E 12345:0 ab", "E 1000:12345 ab", "E 1000:0hi", "E 1000:zz hi",
             "E :0 hi",     "E 100hi",      "E 4)123456789 x", "E 4)zz x",   "E 4)12g x",
             "E 12345)0 x", "OB 80 G",      "OB 80 12345",     "OB 8G 1",    "OB 80 1 2",
             "OB 80 1x",    "OW 70 12345",  "OW 70 1234 5",    "OB 12345 1", "R AX Z",
             "R AXE 5",     "R AX 12345",   "R AX 1 2",        "R AX 1g",    "R IP -1",
         }) {
        peer = ScriptedPeer();
        key_from(100000);  // a request that should not have been sent is given up, not waited on
        EXPECT_EQ(run_console(std::string(line) + "\n"), "-  cmd error\n-") << line;
        EXPECT_TRUE(peer.events.empty()) << line;
    }
}

// The forms the exact fields still accept: blanks round ":" and ")", a quote glued to the
// address, a space)address of 8 digits, up to four digits of which a byte keeps the low two.
TEST_F(Commands, ExactFieldsKeepTheirForms) {
    auto enter = enter_session;
    last_seg = 0x2000;
    std::vector<Session> sessions = {
        enter("E 1000 : 100 hi\n", "FF 00 01 00 10 02 00", "hi"),
        enter("E 4 ) 00012345 x\n", "04 45 23 01 00 01 00", "x"),
        enter("E 4)0001ffff'ab'\n", "04 FF FF 01 00 02 00", "ab"),
        enter("E 100'ab'\n", "FF 00 01 00 10 02 00", "ab"),
        enter("E 100 hi\n", "FF 00 01 00 10 02 00", "hi"),
        {"ob 80 1FF\n", {"33", "33"}, {SYNC, frame_text("04 80 00 FF")}, "--"},
        {"OW 70 1234 \n", {"33", "33"}, {SYNC, frame_text("05 70 00 34 12")}, "--"},
    };
    RUN_SESSIONS(sessions);
}

TEST_F(Commands, RateTable) {
    struct Case {
        const char *input;
        int divisor;  // 0: unknown
    } cases[] = {
        {"B 115200", 1}, {"B 11", 1},    {"B 110", 1},    {"B 57600", 2}, {"B 38400", 3},
        {"B 19200", 6},  {"B9600", 12},  {"B 96xyz", 12}, {"B 4800", 24}, {"B 2400", 48},
        {"b 1200", 96},  {"B 600", 192}, {"B 300", 384},  {"B 150", 768}, {"B 75", 1536},
        {"B", 0},        {"B 9", 0},     {"B 56000", 0},  {"B   ", 0},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.answer({"33", "33"});
        std::string out = run_console(std::string(c.input) + "\n");
        if (c.divisor == 0) {
            EXPECT_EQ(out, "-  unknown baud rate\n-") << c.input;
            EXPECT_TRUE(peer.events.empty()) << c.input;
            continue;
        }
        char fields[32];
        snprintf(fields, sizeof fields, "08 03 %02X %02X 00", c.divisor & 0xFF, c.divisor >> 8);
        EXPECT_EQ(out, "--") << c.input;
        EXPECT_EQ(peer.events, (std::vector<std::string>{SYNC, frame_text(fields)})) << c.input;
        EXPECT_EQ(divisor, c.divisor) << c.input;
        EXPECT_EQ(peer.host_divisor, c.divisor) << c.input;
    }
}

// The SYNC is acknowledged, then a key gives up the BAUD: the host stays at its rate.
TEST_F(Commands, AnUnacknowledgedRateChangeKeepsTheRate) {
    std::vector<Session> sessions = {
        {"B 1200\n", {"33"}, {SYNC}, "-  error from remote\n-", AFTER_SYNC, 1},
    };
    RUN_SESSIONS(sessions);
    EXPECT_EQ(divisor, 12);
    EXPECT_EQ(peer.host_divisor, 12);
    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{12}));  // link_start's uart_init only
}

TEST_F(Commands, FramesAfterARateChangeUseTheNewDivisor) {
    peer.answer({"33", "33", "33"});
    EXPECT_EQ(run_console("B 1200\nS\n"), "--ok\n-");
    // uart_init at start, then uart_init again only after the acknowledged BAUD.
    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{12, 96}));
    ASSERT_EQ(peer.events.size(), 3u);
    EXPECT_EQ(peer.modem, (std::vector<uint8_t>{0, 0}));
}

TEST_F(Commands, AWaitingKeyFailsEveryCommandAtOnce) {
    key_from(0);
    std::string out = run_console(
        "D 1000:0 10\nE 1000:0 hi\nR\nR AX 1\nIB 60\nIW 60\nOB 80 1\nOW 80 1\nB 9600\nX\nS\n");
    EXPECT_EQ(out,
              "-no sync.\n"
              "-no sync.  cmd aborted\n"
              "-no sync.\n"
              "-no sync.\nno sync.\n"
              "-no sync.  cmd execution error\n"
              "-no sync.  cmd execution error\n"
              "-no sync.  cmd execution error\n"
              "-no sync.  cmd execution error\n"
              "-no sync.-"
              "-no sync\n-");
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(key_waiting(), 1);
    EXPECT_EQ(divisor, 12);
}

TEST_F(Commands, AKeyDuringARegisterChangeStillTriesTheDisplay) {
    // The read of the block goes through; the key arrives before the write.
    peer.answer({"33", ack_with_data(reg_wire(REGS))});
    key_from(6 + 6 + 1 + 28 + 2);
    EXPECT_EQ(run_console("R AX 1\n"), "-no sync.\nno sync.\n-");
    EXPECT_EQ(peer.events, (std::vector<std::string>{SYNC, RREG}));
    EXPECT_EQ(reg_block[0], 1);  // changed in the host's copy, never written
}

}  // namespace

namespace {

// --extensions against monitors that do not have them: one that refuses QUERY (00), one that
// acknowledges it and sends nothing, one that never answers. Each costs one line on standard
// error and under a second of line time (a status read stands for a microsecond), and the
// verified dump then goes on with the plain requests, the line checked first where the
// monitor may still answer.
TEST_F(Commands, ExtensionsFallBackToThePlainRequests) {
    const std::string QUERY = "55 AA 03 0C F3 FF";
    const std::string RMEM4 = frame_text("07 FF 00 00 00 10 04 00");
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    struct Case {
        const char *what;
        std::string query_answer;
        std::vector<std::string> events;
    } cases[] = {
        {"refused", "00", {SYNC, QUERY, RMEM4, RMEM4}},
        {"acknowledged, then nothing", "33", {SYNC, QUERY, SYNC, RMEM4, RMEM4}},
        {"never answered", "", {SYNC, QUERY, SYNC, RMEM4, RMEM4}},
    };
    verify_transfers = 1;
    use_extensions = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer = ScriptedPeer();
        std::vector<std::string> answers = {"33", c.query_answer};
        if (c.events.size() == 5) answers.push_back("33");  // the line checked first
        answers.push_back(ack_with_data(data));
        answers.push_back(ack_with_data(data));
        for (const std::string &a : answers) peer.answer({a});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_console("D 1000:0 4\n"), "-01 02 03 04  ....\n-");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "rmon: the monitor has no extensions; using the plain requests\n");
        EXPECT_EQ(peer.events, c.events);
        EXPECT_LT(peer.now, 1000000u);
    }
    verify_transfers = 0;
    use_extensions = 0;
}

}  // namespace
