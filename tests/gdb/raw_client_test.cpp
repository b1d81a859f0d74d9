// A client that speaks the remote protocol byte by byte: malformed packets get their error
// and the bridge goes on serving; a target that does not answer gets an error reply once the
// time-out has passed; clients that leave, kill or drop the connection let the next one in,
// and so does one that sends nothing for too long; another user's client gets nothing.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process/child.h"
#include "tests/gdb/bridge_rig.h"

namespace {

std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One packet (or stray bytes) from the client and what the bridge must send back.
struct Row {
    std::string sent, expected;
};

// Sends each row's bytes and checks the answer; while acks are on, each reply is acked.
void run_rows(RawClient &client, const std::vector<Row> &rows, bool acks) {
    for (const Row &row : rows) {
        client.send(row.sent);
        std::string got =
            row.expected.empty() ? client.take_for(300) : client.take(row.expected.size());
        EXPECT_EQ(got, row.expected) << "sent " << row.sent.substr(0, 60);
        if (acks && row.expected.find('$') != std::string::npos) client.send("+");
    }
}

// A g or G block in GDB's layout: 16 registers of 4 bytes, 8 of 10, 8 of 4, 8 of 16, one of
// 4; the first 14 hold values (low 16 bits), the rest zeros, unless other is set.
std::string register_block(const std::vector<uint32_t> &values, size_t other = 0) {
    std::string block;
    char word[9];
    for (uint32_t v : values) {
        snprintf(word, sizeof word, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                 v >> 24);
        block += word;
    }
    block += std::string(2 * (4 * (16 - values.size()) + 8 * 10 + 8 * 4 + 8 * 16 + 4), '0');
    if (other) block[other] = '1';
    return block;
}

// The simulated target's registers at start, in GDB's order: eax ecx edx ebx esp ebp esi
// edi eip eflags cs ss ds es; eip is the linear CS*16+IP.
const std::vector<uint32_t> start_registers{0, 0,       0,      0,      0xFFFE, 0,      0,
                                            0, 0x1F100, 0x0202, 0x1F00, 0x1F00, 0x1F00, 0x1F00};
const std::vector<uint32_t> new_registers{1, 2, 3, 4, 5, 6, 7, 8, 0xB9, 10, 11, 12, 13, 14};

const std::string NO_RUN_CONTROL =
    "rmon: the monitor has no run control: continue, step and breakpoints are not available\n";

TEST(RawClient, MalformedPacketsGetErrorsAndTheBridgeKeepsServing) {
    BridgeProgram bridge({"--sim"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    RawClient client(bridge.port);
    ASSERT_TRUE(client.connected());
    // Memory at 1000:0 starts as the simulated target's pattern 01 00 03 02 05.
    run_rows(client,
             {
                 {"$g#00", "-"},                                         // bad checksum
                 {"$?#zz", "-"},                                         // checksum not hex
                 {"xyz" + packet("?"), "+" + packet("S05")},             // noise before
                 {packet(std::string(9000, 'a')), "+" + packet("E05")},  // overlong
                 {packet("vNoSuchPacket"), "+" + packet("")},            // unknown
                 {packet("m10000,5"), "+" + packet("0100030205")},
                 {packet("m10000,zz"), "+" + packet("E03")},
                 {packet("m100000,4"), "+" + packet("E02")},  // above 1 MiB
                 {packet("p63"), "+" + packet("E02")},        // no such register
                 {packet("p0"), "+" + packet("00000000")},
                 {packet("pe"), "+" + packet("00000000")},      // fs: not saved, reads 0
                 {packet("P0=78563412"), "+" + packet("E04")},  // does not fit 16 bits
                 {packet("Pe=01000000"), "+" + packet("E02")},  // fs cannot be written
                 {packet("Pe=00000000"), "+" + packet("E02")},
                 {packet("P0=3412"), "+" + packet("E03")},  // too short
                 {packet("g"), "+" + packet(register_block(start_registers))},
                 {packet("G" + register_block(new_registers, 8 * 14)), "+" + packet("E02")},
                 {packet("G" + register_block({0x10000})), "+" + packet("E04")},
                 {packet("G" + register_block(new_registers).substr(0, 100)), "+" + packet("E03")},
                 {packet("G" + register_block(new_registers)), "+" + packet("OK")},
                 {packet("g"), "+" + packet(register_block(new_registers))},
                 {packet("P0=34120000"), "+" + packet("OK")},
                 {packet("p0"), "+" + packet("34120000")},
                 {packet("p1"), "+" + packet("02000000")},  // ecx, as G left it
                 // eip: CS*16+IP. Written back as an IP under the CS when it fits, else with
                 // a CS of its own; cs written alone moves the pc with it.
                 {packet("p8"), "+" + packet("b9000000")},
                 {packet("P8=b0ff0000"), "+" + packet("OK")},  // IP ff00 under CS 000b
                 {packet("P8=45230100"), "+" + packet("OK")},  // CS 1234, IP 5
                 {packet("pa"), "+" + packet("34120000")},
                 {packet("Pa=00100000"), "+" + packet("OK")},  // CS 1000
                 {packet("p8"), "+" + packet("05000100")},
                 {packet("P8=00001000"), "+" + packet("E04")},  // above 1 MiB
                 {packet("P8=b9000000"), "+" + packet("OK")},   // CS 000b, IP 0009 again
                 {packet("Pa=0b000000"), "+" + packet("OK")},
                 {packet("M10000,2:4142"), "+" + packet("OK")},
                 {packet("M10000,2:41"), "+" + packet("E03")},   // fewer bytes than said
                 {packet("M10000,1:414"), "+" + packet("E03")},  // an odd number of digits
                 {packet("M10000,2:41424"), "+" + packet("E03")},
                 {packet("M10000,1:4g"), "+" + packet("E03")},
                 {packet("X10002,3:}\x03}\x04}]"), "+" + packet("OK")},  // # $ } escaped
                 {packet("X10002,0:"), "+" + packet("OK")},
                 {packet("X10002,2:a"), "+" + packet("E03")},
                 {packet("m10000,5"), "+" + packet("414223247d")},
                 {packet("Z0,100,1"), "+" + packet("E02")},  // the monitor runs nothing
                 {packet("Z1,100,1"), "+" + packet("")},     // no hardware breakpoints
                 {packet("z2,100,1"), "+" + packet("")},     // nor watchpoints
                 {packet("vCont?"), "+" + packet("vCont;c;s")},
                 {packet("qAttached"), "+" + packet("1")},
                 {packet("qSupported:swbreak+"),
                  "+" + packet("PacketSize=2000;QStartNoAckMode+;qXfer:features:read+;swbreak+;"
                               "vContSupported+")},
                 // The description in pieces: m while more follows, l for the last.
                 {packet("qXfer:features:read:target.xml:0,2c"),
                  "+" + packet("m<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM")},
                 {packet("qXfer:features:read:target.xml:46,2d"),
                  "+" + packet("m<architecture>i8086</architecture><osabi>none")},
                 {packet("qXfer:features:read:target.xml:fffff,10"), "+" + packet("E03")},
                 {packet("qXfer:features:read:other.xml:0,10"), "+" + packet("E00")},
                 {packet("QStartNoAckMode"), "+" + packet("OK")},
             },
             true);
    // Without acks: a bad packet is dropped without a word, the rest goes on.
    run_rows(
        client,
        {
            {"$g#00", ""},
            {packet("?"), packet("S05")},
            {packet("c"), packet("O" + hex(NO_RUN_CONTROL)) + packet("E02")},
            {packet("s"), packet("O" + hex(NO_RUN_CONTROL)) + packet("E02")},
            {packet("vCont;c"), packet("O" + hex(NO_RUN_CONTROL)) + packet("E02")},
            {packet("qRcmd," + hex("D 1000:0 4")),
             packet("O" + hex("41 42 23 24  AB#$\n")) + packet("OK")},
            {packet("qRcmd," + hex("Z")), packet("O" + hex("unknown command\n")) + packet("OK")},
            // The registers G and P wrote, in GDB's order 1 to 14 (eax 1234 since), as the
            // console shows them in the monitor's order: each one where it belongs.
            {packet("qRcmd," + hex("R")),
             packet("O" + hex(" AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   "
                              "FL\n1234 0004 0002 0003 000D 0007 000E 0008 000B 0009 000C 0005 "
                              "0006 000A \n")) +
                 packet("OK")},
            {packet("qRcmd," + hex(std::string(800, 'D'))),
             packet("O" + hex("  line too long\n")) + packet("E05")},
            {packet("qRcmd,4"), packet("E03")},
            {packet("m10000,2"), packet("4142")},
        },
        false);
    EXPECT_TRUE(
        bridge.err_shows("rmon: a packet longer than the bridge takes was refused\n", 1000));
    EXPECT_TRUE(bridge.err_shows(
        "rmon: the monitor does not save fs: it reads as 0 and cannot be written\n", 1000));
}

TEST(RawClient, ClientsThatLeaveOrDropLetTheNextOneInWithTheTargetAsItWas) {
    BridgeProgram bridge({"--sim"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    {
        RawClient first(bridge.port);
        run_rows(first, {{packet("M10000,2:abcd"), "+" + packet("OK")}}, true);
        first.send("$m10000,");  // dropped part way through a packet
    }
    ASSERT_TRUE(bridge.err_shows("rmon: GDB went away; waiting for the next client\n", 10000));
    {
        RawClient second(bridge.port);
        run_rows(second, {{packet("m10000,2"), "+" + packet("abcd")}}, true);
        second.send(packet("k"));
        EXPECT_EQ(second.take_for(2000), "+");  // no reply, then the bridge closes
    }
    ASSERT_TRUE(bridge.err_shows("rmon: GDB detached; waiting for the next client\n", 5000));
    RawClient third(bridge.port);
    run_rows(third, {{packet("m10000,2"), "+" + packet("abcd")}, {packet("D"), "+" + packet("OK")}},
             true);
    EXPECT_EQ(third.take_for(2000), "");
}

TEST(RawClient, ATargetThatDoesNotAnswerGetsAnErrorReplyAndTheBridgeGoesOn) {
    struct Case {
        std::vector<std::string> timeout;  // none: the bridge's own limit
        std::vector<Row> rows;
    };
    for (const Case &c : std::vector<Case>{
             {{"--timeout", "1"},
              {
                  {packet("g"), "+" + packet("E01")},
                  {packet("m10000,4"), "+" + packet("E01")},
                  {packet("?"), "+" + packet("S05")},
              }},
             {{}, {{packet("p0"), "+" + packet("E01")}, {packet("?"), "+" + packet("S05")}}},
         }) {
        FakeMonitor silent;
        silent.acking = false;
        std::vector<std::string> args{"--line", silent.path()};
        args.insert(args.end(), c.timeout.begin(), c.timeout.end());
        BridgeProgram bridge(args);
        ASSERT_NE(bridge.port, 0) << bridge.err();
        RawClient client(bridge.port);
        run_rows(client, c.rows, true);
        EXPECT_TRUE(bridge.err_shows("rmon: the target did not answer\n", 1000));
    }
}

// GDB gives up on a reply after three of its time-outs, each of which it says with a -: while
// a monitor command waits for the target, empty console output answers each -, which tells
// it the command is still under way.
TEST(RawClient, AMonitorCommandThatWaitsKeepsTheClientWaiting) {
    FakeMonitor silent;
    silent.acking = false;
    BridgeProgram bridge({"--line", silent.path(), "--timeout", "2"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    RawClient client(bridge.port);
    run_rows(client, {{packet("QStartNoAckMode"), "+" + packet("OK")}}, true);
    client.send(packet("qRcmd," + hex("S")));
    for (int i = 0; i < 3; i++) {
        client.send("-");
        EXPECT_EQ(client.take(5, 1000), packet("O")) << i;
    }
    EXPECT_EQ(client.take_for(3000), packet("O" + hex("no sync\n")) + packet("OK"));
}

// GDB gives a monitor command up on Ctrl-C without a word and sends its next packet later: in
// the meantime nothing goes to it, so that the next packet gets its own reply and no left-over
// console output. That packet ends the command, whose text and reply are dropped.
TEST(RawClient, AMonitorCommandTheClientGaveUpSendsNothingMore) {
    FakeMonitor silent;
    silent.acking = false;
    BridgeProgram bridge({"--line", silent.path(), "--timeout", "30"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    RawClient client(bridge.port);
    run_rows(client, {{packet("QStartNoAckMode"), "+" + packet("OK")}}, true);
    client.send(packet("qRcmd," + hex("S")));
    EXPECT_EQ(client.take_for(2500), "");
    client.send(packet("qAttached"));
    EXPECT_EQ(client.take_for(1000), packet("1"));
    EXPECT_TRUE(bridge.err_shows("rmon: GDB gave up waiting for a reply; it was dropped\n", 1000));
    EXPECT_EQ(bridge.err().find("dropped\n"), bridge.err().rfind("dropped\n")) << bridge.err();
}

// GDB sends its next packet when it has given up on a reply: the late reply is dropped, so
// that it is not taken for the next packet's.
TEST(RawClient, AReplyTheClientGaveUpOnIsDropped) {
    FakeMonitor silent;
    silent.acking = false;
    BridgeProgram bridge({"--line", silent.path(), "--timeout", "30"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    RawClient client(bridge.port);
    client.send(packet("g"));
    EXPECT_EQ(client.take(1), "+");
    client.send(packet("?"));
    EXPECT_EQ(client.take(8), "+" + packet("S05"));
    EXPECT_TRUE(bridge.err_shows("rmon: GDB gave up waiting for a reply; it was dropped\n", 1000));
}

// The bridge closes another user's client before it reads a byte of it, and goes on listening
// for its own user's. CI runs as root: the other client runs as nobody (65534).
TEST(RawClient, AnotherUsersClientIsRefusedBeforeAByteIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    BridgeProgram bridge({"--sim"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    pid_t pid = fork();
    if (pid == 0) {
        // 0: closed unread; 1: a byte came back or nothing happened; 2, 3: could not try.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        RawClient other(bridge.port);
        if (!other.connected()) _exit(3);
        other.send(packet("M10000,2:abcd"));
        _exit(other.closed_unread(5000) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    if (!wait_child(pid, 10000, &status)) kill_child(pid);
    EXPECT_EQ(exit_code(status), 0);
    RawClient own(bridge.port);
    run_rows(own, {{packet("m10000,2"), "+" + packet("0100")}}, true);  // not written
    EXPECT_TRUE(bridge.err_shows(std::to_string(bridge.port) +
                                     "\n"
                                     "rmon: refused a GDB client of uid 65534: only uid 0 may "
                                     "connect\n"
                                     "rmon: GDB connected\n",
                                 1000))
        << bridge.err();
}

// A client that sends no packet for the idle limit (here 0.4 s instead of 10 minutes) is
// dropped and the next one is served; packets sent within the limit keep a client on.
TEST(RawClient, AClientThatSendsNoPacketForTooLongIsDropped) {
    setenv("RMON_GDB_IDLE_MS", "400", 1);
    BridgeProgram bridge({"--sim"});
    unsetenv("RMON_GDB_IDLE_MS");
    ASSERT_NE(bridge.port, 0) << bridge.err();
    const std::string session =
        "rmon: GDB connected\n"
        "rmon: GDB sent no packet for 0.4 s; dropped it, waiting for the next client\n";
    {
        RawClient first(bridge.port);
        for (int i = 0; i < 6; i++) {  // 0.6 s in all, a packet every 0.1 s
            run_rows(first, {{packet("?"), "+" + packet("S05")}}, true);
            EXPECT_FALSE(first.closed_unread(100));
        }
        first.send("+-");  // bytes outside a packet do not count
        EXPECT_TRUE(first.closed_unread(1000));
    }
    RawClient second(bridge.port);
    run_rows(second, {{packet("m10000,2"), "+" + packet("0100")}}, true);
    EXPECT_TRUE(second.closed_unread(1000));
    EXPECT_TRUE(bridge.err_shows(std::to_string(bridge.port) + "\n" + session + session, 1000))
        << bridge.err();
}

}  // namespace

namespace {

// The request names of a line trace's frames, each once, in order of first appearance.
std::vector<std::string> framed_requests(const std::string &trace_path) {
    std::vector<std::string> names;
    std::ifstream in(trace_path);
    std::string line, ms, kind, name;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (words >> ms >> kind >> name && kind == "FRAME" &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

}  // namespace

// With --extensions the bridge's m and M move their blocks as the console does: packed, each
// checked by its CRC-32, after the one QUERY.
TEST(RawClient, WithTheExtensionsMemoryMovesInPackedBlocks) {
    std::string trace = testing::TempDir() + "gdb-packed.trace";
    {
        BridgeProgram bridge({"--sim", "--extensions", "--trace", trace});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        RawClient client(bridge.port);
        run_rows(client,
                 {{packet("M10000,2:abcd"), "+" + packet("OK")},
                  {packet("m10000,2"), "+" + packet("abcd")},
                  {packet("D"), "+" + packet("OK")}},
                 true);
        bridge.stop();
    }
    EXPECT_EQ(framed_requests(trace), (std::vector<std::string>{"QUERY", "WPACK", "RPACK"}));
}
