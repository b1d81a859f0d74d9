// Host byte streams fed to the simulated monitor's frame parser. The first byte, when it is
// odd, turns on injected naks; every answer is drained as it is produced.
#include <string>

#include "fuzz/fuzz_targets.h"
#include "simulator/sim_target.h"

namespace {
constexpr uint64_t CALL_LIMIT = 20'000;  // instructions one CALL may run
// The most a monitor sends for one logged request: the ACK, a data block of at most 65,535
// bytes (RMEM's count is 16 bits) and its checksum, and the checksum after a WMEM's data.
constexpr uint64_t MOST_PER_REQUEST = 1 + 0xFFFF + 2 + 2;
}  // namespace

int fuzz_frames(const uint8_t *data, size_t size) {
    SimTarget target;
    target.set_instruction_limit(CALL_LIMIT);
    target.set_output_sink([](char) {});
    uint64_t logged = 0;  // requests handled and frames rejected
    target.set_log([&logged](const std::string &) { logged++; });
    if (size > 0 && (data[0] & 1)) {
        LineFaults faults;
        faults.nak = 0.25;
        target.set_faults(faults, data[0]);
    }
    uint64_t answered = 0;
    for (size_t i = 0; i < size; i++) {
        target.receive(data[i]);
        while (target.output_ready()) {
            (void)target.take_output();
            answered++;
        }
    }
    // Every byte the monitor sent can be accounted for: at most a data block per frame, and
    // nothing for bytes that made no frame.
    FUZZ_CHECK(answered <= logged * MOST_PER_REQUEST);
    FUZZ_CHECK(logged <= size);
    return 0;
}
