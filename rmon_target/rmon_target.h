// The rmon-target program: the simulated monitor, or the replay of a recorded session, served
// on a pseudo-terminal or a serial device in real time.
#pragma once

#include "rmon_target/target_options.h"

// Runs the program with parsed options until SIGINT or SIGTERM; the result is the exit
// status (0 after a clean stop, 2 when a file or the line could not be opened, 1 when an
// image could not be saved). With a replay it runs until the host closes the line: 0 when
// the session matched the recording, 1 at the first difference (reported on stderr).
int run_rmon_target(const TargetOptions &options);
