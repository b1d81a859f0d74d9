// The figures text rmon prints at exit, whole: every count, and the longest transfer's time,
// rate and share of the line's limit at its rate and format.
#include "trace/link_figures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stops inside the requests line, so that a case goes on with either "none" or its counts.
const char HEAD[] = "rmon: link statistics\n  requests: ";

TEST(LinkFiguresText, EveryLineOfTheFigures) {
    struct Case {
        const char *what;
        LinkFigures figures;
        std::string text;
    };
    // Fills the counts with the same values for the cases that have a transfer; just the longest
    // transfer differs between them.
    auto longest = [](const char *request, uint32_t bytes, uint64_t ns, uint16_t divisor,
                      uint8_t lcr) {
        LinkFigures f;
        f.requests = {{"RMEM", 130}, {"SYNC", 3}};
        f.resends = 2;
        f.checksum_failures = 1;
        f.timeouts = 4;
        f.giveups = 1;
        f.bytes_sent = 1234;
        f.bytes_received = 532999;
        f.longest_request = request;
        f.longest_bytes = bytes;
        f.longest_ns = ns;
        f.longest_divisor = divisor;
        f.longest_lcr = lcr;
        return f;
    };
    // On a line that is not paced the baud rate sets no limit, so the expected text has the rate
    // but no share.
    auto unpaced = [](LinkFigures f) {
        f.paced = false;
        return f;
    };
    const std::string counts =
        "RMEM 130, SYNC 3\n  resends: 2\n  checksum failures: 1\n  time-outs: 4\n"
        "  give-ups: 1\n  bytes sent: 1234\n  bytes received: 532999\n  longest transfer: ";
    // The limit is the baud rate over the bits of one character, start and stop bits included:
    // 9600 with eight data and two stop bits is 9600 / 11, shown as 873, and 1200 with five data
    // and one and a half stop bits is 1200 / 7.5 = 160. The rate is bytes over time: 4096 in 361
    // ms is 11346 B/s, or 98% of 11520. Under a millisecond the time gets three decimals, and with
    // a time of zero there is no rate to divide out.
    const Case cases[] = {
        {"a session without requests",
         {},
         std::string(HEAD) +
             "none\n  resends: 0\n  checksum failures: 0\n  time-outs: 0\n  give-ups: 0\n"
             "  bytes sent: 0\n  bytes received: 0\n  longest transfer: none\n"},
        {"a block at 115200 8N1", longest("RMEM", 4096, 361000000, 1, 0x03),
         HEAD + counts +
             "RMEM 4096 bytes in 361 ms: 11346 B/s, 98% of the line's 11520 B/s at 115200 "
             "baud\n"},
        {"under a millisecond", longest("RMEM", 5, 450000, 1, 0x03),
         HEAD + counts +
             "RMEM 5 bytes in 0.450 ms: 11111 B/s, 96% of the line's 11520 B/s at 115200 baud\n"},
        {"two stop bits at 9600", longest("WREG", 28, 40000000, 12, 0x07),
         HEAD + counts +
             "WREG 28 bytes in 40 ms: 700 B/s, 80% of the line's 873 B/s at 9600 baud\n"},
        {"five data bits and one and a half stop bits at 1200",
         longest("RMEM", 100, 1250000000, 96, 0x04),
         HEAD + counts +
             "RMEM 100 bytes in 1250 ms: 80 B/s, 50% of the line's 160 B/s at 1200 baud\n"},
        {"a line that is not paced", unpaced(longest("RMEM", 4096, 6207000, 12, 0x03)),
         HEAD + counts +
             "RMEM 4096 bytes in 6 ms: 659900 B/s at 9600 baud on a line that is not paced\n"},
        {"no time measured", longest("RREG", 28, 0, 12, 0x03),
         HEAD + counts + "RREG 28 bytes in 0.000 ms\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(link_figures_text(c.figures), c.text) << c.what;
}

}  // namespace
