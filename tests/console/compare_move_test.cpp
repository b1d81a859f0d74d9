// MC and MM against the simulated target: what a move leaves in memory where the ranges
// overlap (as memmove leaves it), the requests with the monitor's extensions (a DIGEST per
// block instead of reading it, packed blocks), and a key that stops either part way.
#include <cstring>

#include "console/parse.h"
#include "console/verified.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CompareMove : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        last_seg = 0;
    }
    void TearDown() override {
        use_extensions = 0;
        SimFixture::TearDown();
    }

    // Runs input; the target's requests begin with the texts of want, one each.
    void expect_requests(const std::string &input, const std::vector<std::string> &want) {
        requests.clear();
        run_console(input);
        ASSERT_EQ(requests.size(), want.size()) << input;
        for (size_t i = 0; i < requests.size(); i++)
            EXPECT_EQ(requests[i].substr(0, want[i].size()), want[i]) << input;
    }

    TempDir dir{"rmon-compare-move"};
};

// Each move over three blocks, up and down, by less than a block and by more, in main and card
// memory: the memory afterwards is what memmove makes of it; and from card into main memory.
TEST_F(CompareMove, AMoveLeavesWhatMemmoveWould) {
    struct Case {
        const char *input;
        bool card;
        uint32_t from, to, count;
    } cases[] = {
        {"MM 2000:0 2800 2000:0100\n", false, 0x20000, 0x20100, 0x2800},
        {"MM 2000:0100 2800 2000:0\n", false, 0x20100, 0x20000, 0x2800},
        {"MM 2000:0 2800 2180:0\n", false, 0x20000, 0x21800, 0x2800},
        {"MM 2180:0 2800 2000:0\n", false, 0x21800, 0x20000, 0x2800},
        {"MM 4)00000010 2001 4)0\n", true, 0x10, 0, 0x2001},
        {"MM 4)0 2001 4)00000010\n", true, 0, 0x10, 0x2001},
    };
    for (const Case &c : cases) {
        uint8_t *memory = c.card ? card_memory() : main_memory();
        Bytes start = pattern(0x4000, c.from);
        memcpy(memory + std::min(c.from, c.to), start.data(), start.size());
        Bytes want(memory, memory + 0x40000);
        memmove(want.data() + c.to, want.data() + c.from, c.count);
        EXPECT_EQ(run_console(c.input), "--") << c.input;
        EXPECT_EQ(exit_status, 0) << c.input;
        EXPECT_TRUE(Bytes(memory, memory + 0x40000) == want) << c.input;
    }
    EXPECT_EQ(run_console("MM 4)0 2001 3000:0\n"), "--");
    EXPECT_TRUE(Bytes(main_memory() + 0x30000, main_memory() + 0x32001) ==
                Bytes(card_memory(), card_memory() + 0x2001));
}

// With --extensions: MC against a file asks for a DIGEST of each block and reads only the block
// whose digest differs; MC of two memory ranges compares their DIGESTs; MM moves packed blocks
// and writes none that the target already holds there.
TEST_F(CompareMove, TheExtensionsSpareTheBlocksThatMatch) {
    use_extensions = 1;
    Bytes image(main_memory() + 0x20000, main_memory() + 0x23000);
    image[0x1234] ^= 0x40;
    write_file(dir / "image", image);
    memcpy(main_memory() + 0x40000, main_memory() + 0x20000, 0x2000);
    main_memory()[0x41700] ^= 1;
    struct Case {
        std::string input, output;
        std::vector<std::string> requests;
    };
    char run[100];
    snprintf(run, sizeof run, "2000:1234 file+1234  1 byte: %2.2x | %2.2x\n1 run, 1 byte differs\n",
             main_memory()[0x21234], image[0x1234]);
    char last[100];
    snprintf(last, sizeof last,
             "2000:1700 4000:1700  1 byte: %2.2x | %2.2x\n1 run, 1 byte differs\n",
             main_memory()[0x21700], main_memory()[0x41700]);
    for (const Case &c : std::vector<Case>{
             {"MC 2000:0 3000 " + dir / "image" + "\n",
              "-" + std::string(run) + "-",
              {"SYNC", "QUERY", "DIGEST space=FF seg=2000 off=0000 count=1000",
               "DIGEST space=FF seg=2100 off=0000 count=1000",
               "RPACK space=FF seg=2100 off=0000 count=1000",
               "DIGEST space=FF seg=2200 off=0000 count=1000"}},
             {"MC 2000:0 2000 4000:0\n",
              "-" + std::string(last) + "-",
              {"SYNC", "QUERY", "DIGEST space=FF seg=2000 off=0000 count=1000",
               "DIGEST space=FF seg=4000 off=0000 count=1000",
               "DIGEST space=FF seg=2100 off=0000 count=1000",
               "DIGEST space=FF seg=4100 off=0000 count=1000",
               "RPACK space=FF seg=2100 off=0000 count=1000",
               "RPACK space=FF seg=4100 off=0000 count=1000"}},
             {"MM 2000:0 1800 4000:0\n",
              "--",
              {"SYNC", "QUERY", "RPACK space=FF seg=2000 off=0000 count=1000",
               "DIGEST space=FF seg=4000 off=0000 count=1000",
               "RPACK space=FF seg=2100 off=0000 count=0800",
               "DIGEST space=FF seg=4100 off=0000 count=0800",
               "WPACK space=FF seg=4100 off=0000 count=0800"}},
             {"MC 2000:0 2000 4000:0\n",
              "-same\n-",
              {"SYNC", "QUERY", "DIGEST", "DIGEST", "DIGEST", "DIGEST"}},
         }) {
        requests.clear();
        EXPECT_EQ(run_console(c.input), c.output) << c.input;
        EXPECT_EQ(exit_status, c.output == "-same\n-" || c.output == "--" ? 0 : 1) << c.input;
        ASSERT_EQ(requests.size(), c.requests.size()) << c.input;
        for (size_t i = 0; i < requests.size(); i++)
            EXPECT_EQ(requests[i].substr(0, c.requests[i].size()), c.requests[i]) << c.input;
    }
}

// A key during the blocks stops the command; it says how far it got, and MC names the runs it
// found before.
TEST_F(CompareMove, AKeyStopsAPartWayAndSaysHowFar) {
    main_memory()[0x20010] ^= 0xFF;
    memcpy(main_memory() + 0x30000, main_memory() + 0x20000, 0x3000);
    main_memory()[0x30010] ^= 0xFF;
    char run[100];
    snprintf(run, sizeof run, "2000:0010 3000:0010  1 byte: %2.2x | %2.2x\n",
             main_memory()[0x20010], main_memory()[0x30010]);
    key_after_requests(4);  // from the read of the second block on
    EXPECT_EQ(
        run_console("MC 2000:0 3000 3000:0\n"),
        "-" + std::string(run) + "  stopped after 4096 of 12288 bytes\n1 run, 1 byte differs\n-");
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(requests.size(), 4u);
    key_after_requests(4);  // from the read of the second block on
    requests.clear();
    EXPECT_EQ(run_console("MM 2000:0 3000 3000:0\n"), "-  stopped after 4096 of 12288 bytes\n-");
    EXPECT_EQ(exit_status, 1);
}

}  // namespace
