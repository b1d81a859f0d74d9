// Host byte streams fed to the simulated monitor's frame parser. The first byte, when it is
// odd, turns on injected naks; every answer is drained as it is produced. One target serves
// every input, set back to its start (only the pages an input wrote are copied back).
#include <string>

#include "fuzz/fuzz_targets.h"
#include "simulator/sim_target.h"

namespace {
constexpr uint64_t CALL_LIMIT = 1'000;  // instructions one CALL may run
// The most a monitor sends for one logged request: the ACK, a data block of at most 65,535
// bytes (RMEM's count is 16 bits) and its checksum, and the checksum after a WMEM's data.
constexpr uint64_t MOST_PER_REQUEST = 1 + 0xFFFF + 2 + 2;

uint64_t logged = 0;  // requests handled and frames rejected

// One target for the process, set back to its start before each input.
SimTarget &fresh_target() {
    static SimTarget *target = [] {
        SimTarget *t = new SimTarget;
        t->set_instruction_limit(CALL_LIMIT);
        t->set_output_sink([](char) {});
        t->set_log([](const std::string &) { logged++; });
        return t;
    }();
    target->restart();
    return *target;
}
}  // namespace

int fuzz_frames(const uint8_t *data, size_t size) {
    SimTarget &target = fresh_target();
    logged = 0;
    if (size > 0 && (data[0] & 1)) {
        LineFaults faults;
        faults.nak = 0.25;
        target.set_faults(faults, data[0]);
    }
    uint64_t answered = 0;
    for (size_t i = 0; i < size; i++) {
        target.receive(data[i]);
        if (size_t waiting = target.output_size()) {  // taken in one piece, as a host does
            target.consume_output(waiting);
            answered += waiting;
        }
    }
    // Every byte the monitor sent can be accounted for: at most a data block per frame, and
    // nothing for bytes that made no frame. A WMEM, WREG or WPACK whose data the input cut off has
    // had its ACK sent but is logged only once its data is complete.
    FUZZ_CHECK(answered <= (logged + 1) * MOST_PER_REQUEST);
    FUZZ_CHECK(logged <= size);
    return 0;
}
