// The fuzz targets. Each takes one input of any bytes, runs it to its end within a bounded
// amount of work, and returns 0; a crash, a sanitizer report or a broken invariant
// (FUZZ_CHECK) is the finding. libFuzzer reaches them through libfuzzer_entry.cpp, the
// corpus replay test calls them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Where a broken invariant is reported. Unset (libFuzzer), the report goes to standard error
// and the process aborts, which libFuzzer records as a finding; the corpus replay sets its
// own, which fails the test and lets the input run to its end.
using FuzzFailureHandler = void (*)(const char *condition, const char *file, int line);
inline FuzzFailureHandler fuzz_failure_handler = nullptr;

inline void fuzz_check_failed(const char *condition, const char *file, int line) {
    if (fuzz_failure_handler) return fuzz_failure_handler(condition, file, line);
    fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    abort();
}

// Checks an invariant in every build, the Release build of the corpus replay included.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : fuzz_check_failed(#condition, __FILE__, __LINE__))

// Console lines through the command layer against the in-process simulated target, with
// line faults chosen by the first bytes of the input.
int fuzz_console(const uint8_t *data, size_t size);

// A byte stream from the host fed to the simulated monitor's frame parser.
int fuzz_frames(const uint8_t *data, size_t size);

// Arbitrary target answers fed to the host's receive side while it runs a set of commands.
int fuzz_answers(const uint8_t *data, size_t size);

// Any text read as a line trace by the replay, and a loaded one played against its own host
// bytes and against the input's.
int fuzz_trace(const uint8_t *data, size_t size);
