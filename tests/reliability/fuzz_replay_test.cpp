// Replays the committed fuzz corpora (seeds and the inputs of past findings) through the fuzz
// targets, so every build runs them; under the sanitizer build a report fails the test.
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

class CorpusReplay : public ::testing::TestWithParam<Target> {};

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

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay,
                         ::testing::Values(Target{"console", fuzz_console},
                                           Target{"frames", fuzz_frames},
                                           Target{"answers", fuzz_answers}),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
