// Whether an emulated PC that cannot start fails a test or skips it: it fails where QEMU was
// found when the suite was configured (./test.sh installs it), so that a bad option or a broken
// QEMU never passes as "skipped"; it skips on a machine without QEMU.
#pragma once

#include <gtest/gtest.h>

#ifndef RMON_QEMU_INSTALLED
#define RMON_QEMU_INSTALLED 0
#endif

// Starts pc, or ends the test (or its SetUp) with a failure or a skip.
#define START_QEMU_OR_END(pc)                                                        \
    do {                                                                             \
        if (!(pc)->start()) {                                                        \
            if (RMON_QEMU_INSTALLED) FAIL() << "QEMU cannot start: " << (pc)->why(); \
            GTEST_SKIP() << "QEMU cannot start: " << (pc)->why();                    \
        }                                                                            \
    } while (0)
