// The cost of waiting on a serial device: one uart_get on a silent pseudo-terminal (its
// wall time is the receive limit, its CPU time what a silent line costs), and the round trip
// of a SYNC frame answered at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "link/link.h"
#include "platform/ports.h"
#include "platform/serial_line.h"

namespace {

struct Rig {
    Rig() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        std::string error;
        if (!line.open(ptsname(master), error)) abort();
        platform_uart().attach(&line);
        link_start();
    }
    ~Rig() {
        platform_uart().attach(nullptr);
        close(master);
    }
    int master;
    SerialLine line;
};

void BM_SilentUartGet(benchmark::State &state) {
    Rig rig;
    for (auto _ : state) benchmark::DoNotOptimize(uart_get());
}
BENCHMARK(BM_SilentUartGet)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A peer thread answers every complete 6-byte SYNC frame with 0x33.
void BM_SyncRoundTrip(benchmark::State &state) {
    Rig rig;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        unsigned char buf[64];
        size_t have = 0;
        while (!stop) {
            pollfd p{rig.master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(rig.master, buf + have, sizeof buf - have);
            if (n <= 0) continue;
            have += n;
            while (have >= 6) {
                unsigned char ack = 0x33;
                (void)!write(rig.master, &ack, 1);
                std::copy(buf + 6, buf + have, buf);
                have -= 6;
            }
        }
    });
    for (auto _ : state) benchmark::DoNotOptimize(mon_sync());
    stop = true;
    peer.join();
}
BENCHMARK(BM_SyncRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
