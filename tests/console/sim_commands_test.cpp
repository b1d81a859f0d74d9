// D, E, R, I, O, B and X end to end against the simulated target: what the console prints and
// what the target's memory, ports and registers hold afterwards.
#include <cstring>

#include "console/parse.h"
#include "link/link.h"
#include "tests/support/sim_fixture.h"

namespace {

class SimCommands : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        last_seg = 0;
    }
};

const char *HEADER = " AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n";

TEST_F(SimCommands, DumpShowsTheBiosDataArea) {
    std::string out = run_console("D 0040:0 4\n");
    EXPECT_EQ(out, "-f8 03 f8 02  ....\n-");
}

TEST_F(SimCommands, EnterThenDumpRoundTrips) {
    std::string out = run_console("E 1000:0200 'hello, world'\nD 1000:0200 c\nE 4)00001000 card\n");
    EXPECT_EQ(out, "--68 65 6c 6c 6f 2c 20 77 6f 72 6c 64  hello, world\n--");
    EXPECT_EQ(std::string((char *)main_memory() + 0x10200, 12), "hello, world");
    EXPECT_EQ(std::string((char *)card_memory() + 0x1000, 4), "card");
}

TEST_F(SimCommands, DumpSpansRowsAndCard) {
    // Space 4 takes bits 31-16 as the segment field: card address 1 * 16384 + 0x2000.
    memcpy(card_memory() + 0x6000, "ABCDEFGHIJKLMNOPQRSTU", 21);
    std::string out = run_console("d 4)00012000 15\n");
    EXPECT_EQ(out,
              "-41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "51 52 53 54 55  QRSTU\n-");
}

TEST_F(SimCommands, RegisterChangeReachesTheTarget) {
    std::string out = run_console("R AX 1234\nr bp 5\n");
    std::string after_ax =
        "1234 0000 0000 0000 1F00 0000 1F00 0000 1F00 0100 1F00 FFFE 0000 0202 \n";
    std::string after_bp =
        "1234 0000 0000 0000 1F00 0000 1F00 0000 1F00 0100 1F00 FFFE 0005 0202 \n";
    EXPECT_EQ(out, std::string("-") + HEADER + after_ax + "-" + HEADER + after_bp + "-");
    EXPECT_EQ(requests.size(), 12u);  // per change: SYNC RREG SYNC WREG SYNC RREG
}

TEST_F(SimCommands, PortsReachTheDevices) {
    std::string out = run_console("OB 80 1A5\nIB 80\nOB 70 10\nOB 71 77\nOB 70 10\nIB 71\nIW 80\n");
    EXPECT_EQ(out, "--A5\n----77\n-FFA5\n-");
    EXPECT_EQ(target_port(0x80), 0xA5);
}

TEST_F(SimCommands, BothEndsSwitchRate) {
    std::string out = run_console("B 115200\nD 0040:0 2\nB 1200\nS\nB 9600\nS\n");
    EXPECT_EQ(out, "--f8 03  ..\n--ok\n--ok\n-");
    EXPECT_EQ(divisor, 12);
}

TEST_F(SimCommands, RequestZeroIsSent) {
    run_console("R CX 9\nX\nR\n");
    EXPECT_EQ(requests.back().substr(0, 4), "RREG");
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string &r) { return r.rfind("XREQ", 0) == 0; }),
              requests.end());
}

TEST_F(SimCommands, AKeyAfterTheLinkCheckEndsTheDump) {
    key_after_requests(1);  // SYNC goes through, then the key
    std::string out = run_console("D 1000:0 10\nS\n");
    EXPECT_EQ(out, "-\n-no sync\n-");
}

}  // namespace
