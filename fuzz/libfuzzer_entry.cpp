// libFuzzer's entry point for one target, chosen at build time with
// -DRMON_FUZZ_TARGET=fuzz_console (or fuzz_frames, fuzz_answers, fuzz_trace).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return RMON_FUZZ_TARGET(data, size);
}
