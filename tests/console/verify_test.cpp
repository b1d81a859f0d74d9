// --verify against the simulated target: flips that cancel out in a block's byte sum pass the
// checksum without it and are caught with it (KM, KC, N, P, L, E, W, F; seeded faults), the
// requests a verified write and read send, and the message for a block that stays wrong.
#include <cstring>
#include <functional>
#include <map>

#include "console/parse.h"
#include "console/verified.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"
#include "tests/support/progress.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t BLOCK = 0x1000;

uint16_t byte_sum(const uint8_t *bytes, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i < n; i++) sum = (uint16_t)(sum + bytes[i]);
    return sum;
}

// The 4 KB blocks of got that differ from want, when every one of them has want's byte sum
// (errors the checksum cannot see); -1 when a length or a sum differs.
int blind_blocks(const Bytes &want, const Bytes &got) {
    if (want.size() != got.size()) return -1;
    int blind = 0;
    for (size_t at = 0; at < want.size(); at += BLOCK) {
        size_t n = std::min(BLOCK, want.size() - at);
        if (memcmp(want.data() + at, got.data() + at, n) == 0) continue;
        if (byte_sum(want.data() + at, n) != byte_sum(got.data() + at, n)) return -1;
        blind++;
    }
    return blind;
}

class Verify : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        last_seg = 0;
    }
    void TearDown() override {
        verify_transfers = 0;
        use_extensions = 0;
        SimFixture::TearDown();
    }

  public:
    Bytes main_bytes(uint32_t at, size_t n) {
        return Bytes(main_memory() + at, main_memory() + at + n);
    }
    Bytes card_bytes(uint32_t at, size_t n) {
        return Bytes(card_memory() + at, card_memory() + at + n);
    }

    // Runs input; the target's requests begin with the texts of want, one each, and the run
    // succeeds.
    void expect_requests(const std::string &input, const std::vector<std::string> &want) {
        requests.clear();
        run_console(input);
        EXPECT_EQ(exit_status, 0) << input;
        ASSERT_EQ(requests.size(), want.size()) << input;
        for (size_t i = 0; i < requests.size(); i++)
            EXPECT_EQ(requests[i].substr(0, want[i].size()), want[i]) << input;
    }

    TempDir dir{"rmon-verify"};
};

// One command under flips at a seed that puts two cancelling flips into one of its blocks:
// what the command moves, and where it lands.
struct Cancelling {
    const char *name;
    const char *faults;
    uint64_t seed;
    std::function<void(Verify &, std::string &input)> before;
    std::function<void(Verify &, Bytes &want, Bytes &got)> after;
};

void PrintTo(const Cancelling &row, std::ostream *os) {
    *os << row.name;
}

// How a command runs: unverified, --verify with a second copy, --verify with the DIGEST of a
// monitor that digests but does not pack (--extensions), and --extensions alone with a monitor
// that packs (every block checked by its CRC-32).
enum Checked { UNVERIFIED, VERIFIED, DIGESTED, PACKED };

constexpr uint16_t DIGESTS_ONLY = FEATURE_DIGEST_MAIN | FEATURE_DIGEST_CARD;

class CancellingErrors : public Verify,
                         public ::testing::WithParamInterface<std::tuple<Cancelling, Checked>> {};

const std::string TEXT = [] {
    std::string text(600, ' ');
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = 0; i < text.size(); i++) text[i] = letters[(i * 7919) % 62];
    return text;
}();

const Cancelling CANCELLING[] = {
    {"KM", "flip=1e-4", 6,
     [](Verify &v, std::string &input) { input = "KM " + v.dir / "main.img" + "\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = v.main_bytes(0, 0x80000);
         got = read_bytes(v.dir / "main.img");
     }},
    {"KC", "flip=1e-4", 8,
     [](Verify &v, std::string &input) { input = "KC " + v.dir / "card.img" + "\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = v.card_bytes(0, 0x80000);
         got = read_bytes(v.dir / "card.img");
     }},
    {"P", "flip=1e-4", 2,
     [](Verify &v, std::string &input) {
         write_file(v.dir / "card.src", pattern(0x80000, 9));
         input = "P " + v.dir / "card.src" + "\n";
     },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = read_bytes(v.dir / "card.src");
         got = v.card_bytes(0, 0x80000);
     }},
    {"E", "flip=3e-3", 4, [](Verify &, std::string &input) { input = "E 2000:0 " + TEXT + "\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = Bytes(TEXT.begin(), TEXT.end());
         got = v.main_bytes(0x20000, TEXT.size());
     }},
    {"N", "flip=1e-4", 6,
     [](Verify &v, std::string &input) { input = "N 1000:0 40000 " + v.dir / "range.img" + "\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = v.main_bytes(0x10000, 0x40000);
         got = read_bytes(v.dir / "range.img");
     }},
    {"L", "flip=1e-4", 2,
     [](Verify &v, std::string &input) {
         write_file(v.dir / "load.src", pattern(0x40000, 9));
         input = "L 4)00040000 " + v.dir / "load.src" + "\n";
     },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = read_bytes(v.dir / "load.src");
         got = v.card_bytes(0x10000, 0x40000);
     }},
    {"W", "flip=3e-3", 4, [](Verify &, std::string &input) { input = "W 2000:0 '" + TEXT + "'\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         want = Bytes(TEXT.begin(), TEXT.end());
         got = v.main_bytes(0x20000, TEXT.size());
     }},
    {"F", "flip=1e-4", 5,
     [](Verify &, std::string &input) { input = "F 2000:0 40000 12 'ab' 7f\n"; },
     [](Verify &v, Bytes &want, Bytes &got) {
         const uint8_t list[] = {0x12, 'a', 'b', 0x7F};
         for (size_t i = 0; i < 0x40000; i++) want.push_back(list[i % 4]);
         got = v.main_bytes(0x20000, 0x40000);
     }},
};

TEST_P(CancellingErrors, PassTheChecksumAndNotTheVerification) {
    const auto &[row, checked] = GetParam();
    use_faults(row.faults, row.seed);
    bool verify = checked != UNVERIFIED;
    verify_transfers = checked == VERIFIED || checked == DIGESTED;
    use_extensions = checked == DIGESTED || checked == PACKED;
    if (checked == DIGESTED) target->offer(DIGESTS_ONLY);
    std::string input;
    row.before(*this, input);
    std::string output = run_console(input);
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("abort"), std::string::npos) << output;
    Bytes want, got;
    row.after(*this, want, got);
    if (verify) {
        EXPECT_TRUE(want == got) << "blind blocks: " << blind_blocks(want, got);
        EXPECT_EQ(exit_status, 0);
    } else {
        // The seed's flips: at least one block wrong with the right sum, nothing else wrong.
        EXPECT_GE(blind_blocks(want, got), 1);
    }
}

std::string cancelling_name(const ::testing::TestParamInfo<CancellingErrors::ParamType> &info) {
    static const char *const how[] = {"Unverified", "Verified", "Digested", "Packed"};
    return std::string(std::get<0>(info.param).name) + how[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Seeded, CancellingErrors,
                         ::testing::Combine(::testing::ValuesIn(CANCELLING),
                                            ::testing::Values(UNVERIFIED, VERIFIED, DIGESTED,
                                                              PACKED)),
                         cancelling_name);

// The requests of one verified command on a clean line: each written block is read back with
// the same fields, each saved block read twice; with --extensions (the monitor asked once a
// session) each is checked by a DIGEST of the same fields in place of the second copy, and
// where the monitor packs, each block is one packed request, its CRC-32 the check.
TEST_F(Verify, EachVerifiedBlockIsFollowedByItsCheck) {
    enum Monitor { PLAIN, DIGESTS, PACKS };
    struct Case {
        Monitor digested;
        std::string input;
        std::vector<std::string> requests;
    };
    write_file(dir / "five.img", pattern(5000, 3));
    const std::string WMEM = "WMEM space=FF seg=2000 off=0010 count=0002 -> ack, sum=FF2E",
                      RMEM = "RMEM space=FF seg=2000 off=0010 count=0002 -> ack, sum=FF2E",
                      DIGEST = "DIGEST space=FF seg=2000 off=0010 count=0002 -> ack, crc=",
                      QUERY = "QUERY -> ack, features=0003",
                      QUERY_ALL = "QUERY -> ack, features=000F";
    verify_transfers = 1;
    for (const Case &c : std::vector<Case>{
             {PLAIN, "E 2000:10 'hi'\n", {"SYNC -> ack", WMEM, RMEM}},
             {PLAIN, "D 2000:10 2\n", {"SYNC -> ack", RMEM, RMEM}},
             {PLAIN,
              "P " + dir / "five.img" + "\n",
              {"SYNC -> ack", "WMEM space=04 seg=0000 off=0000 count=1000",
               "RMEM space=04 seg=0000 off=0000 count=1000", "SYNC -> ack",
               "WMEM space=04 seg=0000 off=1000 count=0388",
               "RMEM space=04 seg=0000 off=1000 count=0388"}},
             {DIGESTS, "E 2000:10 'hi'\n", {"SYNC -> ack", QUERY, WMEM, DIGEST}},
             {DIGESTS,
              "D 2000:10 2\nD 2000:10 2\n",
              {"SYNC -> ack", QUERY, RMEM, DIGEST, "SYNC -> ack", RMEM, DIGEST}},
             {PACKS,
              "E 2000:10 'hi'\nD 2000:10 2\n",
              {"SYNC -> ack", QUERY_ALL, "WPACK space=FF seg=2000 off=0010 count=0002 -> ack",
               "SYNC -> ack", "RPACK space=FF seg=2000 off=0010 count=0002 -> ack, kind=raw"}},
         }) {
        use_extensions = c.digested != PLAIN;
        target->offer(c.digested == DIGESTS ? DIGESTS_ONLY : 0x000F);
        expect_requests(c.input, c.requests);
    }
    target->offer(DIGESTS_ONLY);
    for (bool digested : {false, true}) {
        use_extensions = digested;
        std::remove((dir / "main.img").c_str());  // a new name: every block is read
        requests.clear();
        run_console("KM " + dir / "main.img\n");
        size_t n = requests.size();
        ASSERT_EQ(n, 1u + digested + 2 * 128);
        EXPECT_EQ(requests[n - 2].substr(0, 42), "RMEM space=FF seg=7F00 off=0000 count=1000");
        EXPECT_EQ(requests[n - 1].substr(0, digested ? 44 : 42),
                  digested ? "DIGEST space=FF seg=7F00 off=0000 count=1000"
                           : "RMEM space=FF seg=7F00 off=0000 count=1000");
        EXPECT_TRUE(read_bytes(dir / "main.img") == main_bytes(0, 0x80000));
    }
}

// With --extensions a save onto an image of the right size reads over the line only the blocks
// whose digest differs from the image's, and a write sends only the blocks the target does
// not hold yet: the requests each sends, and the bytes that result.
TEST_F(Verify, BlocksTheTargetHoldsDoNotCrossTheLine) {
    // The requests of a run, by name, with how often each came.
    auto counted = [&] {
        std::map<std::string, int> names;
        for (const std::string &r : requests) names[r.substr(0, r.find(' '))]++;
        return names;
    };
    use_extensions = 1;
    std::string image = dir / "main.img";
    Bytes main = main_bytes(0, 0x80000);
    struct Case {
        const char *what;
        Bytes before;  // the file before the save (empty: none)
        std::map<std::string, int> requests;
    } cases[] = {
        {"a new name: every block read", {}, {{"SYNC", 1}, {"QUERY", 1}, {"RPACK", 128}}},
        {"the same image: none read", main, {{"SYNC", 1}, {"QUERY", 1}, {"DIGEST", 128}}},
        {"two blocks changed: those read",
         main,
         {{"SYNC", 1}, {"QUERY", 1}, {"DIGEST", 128}, {"RPACK", 2}}},
        {"an image of another size: every block read",
         Bytes(0x1000, 7),
         {{"SYNC", 1}, {"QUERY", 1}, {"RPACK", 128}}},
    };
    cases[2].before[3 * BLOCK + 5] ^= 0x40;
    cases[2].before[100 * BLOCK] ^= 0x01;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(image.c_str());
        if (!c.before.empty()) write_file(image, c.before);
        requests.clear();
        run_console("KM " + image + "\n");
        EXPECT_EQ(exit_status, 0);
        EXPECT_EQ(counted(), c.requests);
        EXPECT_TRUE(read_bytes(image) == main);
    }
    // P of a file that differs from the card in one of its two blocks writes that block only.
    Bytes card = card_bytes(0, 0x2000);
    card[0x1800] ^= 0x80;
    write_file(dir / "card.src", card);
    requests.clear();
    run_console("P " + dir / "card.src" + "\n");
    EXPECT_EQ(counted(),
              (std::map<std::string, int>{{"SYNC", 2}, {"QUERY", 1}, {"DIGEST", 2}, {"WPACK", 1}}));
    EXPECT_TRUE(card_bytes(0, 0x2000) == card);
    EXPECT_EQ(requests.back().substr(0, 43), "WPACK space=04 seg=0000 off=1000 count=1000");
}

// A block that never holds what was written, or never reads the same twice, is named with
// its address after the last try, and the command fails as it does for a failed block.
TEST_F(Verify, ABlockThatStaysWrongIsReported) {
    struct Case {
        const char *name;
        std::function<void(Verify &, const std::string &request)> target;  // after each request
        std::string input;
        std::string output;
        size_t writes, reads;  // WMEM and RMEM requests sent
    };
    write_file(dir / "card.src", pattern(0x1000, 4));
    auto after_write = [](const char *head, uint8_t *byte) {
        return [head, byte](Verify &, const std::string &request) {
            if (request.rfind(head, 0) == 0) (*byte)++;
        };
    };
    for (const Case &c : std::vector<Case>{
             {"a write into main memory that does not hold",
              after_write("WMEM", main_memory() + 0x20001), "E 2000:0 'abc'\n",
              "-  verify failed at 2000:0000: reads back different after 4 writes\n  cmd "
              "aborted\n-",
              4, 4},
             {"a card block that does not hold", after_write("WMEM", card_memory() + 7),
              "P " + dir / "card.src" + "\n",
              "-\rwriting to address 0  verify failed at 04)00000000: reads back different after "
              "4 writes\nWMEM failed\n\n-",
              4, 4},
         }) {
        requests.clear();
        target->set_log([this, &c](const std::string &request) {
            requests.push_back(request);
            c.target(*this, request);
        });
        verify_transfers = 1;
        EXPECT_EQ(run_console(c.input), c.output) << c.name;
        EXPECT_EQ(exit_status, 1) << c.name;
        size_t writes = 0, reads = 0;
        for (const std::string &r : requests) {
            writes += r.rfind("WMEM", 0) == 0;
            reads += r.rfind("RMEM", 0) == 0;
        }
        EXPECT_EQ(writes, c.writes) << c.name;
        EXPECT_EQ(reads, c.reads) << c.name;
    }
    target->set_log([this](const std::string &request) { requests.push_back(request); });
}

// Memory that changes on every read (the BIOS timer count in KM's first block): the last of
// the five reads is kept and named, and the save completes. A dump of it shows what it read.
TEST_F(Verify, MemoryThatChangesOnEveryReadKeepsTheLastRead) {
    target->set_log([this](const std::string &request) {
        requests.push_back(request);
        if (request.rfind("RMEM space=FF seg=0000 ", 0) == 0) main_memory()[0x46C]++;
    });
    verify_transfers = 1;
    const uint8_t tick = main_memory()[0x46C];
    std::string name = dir / "main.img";
    std::string progress = main_progress();
    std::string first = "\rsegadr = 0x0000";
    progress.insert(first.size(),
                    "  verify: 0000:0000 changed on each of 5 reads; kept the last\n");
    EXPECT_EQ(run_console("KM " + name + "\n"), "-" + progress + "-");
    EXPECT_EQ(exit_status, 0);
    Bytes saved = read_bytes(name);
    ASSERT_EQ(saved.size(), 0x80000u);
    EXPECT_EQ(saved[0x46C], static_cast<uint8_t>(tick + 4)) << "the fifth read";
    saved[0x46C] = main_memory()[0x46C];
    EXPECT_TRUE(saved == main_bytes(0, 0x80000));

    requests.clear();
    target->set_log([this](const std::string &request) {
        requests.push_back(request);
        if (request.rfind("RMEM space=FF seg=2000 ", 0) == 0) main_memory()[0x20002]++;
    });
    const uint8_t byte = main_memory()[0x20002];
    char shown[4];
    snprintf(shown, sizeof shown, "%2.2x", static_cast<uint8_t>(byte + 4));
    std::string out = run_console("D 2000:0 4\n");
    EXPECT_NE(out.find("  verify: 2000:0000 changed on each of 5 reads; kept the last\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    size_t reads = 0;
    for (const std::string &r : requests) reads += r.rfind("RMEM", 0) == 0;
    EXPECT_EQ(reads, 5u);
}

}  // namespace
