// The short fault soak: a few whole sessions of rmon against rmon-target over pseudo-
// terminals, one per fault class at a low rate, each checked byte for byte (./soak.sh runs
// the long one). No session may hang or end with a silent corruption, except that two flips
// in one block can cancel out in the 16-bit sum (blind: a figure of the long soak, not a
// fault of the program), which --verify catches; the fault-free session must be perfect. Each
// faulty session must have had faults of its class, and (but for the short stalls) requests sent
// again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "soak/soak_session.h"
#include "tests/support/files.h"

namespace {

struct Session {
    const char *name;
    const char *faults;
    double miss_sum;
    uint64_t seed;
    uint64_t SoakResult::*injected;      // the count of this class's faults (nullptr: no faults)
    bool retried = true;                 // the faults make the host send requests again
    bool cancelling_flips = false;       // blocks whose errors cancel out in the sum may pass
    bool verify = false;                 // rmon --verify
    std::vector<std::string> only = {};  // the session's commands that run (empty: all)
    bool extensions = false;             // rmon --extensions (with verify: DIGEST checks)
};

// A long session runs as parts side by side: the short commands with KM, then P, then KC.
const std::vector<std::string> SHORT_ONES_AND_KM = {
    "B", "S", "R AX", "R", "E", "D", "E quoted", "D quoted", "C", "R BX", "KM"};
const std::vector<std::string> P_ONLY = {"B", "P"};
const std::vector<std::string> KC_ONLY = {"B", "KC"};

void PrintTo(const Session &s, std::ostream *os) {
    *os << s.name;
}

class ShortSoak : public ::testing::TestWithParam<Session> {};

TEST_P(ShortSoak, EndsWithNoSilentCorruption) {
    const Session &s = GetParam();
    TempDir dir("rmon-short-soak");
    ASSERT_FALSE(dir.path().empty());
    SoakOptions o;
    o.rmon = RMON_EXE;
    o.target = RMON_TARGET_EXE;
    o.program = RMON_HELLO_BIN;
    o.work = dir / "session";
    o.faults = s.faults;
    o.miss_sum = s.miss_sum;
    o.seed = s.seed;
    o.timeout = 20;
    o.watchdog = 240;
    o.verify = s.verify;
    o.only = s.only;
    o.extensions = s.extensions;
    // R followed by R: the one request a clean session sends twice (verified, every block
    // read twice is one more, so the retries overstate).
    o.baseline = 1;
    SoakResult r = run_soak_session(o);
    SCOPED_TRACE(soak_result_line(o, r));
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.commands, s.only.empty() ? 13 : (int)s.only.size());
    EXPECT_EQ(r.stale, 0);
    EXPECT_EQ(r.corrupt, s.cancelling_flips ? r.blind : 0);
    if (std::string(s.faults).empty() && s.miss_sum == 0) {
        EXPECT_EQ(r.faults, 0u);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.retries, 0u);
    }
    if (s.injected) {
        // The faults happened, only of this class, and the host saw them: it sent requests
        // again.
        EXPECT_GT(r.*s.injected, 0u);
        EXPECT_EQ(r.faults, r.*s.injected);
        if (s.retried) {
            EXPECT_GT(r.retries, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ShortSoak,
    ::testing::Values(
        Session{"clean", "", 0, 1, nullptr},
        Session{"drop", "drop=2e-6", 0, 11, &SoakResult::drops},
        Session{"flip", "flip=1e-5", 0, 12, &SoakResult::flips, true, true},
        Session{"nak", "nak=1e-2", 0, 13, &SoakResult::naks},
        // stalls well inside every wait: the host repeats nothing
        Session{"stall_short", "stall=1e-5,stallms=10", 0, 14, &SoakResult::stalls, false},
        // stalls past the answer wait: this seed once saved a stale KC block
        Session{"stall_500", "stall=1e-5,stallms=500", 0, 16, &SoakResult::stalls},
        Session{"no_checksum", "", 1e-5, 15, &SoakResult::missing},
        // flips at a rate at which some cancel out in the sum of a block: without --verify
        // each of these three parts (and seeds) saves one such block unseen; --verify finds it
        Session{"flip_verified", "flip=5e-5", 0, 5, &SoakResult::flips, true, false, true,
                SHORT_ONES_AND_KM},
        Session{"flip_verified_p", "flip=5e-5", 0, 2, &SoakResult::flips, true, false, true,
                P_ONLY},
        Session{"flip_verified_kc", "flip=5e-5", 0, 24, &SoakResult::flips, true, false, true,
                KC_ONLY},
        // the same with every block checked by the monitor's CRC-32 instead of a second copy
        Session{"flip_digested", "flip=5e-5", 0, 5, &SoakResult::flips, true, false, true,
                SHORT_ONES_AND_KM, true},
        Session{"flip_digested_p", "flip=5e-5", 0, 2, &SoakResult::flips, true, false, true, P_ONLY,
                true},
        Session{"flip_digested_kc", "flip=5e-5", 0, 24, &SoakResult::flips, true, false, true,
                KC_ONLY, true}),
    [](const ::testing::TestParamInfo<Session> &info) { return std::string(info.param.name); });

}  // namespace
