// The real gdb through rmon's GDB bridge against the floppy monitor on an emulated PC, through
// the pacing relay: the run control session that the simulated target and rmon-target carry
// (no set architecture, a breakpoint, a step, an interrupt, detach), on the firmware.
#include <gtest/gtest.h>

#include <memory>

#include "host_port.h"
#include "qemu_pc.h"
#include "qemu_required.h"
#include "tests/gdb/gdb_batch.h"

namespace {

using namespace std::chrono_literals;

TEST(FirmwareGdb, RunControlSession) {
    auto pc = std::make_unique<QemuPc>(RMON_FIRMWARE_IMAGE, QemuPc::Options{});
    START_QEMU_OR_END(pc);
    {
        HostPort probe;  // closed again before rmon opens the line
        ASSERT_TRUE(probe.open(pc->host_path()));
        ASSERT_TRUE(pc->wait_for_monitor(probe, 20s)) << "the monitor never answered SYNC";
    }
    {
        BridgeProgram bridge({"--line", pc->host_path(), "--extensions"});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        expect_run_control(run_control_session(local_port(bridge.port)));
        // The breakpoint's byte is back: the next client reads the INC CX.
        Finished again =
            run_gdb_native(local_port(bridge.port), {marker("x"), "x/1xb 0x20004", marker("end")});
        EXPECT_EQ(gdb_bytes(section(again.out, "x")), std::vector<int>{0x41}) << again.out;
    }
    pc->kill();
}

}  // namespace
