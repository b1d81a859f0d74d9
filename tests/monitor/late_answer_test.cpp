// A monitor that answers one request late, after the host has already sent it again: it then
// answers both copies. The first answer satisfies the repeat; the second must not be taken
// for the answer to anything that follows.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "link/link.h"
#include "monitor/monitor.h"
#include "platform/ports.h"
#include "protocol/protocol.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/sim_fixture.h"

namespace {

using Payload = std::vector<uint8_t>;

// Holds back everything the target sends, from the end of the first frame that matches on,
// for a number of status reads, once.
class LateLine : public Line {
  public:
    LateLine(Line &inner, std::function<bool(const Payload &)> matches, uint64_t delay)
        : inner_(inner), matches_(std::move(matches)), delay_(delay) {}

    bool held_back() const { return triggered_; }

    void tick(bool rx_full) override {
        now_++;
        inner_.tick(rx_full);
    }
    bool receive(uint8_t &byte, uint8_t &errors) override {
        return now_ >= until_ && inner_.receive(byte, errors);
    }
    bool can_send() override { return inner_.can_send(); }
    void send(uint8_t byte) override {
        if (!triggered_ && frames_.feed(byte) == protocol::FrameParser::FRAME &&
            frames_.checksum_ok() && matches_(frames_.payload())) {
            triggered_ = true;
            until_ = now_ + delay_;
        }
        inner_.send(byte);
    }
    void set_format(uint16_t divisor, uint8_t lcr) override { inner_.set_format(divisor, lcr); }
    void set_modem(uint8_t mcr) override { inner_.set_modem(mcr); }

  private:
    Line &inner_;
    std::function<bool(const Payload &)> matches_;
    uint64_t delay_;
    protocol::FrameParser frames_;
    bool triggered_ = false;
    uint64_t now_ = 0, until_ = 0;
};

// Status reads the host waits for an answer before it sends a frame again.
constexpr uint64_t ANSWER_WAIT = (uint64_t)GET_PASSES * GET_POLLS;

// Around the answer wait: in time, just too late, and well beyond it.
const uint64_t DELAYS[] = {ANSWER_WAIT - 20000, ANSWER_WAIT + 1000, ANSWER_WAIT + 70000, 1000000,
                           2000000};

constexpr uint16_t SCRATCH = 0x300;  // a target port that reads back what was written

struct Exchange {
    const char *name;
    uint8_t code;
    // Runs the exchange against the target; the result must be right.
    std::function<void(SimTarget &)> run;
};

uint8_t *main_at(SimTarget &t, uint32_t linear) {
    return t.main_memory() + linear;
}

const Exchange EXCHANGES[] = {
    {"RMEM", 0x07,
     [](SimTarget &t) {
         for (int i = 0; i < 64; i++) main_at(t, 0x10000)[i] = (uint8_t)(0xC0 ^ i);
         uint8_t buf[64];
         ASSERT_EQ(mon_rmem(0xFF, 0x1000, 0, 64, buf), 1);
         EXPECT_EQ(memcmp(buf, main_at(t, 0x10000), 64), 0);
     }},
    {"WMEM", 0x06,
     [](SimTarget &t) {
         uint8_t data[64];
         for (int i = 0; i < 64; i++) data[i] = (uint8_t)(0x80 + i);
         ASSERT_EQ(mon_wmem(0xFF, 0x3000, 0x10, 64, data), 1);
         EXPECT_EQ(memcmp(main_at(t, 0x30010), data, 64), 0);
     }},
    {"RREG", 0x0A,
     [](SimTarget &t) {
         for (int i = 0; i < REG_COUNT; i++) t.regs()[i] = (uint16_t)(0x1111 * (i + 1));
         uint16_t regs[REG_COUNT];
         ASSERT_EQ(mon_getregs(regs), 1);
         EXPECT_EQ(std::vector<uint16_t>(regs, regs + REG_COUNT),
                   std::vector<uint16_t>(t.regs(), t.regs() + REG_COUNT));
     }},
    {"WREG", 0x0B,
     [](SimTarget &t) {
         uint16_t regs[REG_COUNT];
         for (int i = 0; i < REG_COUNT; i++) regs[i] = (uint16_t)(0xA000 + 0x101 * i);
         ASSERT_EQ(mon_setregs(regs), 1);
         EXPECT_EQ(std::vector<uint16_t>(regs, regs + REG_COUNT),
                   std::vector<uint16_t>(t.regs(), t.regs() + REG_COUNT));
     }},
    {"INB", 0x02,
     [](SimTarget &t) {
         t.out_port(SCRATCH + 1, 0x9C);
         uint8_t value = 0;
         ASSERT_EQ(mon_inb(SCRATCH + 1, value), 1);
         EXPECT_EQ(value, 0x9C);
     }},
    {"INW", 0x03,
     [](SimTarget &t) {
         t.out_port(SCRATCH, 0x34);
         t.out_port(SCRATCH + 1, 0x12);
         uint16_t value = 0;
         ASSERT_EQ(mon_inw(SCRATCH, value), 1);
         EXPECT_EQ(value, 0x1234);
     }},
    {"CALL", 0x09,
     [](SimTarget &t) {
         main_at(t, 0x1F800)[0] = 0xCB;  // RETF
         EXPECT_EQ(mon_call(0x1F80, 0), 1);
     }},
};

class LateAnswer : public SimFixture,
                   public ::testing::WithParamInterface<std::tuple<size_t, uint64_t>> {};

TEST_P(LateAnswer, TheSecondAnswerIsNotTakenForTheNextRequest) {
    const Exchange &exchange = EXCHANGES[std::get<0>(GetParam())];
    uint64_t delay = std::get<1>(GetParam());
    uint8_t code = exchange.code;
    LateLine late(
        *line, [code](const Payload &p) { return p[0] == code; }, delay);
    platform_uart().attach(&late);
    exchange.run(*target);
    ASSERT_TRUE(late.held_back());

    // The next requests get their own answers: a port read, whose value a stale ACK and the
    // byte behind it would replace, and the same exchange once more.
    target->out_port(SCRATCH, 0x5A);
    uint8_t value = 0;
    ASSERT_EQ(mon_inb(SCRATCH, value), 1);
    EXPECT_EQ(value, 0x5A);
    exchange.run(*target);
    platform_uart().attach(line.get());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, LateAnswer,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof EXCHANGES /
                                                                            sizeof *EXCHANGES),
                                            ::testing::ValuesIn(DELAYS)),
                         [](const ::testing::TestParamInfo<LateAnswer::ParamType> &info) {
                             return std::string(EXCHANGES[std::get<0>(info.param)].name) +
                                    "_late_by_" + std::to_string(std::get<1>(info.param));
                         });

// KM with the answer to one block late: every 4 KB block of the simulated memory has the same
// byte sum, so a block that held its predecessor's data would pass its checksum.
class LateBlock : public SimFixture, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LateBlock, TheSavedImageEqualsTheMemory) {
    auto rmem_of_4100 = [](const Payload &p) {
        return p.size() == 8 && p[0] == 0x07 && p[4] == 0x00 && p[5] == 0x41;
    };
    LateLine late(*line, rmem_of_4100, GetParam());
    platform_uart().attach(&late);
    TempDir dir("rmon-late-block");
    std::string image = dir / "km.img";
    std::string out = run_console("KM " + image + "\nD 0040:0 4\n");
    platform_uart().attach(line.get());
    std::vector<uint8_t> saved = read_bytes(image);
    ASSERT_TRUE(late.held_back());
    ASSERT_EQ(saved.size(), 0x80000u);
    size_t wrong = 0;
    for (size_t block = 0; block < 128; block++)
        wrong += memcmp(saved.data() + block * 0x1000, main_memory() + block * 0x1000, 0x1000) != 0;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(out.find("failed"), std::string::npos);
    const std::string tail = "segadr = 0x7f00-f8 03 f8 02  ....\n-";  // KM ends, D works
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(Delays, LateBlock, ::testing::Values(350000, 1000000, 2000000));

}  // namespace
