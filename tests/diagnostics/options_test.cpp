// --trace and --stats on rmon's command line.
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool parse(std::vector<const char *> args, Options &o, std::string &error) {
    // The program name takes the argv[0] place, so the tests list only real options; args is a
    // by-value copy, which lets the const table rows below be passed in.
    args.insert(args.begin(), "rmon");
    return parse_options((int)args.size(), args.data(), o, error);
}

TEST(TraceOptions, TakeAFileAndAFlag) {
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"--sim", "--trace", "s.trace", "--stats"}, o, error)) << error;
    EXPECT_EQ(o.trace_file, "s.trace");
    EXPECT_TRUE(o.stats);
    // The same Options goes in again with stats still true from the first call, so the check below
    // also shows that a parse clears earlier settings.
    ASSERT_TRUE(parse({"--line=/dev/pts/3", "--trace=t"}, o, error)) << error;
    EXPECT_EQ(o.trace_file, "t");
    EXPECT_FALSE(o.stats);
}

TEST(TraceOptions, RefuseWhatMakesNoSense) {
    // A missing value and an empty one after "=" are told apart by their messages.
    const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"--trace"}, "--trace needs a value"},
        {{"--trace="}, "--trace needs a file name"},
        {{"--stats=yes"}, "--stats takes no value"},
    };
    for (const auto &c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
