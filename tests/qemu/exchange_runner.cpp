// Runs an exchange table on a host port.
#include <gtest/gtest.h>

#include <thread>

#include "exchange_table.h"

namespace exchanges {

namespace {

using namespace std::chrono_literals;

// How long a row's answer may take: a bound on a hang, not a measure of speed (at 75 baud a
// 13-byte request and a 5-byte answer take 2.4 s on the paced line).
constexpr auto kAnswerLimit = 10s;

// Probes with 55 AA 02 after growing pauses until one is answered 00; a pause longer than the
// monitor's time-out lets it give up what it was in. False when no probe was answered.
bool wait_until_it_gives_up(HostPort &host, int probes) {
    auto pause = 1500ms;
    for (int i = 0; i < probes; ++i, pause *= 2) {
        std::this_thread::sleep_for(pause);
        if (!host.send({0x55, 0xAA, 0x02})) return false;
        Bytes got = host.receive(1, 1s);
        if (got == Bytes{NAK}) return true;
        if (!got.empty()) {
            ADD_FAILURE() << "a probe was answered " << hex(got);
            return false;
        }
    }
    return false;
}

}  // namespace

void run(HostPort &host, Target target, const Table &table) {
    for (const Exchange &x : table) {
        if (x.only && *x.only != target) continue;
        SCOPED_TRACE(x.name);
        ASSERT_TRUE(host.send(x.request));
        Bytes got = host.receive(x.answer.size(), kAnswerLimit);
        EXPECT_EQ(hex(got), hex(x.answer));
        if (got.size() < x.answer.size()) {
            ADD_FAILURE() << "the answer stopped short: the monitor is lost, the rest of the "
                             "table is not run";
            return;
        }
        switch (x.then.kind) {
            case Then::quiet: {
                auto quiet = std::chrono::milliseconds(x.then.value ? x.then.value : 30);
                EXPECT_EQ(hex(host.drain(quiet)), "") << "bytes after the answer";
                break;
            }
            case Then::host_rate:
                ASSERT_TRUE(host.set_rate(x.then.value));
                break;
            case Then::gives_up:
                if (!wait_until_it_gives_up(host, x.then.value)) {
                    ADD_FAILURE() << "the monitor never gave up waiting; the rest of the table "
                                     "is not run";
                    return;
                }
                EXPECT_EQ(hex(host.drain(30ms)), "") << "bytes after the probe's answer";
                break;
        }
    }
}

}  // namespace exchanges
