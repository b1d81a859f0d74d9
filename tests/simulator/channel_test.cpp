// One direction of the simulated line: a paced run of bytes keeps the exact rate.
#include "simulator/channel.h"

#include <gtest/gtest.h>

using namespace simtarget;

namespace {

// A paced run taken at each byte's slot, as rmon-target does: the last byte leaves exactly
// count - 1 character times after the first, to the microsecond above, although each
// character time is a fraction of a microsecond more than a whole one.
TEST(Channel, PacedRunKeepsTheExactRate) {
    struct Case {
        uint16_t divisor;
        int count;
        uint64_t last_us;  // when the last byte may leave, the first having left at 87 µs
    };
    const Case cases[] = {
        {1, 4099, 87 + (4098 * 86806ull + 999) / 1000},   // 115200: 86,805.6 ns a character
        {3, 1000, 261 + (999 * 260417ull + 999) / 1000},  // 38400
        {12, 10, 1042 + (9 * 1041667ull + 999) / 1000},   // 9600
    };
    for (const Case &c : cases) {
        Channel line(LineFaults{}, 1, /*pace=*/true, false);
        for (int i = 0; i < c.count; ++i) line.push(0x5A, c.divisor, 0);
        uint64_t now = 0, first = 0, last = 0;
        for (int i = 0; i < c.count; ++i) {
            now = std::max(now, *line.next_due());
            ASSERT_TRUE(line.ready(now));
            (i == 0 ? first : last) = now;
            line.pop_due();
            now += 13;  // the caller's wake-ups come late; the slots do not move with them
        }
        EXPECT_EQ(first, char_ticks(c.divisor)) << c.divisor;
        EXPECT_EQ(last, c.last_us) << c.divisor;
        EXPECT_TRUE(line.empty());
    }
}

}  // namespace
