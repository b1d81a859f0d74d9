// The memory images rmon-target loads at start (--main, --card) and saves at exit
// (--save-main, --save-card).
#pragma once

#include <string>

#include "rmon_target/target_options.h"
#include "simulator/sim_target.h"

// Loads the images options name into target's memories and checks that the save paths can be
// written (without truncating them); false with a one-line message in error.
bool load_images(const TargetOptions &options, SimTarget &target, std::string &error);

// Writes the memories into the files options name, each replaced only by a complete image no
// more readable than it; false (each failure reported on stderr, the file as it was) when one
// could not be written.
bool save_images(const TargetOptions &options, SimTarget &target);
