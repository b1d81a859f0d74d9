// The fuzz targets. Each takes one input of any bytes, runs it to its end within a bounded
// amount of work, and returns 0; a crash or a sanitizer report is the finding. libFuzzer
// reaches them through libfuzzer_entry.cpp, the corpus replay test calls them directly.
#pragma once

#include <cstddef>
#include <cstdint>

// Console lines through the command layer against the in-process simulated target, with
// line faults chosen by the first bytes of the input.
int fuzz_console(const uint8_t *data, size_t size);

// A byte stream from the host fed to the simulated monitor's frame parser.
int fuzz_frames(const uint8_t *data, size_t size);

// Arbitrary target answers fed to the host's receive side while it runs a set of commands.
int fuzz_answers(const uint8_t *data, size_t size);
