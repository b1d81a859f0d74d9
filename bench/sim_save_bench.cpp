// In-process figures of KM, the 512 KB save of main memory, as rmon --sim runs it: the
// console command against the simulated target behind the 8250 model, unpaced. Reports the
// bytes saved per second of wall time (the file goes to $TMPDIR, else /tmp) and, from one
// counted run, the line-status reads per data byte and per byte moved on the line (one
// status poll loop per byte when data is ready).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/commands.h"
#include "console/console.h"
#include "link/link.h"
#include "platform/ports.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"

namespace {

constexpr double SAVED_BYTES = 524288;

struct SimSession {
    SimTarget target;
    SimLine line{target, SimLineOptions{}};
    std::string file;

    SimSession() {
        const char *dir = getenv("TMPDIR");
        file = std::string(dir && *dir ? dir : "/tmp") + "/rmon-bench-km-" +
               std::to_string(getpid()) + ".img";
        platform_set_keyboard(nullptr);
        platform_uart().attach(&line);
        console_out = fopen("/dev/null", "w");
        link_start();
    }
    ~SimSession() {
        platform_uart().attach(nullptr);
        if (console_out) fclose(console_out);
        console_out = stdout;
        unlink(file.c_str());
    }

    // Runs "KM file" as the console loop would, with the cursor just after the K.
    void save() {
        std::string command = "M " + file;
        snprintf(line_buf, sizeof line_buf, "%s", command.c_str());
        cmd_save_memory(line_buf);
    }
};

void BM_SaveMainMemory(benchmark::State &state) {
    SimSession session;

    // One counted run: status reads, and data-register accesses (one per byte moved).
    uint64_t data_accesses = 0;
    platform_set_port_observer([&](uint16_t port, uint8_t, bool) {
        if (port == port_base + UART_DATA) data_accesses++;
    });
    uint64_t before = platform_uart().status_reads();
    session.save();
    uint64_t reads = platform_uart().status_reads() - before;
    platform_set_port_observer(nullptr);

    for (auto _ : state) session.save();

    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)SAVED_BYTES);
    state.counters["status_reads_per_data_byte"] = (double)reads / SAVED_BYTES;
    state.counters["status_reads_per_line_byte"] = (double)reads / (double)data_accesses;
    state.counters["line_bytes"] = (double)data_accesses;
}
// The rate is of wall time: what an operator waits for, not the processor time alone.
BENCHMARK(BM_SaveMainMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
