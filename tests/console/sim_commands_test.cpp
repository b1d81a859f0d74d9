// D, E, R, I, O, B and X end to end against the simulated target: what the console prints and
// what the target's memory, ports and registers hold afterwards.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "console/parse.h"
#include "line/line.h"
#include "link/link.h"
#include "platform/ports.h"
#include "simulator/sim_line.h"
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

// One row: what the target holds before, the console input, the console text, and what the
// target (or the host's link) must hold afterwards.
class SimCommandTable;
struct Row {
    const char *name;
    std::function<void(SimCommandTable &)> before;  // may be empty
    std::string input;
    std::string output;
    std::function<void(SimCommandTable &)> after;  // may be empty
};

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

class SimCommandTable : public SimCommands, public ::testing::WithParamInterface<Row> {
  public:
    using SimFixture::card_memory;
    using SimFixture::main_memory;
    using SimFixture::requests;
    using SimFixture::target_port;
};

TEST_P(SimCommandTable, PrintsAndLeaves) {
    const Row &row = GetParam();
    if (row.before) row.before(*this);
    EXPECT_EQ(run_console(row.input), row.output);
    if (row.after) row.after(*this);
}

std::string registers_after(const char *line) {
    return std::string("-") + HEADER + line;
}

const Row ROWS[] = {
    {"DumpShowsTheBiosDataArea", nullptr, "D 0040:0 4\n", "-f8 03 f8 02  ....\n-", nullptr},
    {"EnterThenDumpRoundTrips", nullptr,
     "E 1000:0200 'hello, world'\nD 1000:0200 c\nE 4)00001000 card\n",
     "--68 65 6c 6c 6f 2c 20 77 6f 72 6c 64  hello, world\n--",
     [](SimCommandTable &t) {
         EXPECT_EQ(std::string((char *)t.main_memory() + 0x10200, 12), "hello, world");
         EXPECT_EQ(std::string((char *)t.card_memory() + 0x1000, 4), "card");
     }},
    // Space 4 takes bits 31-16 as the segment field: card address 1 * 16384 + 0x2000.
    {"DumpSpansRowsAndCard",
     [](SimCommandTable &t) { memcpy(t.card_memory() + 0x6000, "ABCDEFGHIJKLMNOPQRSTU", 21); },
     "d 4)00012000 15\n",
     "-41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
     "51 52 53 54 55  QRSTU\n-",
     nullptr},
    {"RegisterChangeReachesTheTarget", nullptr, "R AX 1234\nr bp 5\n",
     registers_after("1234 0000 0000 0000 1F00 0000 1F00 0000 1F00 0100 1F00 FFFE 0000 0202 \n") +
         registers_after(
             "1234 0000 0000 0000 1F00 0000 1F00 0000 1F00 0100 1F00 FFFE 0005 0202 \n") +
         "-",
     [](SimCommandTable &t) {
         EXPECT_EQ(t.requests.size(), 12u);  // per change: SYNC RREG SYNC WREG SYNC RREG
     }},
    {"PortsReachTheDevices", nullptr,
     "OB 80 1A5\nIB 80\nOB 70 10\nOB 71 77\nOB 70 10\nIB 71\nIW 80\n", "--A5\n----77\n-FFA5\n-",
     [](SimCommandTable &t) { EXPECT_EQ(t.target_port(0x80), 0xA5); }},
    {"BothEndsSwitchRate", nullptr, "B 115200\nD 0040:0 2\nB 1200\nS\nB 9600\nS\n",
     "--f8 03  ..\n--ok\n--ok\n-", [](SimCommandTable &) { EXPECT_EQ(divisor, 12); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, SimCommandTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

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

// Between the UART and the simulated line: every byte the host sends is lost, so no request
// ever gets an answer.
class LostLine : public Line {
  public:
    explicit LostLine(Line &inner) : inner_(inner) {}
    void tick(bool rx_full) override { inner_.tick(rx_full); }
    bool receive(uint8_t &byte, uint8_t &errors) override { return inner_.receive(byte, errors); }
    bool can_send() override { return inner_.can_send(); }
    void send(uint8_t) override {}
    void set_format(uint16_t divisor, uint8_t lcr) override { inner_.set_format(divisor, lcr); }
    void set_modem(uint8_t mcr) override { inner_.set_modem(mcr); }

  private:
    Line &inner_;
};

TEST_F(SimCommands, ALineThatNeverAnswersEndsWithTheGiveUpKey) {
    keyboard.give_up = 2'000'000;  // sooner than the default, to keep the test short
    LostLine lost(*line);
    platform_uart().attach(&lost);
    std::string out;
    EXPECT_NONFATAL_FAILURE(out = run_console("S\nS\n"), "the keyboard's give-up fired");
    platform_uart().attach(line.get());
    EXPECT_EQ(out, "-no sync\n-no sync\n-");
    EXPECT_TRUE(requests.empty());
}

}  // namespace
