// The exchange tables (exchange_table.cpp) against the floppy monitor on an emulated PC, and
// the same tables against rmon-target on a pty. Each test boots one PC (or starts one
// rmon-target) and runs its tables on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "exchange_table.h"
#include "host_port.h"
#include "process/target_program.h"
#include "qemu_pc.h"
#include "qemu_required.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;
using exchanges::Table;
using exchanges::Target;

class FirmwareExchanges : public ::testing::Test {
  protected:
    void boot(const std::string &memory = "8") {
        QemuPc::Options options;
        options.memory = memory;
        pc = std::make_unique<QemuPc>(RMON_FIRMWARE_IMAGE, options);
        START_QEMU_OR_END(pc);
        ASSERT_TRUE(host.open(pc->relay().host_path()));
        ASSERT_TRUE(pc->wait_for_monitor(host, 20s)) << "the monitor never answered SYNC";
    }
    void run(const Table &table) { exchanges::run(host, Target::firmware, table); }

    std::unique_ptr<QemuPc> pc;
    HostPort host;
};

#define BOOT(...)      \
    boot(__VA_ARGS__); \
    if (IsSkipped() || HasFatalFailure()) return

TEST_F(FirmwareExchanges, Framing) {
    BOOT();
    run(exchanges::framing());
}

// The slow rates take seconds on the paced line: they run beside the others.
TEST_F(FirmwareExchanges, Rates) {
    BOOT();
    run(exchanges::rates(0, 9));  // 115200 to 600
    EXPECT_EQ(pc->relay().guest_rate(), 9600);
}

TEST_F(FirmwareExchanges, RatesAt300And150) {
    BOOT();
    run(exchanges::rates(9, 11));
    EXPECT_EQ(pc->relay().guest_rate(), 9600);
}

TEST_F(FirmwareExchanges, RatesAt75) {
    BOOT();
    run(exchanges::rates(11, exchanges::RATE_ROWS));
    EXPECT_EQ(pc->relay().guest_rate(), 9600);
}

TEST_F(FirmwareExchanges, MainMemory) {
    BOOT();
    run(exchanges::main_memory());
}

TEST_F(FirmwareExchanges, CardMemory) {
    BOOT();
    run(exchanges::card_memory());
}

TEST_F(FirmwareExchanges, RegistersAndPorts) {
    BOOT();
    run(exchanges::registers_and_ports());
}

TEST_F(FirmwareExchanges, Extensions) {
    BOOT();
    run(exchanges::extensions());
}

TEST_F(FirmwareExchanges, Packing) {
    BOOT();
    run(exchanges::packing());
}

TEST_F(FirmwareExchanges, CallEnds) {
    BOOT();
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::call_ends(programs));
}

TEST_F(FirmwareExchanges, BiosRefusesABlockMove) {
    BOOT();
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::bios_refusals(programs));
}

// 1.5 MB of RAM: QEMU's BIOS keeps the top 128 KB and reports 384 KB of extended memory, three
// quarters of the card.
TEST_F(FirmwareExchanges, SmallExtendedMemory) {
    BOOT("1536K");
    run(exchanges::small_card());
}

// rmon-target on a pty, serving the same tables.
class SimulatedExchanges : public ::testing::Test {
  protected:
    void SetUp() override {
        target =
            std::make_unique<TargetProgram>(RMON_TARGET_EXE, std::vector<std::string>{}, 10000);
        ASSERT_FALSE(target->path.empty()) << "rmon-target printed no path";
        ASSERT_TRUE(host.open(target->path)) << target->path;
    }
    // Its standard output stays open till here: the text printed by calls.
    void TearDown() override { target.reset(); }
    void run(const Table &table) { exchanges::run(host, Target::simulated, table); }

    std::unique_ptr<TargetProgram> target;
    HostPort host;
};

TEST_F(SimulatedExchanges, Framing) {
    run(exchanges::framing());
}

TEST_F(SimulatedExchanges, Rates) {
    run(exchanges::rates());
}

TEST_F(SimulatedExchanges, MainMemory) {
    run(exchanges::main_memory());
}

TEST_F(SimulatedExchanges, CardMemory) {
    run(exchanges::card_memory());
}

TEST_F(SimulatedExchanges, RegistersAndPorts) {
    run(exchanges::registers_and_ports());
}

TEST_F(SimulatedExchanges, Extensions) {
    run(exchanges::extensions());
}

TEST_F(SimulatedExchanges, Packing) {
    run(exchanges::packing());
}

TEST_F(SimulatedExchanges, CallEnds) {
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::call_ends(programs));
}

}  // namespace
