// Run control through the bridge, byte by byte, against a monitor that runs programs: the
// breakpoints planted as INT 3 and hidden from reads, continue and step with their stop
// replies, the step over a breakpoint at the pc, the client's Ctrl-C breaking a run in, and
// every breakpoint taken out however the session ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/gdb/bridge_rig.h"

namespace {

struct Row {
    std::string sent, expected;
};

// Without acks: each row's bytes, then its whole reply.
void run_rows(RawClient &client, const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        client.send(row.sent);
        EXPECT_EQ(client.take(row.expected.size(), 5000), row.expected) << "sent " << row.sent;
    }
}

// Acks off, then 16 NOPs at 1000:0 and the pc on them.
const std::vector<Row> program{
    {packet("QStartNoAckMode"), "+" + packet("OK")},
    {packet("M10000,10:90909090909090909090909090909090"), packet("OK")},
    {packet("Pa=00100000"), packet("OK")},
    {packet("P8=00000100"), packet("OK")},
};

TEST(RunControl, BreakpointsContinueStepAndBreakIn) {
    RunningMonitor monitor;
    ASSERT_FALSE(monitor.path().empty());
    BridgeProgram bridge({"--line", monitor.path(), "--extensions"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    RawClient client(bridge.port);
    run_rows(client, program);
    run_rows(client, {
                         {packet("Z0,10004,1"), packet("OK")},
                         {packet("Z0,10004,1"), packet("OK")},  // planted once
                         {packet("Z0,10040,1"), packet("OK")},
                         {packet("m10000,6"), packet("909090909090")},  // the INT 3 hidden
                         // Runs to the breakpoint, IP on the INT 3.
                         {packet("c"), packet("T05swbreak:;08:04000100;04:feff0000;")},
                         // From the breakpoint: a step over it, then the run, to the next one.
                         {packet("vCont;c"), packet("T05swbreak:;08:40000100;04:feff0000;")},
                         {packet("z0,10040,1"), packet("OK")},
                         {packet("s"), packet("T0508:41000100;04:feff0000;")},
                         // With an address: the pc is set first.
                         {packet("s10008"), packet("T0508:09000100;04:feff0000;")},
                         {packet("vCont;s:1;c"), packet("T0508:0a000100;04:feff0000;")},
                         // A write over a breakpoint keeps the INT 3 under the new byte.
                         {packet("M10003,2:4142"), packet("OK")},
                         {packet("m10003,2"), packet("4142")},
                     });
    // A run with no breakpoint ahead runs until the client's Ctrl-C.
    client.send(packet("c"));
    EXPECT_EQ(client.take_for(300), "");
    client.send("\x03");
    EXPECT_EQ(client.take_for(1000), packet("T0208:11000100;04:feff0000;"));
    run_rows(client, {{packet("D"), packet("OK")}});
    EXPECT_TRUE(bridge.err_shows("detached", 2000));
    EXPECT_EQ(monitor.runs(),
              (std::vector<std::string>{"RUN", "STEP", "RUN", "STEP", "STEP", "STEP", "RUN"}));
    bridge.stop();
    EXPECT_EQ(monitor.memory()[0x10004], 0x42);  // the byte written, no INT 3
    EXPECT_EQ(monitor.memory()[0x10003], 0x41);
}

// However the session ends, no INT 3 stays in memory: the client detaches, kills, drops the
// connection, or rmon is stopped by SIGTERM.
TEST(RunControl, BreakpointsAreTakenOutHoweverTheSessionEnds) {
    enum End { DETACH, KILL, DROP, TERM };
    for (End end : {DETACH, KILL, DROP, TERM}) {
        SCOPED_TRACE(end);
        RunningMonitor monitor;
        BridgeProgram bridge({"--line", monitor.path(), "--extensions"});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        uint8_t before[2] = {monitor.memory()[0x20000], monitor.memory()[0x2ffff]};
        {
            RawClient client(bridge.port);
            run_rows(client, {program[0],
                              {packet("Z0,20000,1"), packet("OK")},
                              {packet("Z0,2ffff,1"), packet("OK")}});
            if (end == DETACH) run_rows(client, {{packet("D"), packet("OK")}});
            if (end == KILL) client.send(packet("k"));
            if (end == DROP) client.drop();
            if (end == TERM) {
                EXPECT_EQ(bridge.stop(), 128 + SIGTERM);
            } else {
                EXPECT_TRUE(bridge.err_shows("waiting for the next client", 5000)) << bridge.err();
            }
        }
        bridge.stop();
        EXPECT_EQ(monitor.memory()[0x20000], before[0]);
        EXPECT_EQ(monitor.memory()[0x2ffff], before[1]);
    }
}

}  // namespace
