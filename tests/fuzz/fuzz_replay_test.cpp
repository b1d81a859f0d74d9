// Replays the committed fuzz corpora (seeds and the inputs of past findings) through the fuzz
// targets, so every build runs them: a broken invariant of a target fails the test, and under
// the sanitizer build so does a report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace {

struct Target {
    const char *name;  // folder under fuzz/corpus and fuzz/regressions
    int (*run)(const uint8_t *, size_t);
};

// A broken invariant fails the test at the check, for the input under way.
void report_broken_invariant(const char *condition, const char *file, int line) {
    ADD_FAILURE_AT(file, line) << "invariant broken: " << condition;
}

class CorpusReplay : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override { fuzz_failure_handler = report_broken_invariant; }
    void TearDown() override { fuzz_failure_handler = nullptr; }
};

TEST_P(CorpusReplay, EveryInputRunsToItsEnd) {
    const Target &target = GetParam();
    std::string root = RMON_FUZZ_CORPUS;
    size_t inputs = 0;
    for (const std::string &folder : {root + "/corpus/", root + "/regressions/"}) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(folder + target.name, error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(target.run(data.data(), data.size()), 0);
            inputs++;
        }
    }
    EXPECT_GE(inputs, 3u) << "seed corpus of " << target.name << " missing";
}

INSTANTIATE_TEST_SUITE_P(
    Fuzz, CorpusReplay,
    ::testing::Values(Target{"console", fuzz_console}, Target{"frames", fuzz_frames},
                      Target{"answers", fuzz_answers}, Target{"trace", fuzz_trace}),
    [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

}  // namespace
