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
#include <random>

#include "exchange_table.h"
#include "guard_tables.h"
#include "host_port.h"
#include "process/target_program.h"
#include "qemu_pc.h"
#include "qemu_required.h"
#include "tests/support/files.h"
#include "wire/packing.h"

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
    run(exchanges::packing_past_the_end());
}

TEST_F(FirmwareExchanges, CallEnds) {
    BOOT();
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::call_ends(programs));
}

TEST_F(FirmwareExchanges, RunControl) {
    BOOT();
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::run_control(programs));
}

TEST_F(FirmwareExchanges, BiosRefusesABlockMove) {
    BOOT();
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::bios_refusals(programs));
}

// Code that leaves the trap flag set, COM1 at another rate, a BOUND that fails: the monitor
// serves on as before.
class FirmwareGuards : public FirmwareExchanges {
  protected:
    void SetUp() override {
        guards = read_bytes(RMON_GUARDS_BIN);
        ASSERT_FALSE(guards.empty());
    }
    Bytes guards;
};

TEST_F(FirmwareGuards, TrapFlagLeftSet) {
    BOOT();
    run(exchanges::trap_flag_left_set(guards));
}

TEST_F(FirmwareGuards, Com1Reprogrammed) {
    BOOT();
    run(exchanges::com1_reprogrammed(guards));
}

TEST_F(FirmwareGuards, BoundFault) {
    BOOT();
    run(exchanges::bound_fault(guards));
}

// The relay holds the ACK in the emulated UART for a few character times after the frame: a
// monitor that wrote the UART's registers before the ACK had left would spoil it.
TEST_F(FirmwareExchanges, UartWritesWaitForTheAnswer) {
    BOOT();
    run(exchanges::uart_writes_after_the_answer());
}

TEST_F(FirmwareExchanges, PatienceCountsThePitsTime) {
    BOOT();
    run(exchanges::patience_on_the_pit());
}

TEST_F(FirmwareExchanges, BounceBufferFollowsBaseMemory) {
    BOOT();
    run(exchanges::bounce_buffer());
}

// 1.5 MB of RAM: QEMU's BIOS keeps the top 128 KB and reports 384 KB of extended memory, three
// quarters of the card.
TEST_F(FirmwareExchanges, SmallExtendedMemory) {
    BOOT("1536K");
    run(exchanges::small_card());
}

// A packed block across the top of main memory: F000:FFF0 holds the last 16 bytes of the BIOS
// ROM and then, wrapping at 1 MB, the first 16 of the interrupt vectors. RPACK gives them as RMEM
// does; WPACK of the same bytes (the ROM ignores the write, the vectors stay as they are) is
// answered with the right checksum, the CRC taken across the wrap.
TEST_F(FirmwareExchanges, PackedBlockAcrossTheTopOfMemory) {
    BOOT();
    ASSERT_TRUE(host.send(rmem(exchanges::MAIN, 0xF000, 0xFFF0, 32)));
    Bytes got = host.receive(35, 3s);
    ASSERT_EQ(got.size(), 35u);
    Bytes plain(got.begin() + 1, got.end() - 2);
    ASSERT_TRUE(host.send(exchanges::rpack(exchanges::MAIN, 0xF000, 0xFFF0, 32)));
    Bytes block = exchanges::packed(plain);
    EXPECT_EQ(hex(host.receive(block.size() + 3, 3s)), hex(exchanges::with_sum(block)));
    ASSERT_TRUE(
        host.send(exchanges::pack_frame(WPACK, exchanges::MAIN, 0xF000, 0xFFF0, 32) + block));
    EXPECT_EQ(hex(host.receive(3, 3s)), hex(exchanges::sum_of(block)));
    ASSERT_TRUE(host.send(frame({SYNC})));
    EXPECT_EQ(hex(host.receive(1, 3s)), hex({ACK}));
}

// ---- WPACK blocks spoilt at random.

// What the monitor does with the bytes sent after a WPACK frame's ACK, from wire/packing.h: it
// drops the block at a header that cannot belong to the count, waits (and then drops it) when
// fewer bytes came than the header names, or takes header, body and CRC and answers the
// checksum of those bytes when they decode to the count's bytes with that CRC, else its
// complement. The bytes after the ones it took go to its hunt for 55 AA.
struct Fate {
    enum Kind { answers, drops, waits } kind;
    size_t taken = 0;
    Bytes answer;  // after the ACK
    bool whole = false;
};

Fate fate_of(const Bytes &sent, uint16_t count) {
    if (sent.size() < PACK_HEADER_BYTES) return {Fate::waits, 0, {}};
    uint16_t length = pack_body_length(sent.data());
    if (!pack_header_fits(sent[0], length, count)) return {Fate::drops, PACK_HEADER_BYTES, {}};
    size_t taken = PACK_OVERHEAD + length;
    if (sent.size() < taken) return {Fate::waits, 0, {}};
    Bytes block(sent.begin(), sent.begin() + static_cast<long>(taken));
    Bytes plain(count);
    bool whole =
        unpack_body(block[0], block.data() + PACK_HEADER_BYTES, length, plain.data(), count) &&
        exchanges::crc_of(plain) == pack_crc(block.data(), length);
    Bytes answer = whole ? exchanges::sum_of(block) : exchanges::refused_sum(block);
    return {Fate::answers, taken, Bytes(answer.begin() + 1, answer.end()), whole};
}

// True when bytes hold 55 AA: the monitor may take a frame out of them and answer it.
bool holds_lead_in(const Bytes &bytes, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0x55 && bytes[i + 1] == 0xAA) return true;
    return false;
}

// Sends SYNC until it is answered 33 with nothing after it; the tries it took, 0 when it never
// was. A try that goes unanswered waits longer than the monitor's patience, so that the next
// SYNC finds it hunting.
int resync(HostPort &host) {
    for (int tries = 1; tries <= 5; ++tries) {
        host.drain(30ms);
        if (!host.send(frame({SYNC}))) return 0;
        if (host.receive(1, 2500ms) == Bytes{ACK} && host.drain(30ms).empty()) return tries;
    }
    return 0;
}

// Plain bytes of runs and literals, as memory images have them.
Bytes plain_bytes(std::mt19937 &rng, uint16_t count) {
    Bytes plain;
    while (plain.size() < count) {
        if (rng() % 2)
            plain.insert(plain.end(), 4 + rng() % 200, static_cast<uint8_t>(rng()));
        else
            for (uint32_t n = 1 + rng() % 60; n; --n) plain.push_back(static_cast<uint8_t>(rng()));
    }
    plain.resize(count);
    return plain;
}

// The block spoilt in the case's way: a byte changed in the header, the body or the CRC, a few
// bytes changed anywhere, cut short (at least 16 bytes missing, so that no SYNC completes it),
// or left whole.
enum class Spoil { header, body, crc, anywhere, cut, none };

Bytes spoilt(std::mt19937 &rng, Bytes block, Spoil how) {
    uint16_t length = pack_body_length(block.data());
    auto flip = [&](size_t at) { block[at] ^= static_cast<uint8_t>(1 + rng() % 255); };
    switch (how) {
        case Spoil::header:
            flip(rng() % PACK_HEADER_BYTES);
            break;
        case Spoil::body:
            flip(PACK_HEADER_BYTES + rng() % length);
            break;
        case Spoil::crc:
            flip(PACK_HEADER_BYTES + length + rng() % PACK_CRC_BYTES);
            break;
        case Spoil::anywhere:
            for (uint32_t n = 2 + rng() % 2; n; --n) flip(rng() % block.size());
            break;
        case Spoil::cut:
            block.resize(block.size() > 16 ? rng() % (block.size() - 15) : 0);
            break;
        case Spoil::none:
            break;
    }
    return block;
}

TEST_F(FirmwareExchanges, SpoiltPackedBlocks) {
    BOOT();
    using exchanges::CARD;
    using exchanges::MAIN;
    constexpr uint16_t kSeg = 0x1400;        // main memory: the region at 1400:0000
    constexpr uint32_t kCardBase = 0x40000;  // card memory: the region at card 40000
    const Bytes sentinel = text("#-#-");
    const Spoil ways[] = {Spoil::body,   Spoil::crc,  Spoil::header, Spoil::anywhere,
                          Spoil::header, Spoil::body, Spoil::crc,    Spoil::none};
    ASSERT_TRUE(host.send(exchanges::baud(LINE_8N1, 1, 0x00)));  // 115200: the line is paced
    ASSERT_EQ(hex(host.receive(1, 3s)), hex({ACK}));
    ASSERT_TRUE(host.set_rate(115200));
    std::mt19937 rng(20270104);
    for (int n = 0; n < 40; ++n) {
        Spoil how = n % 13 == 6 ? Spoil::cut : ways[n % 8];
        uint8_t space = n % 3 == 2 ? CARD : MAIN;
        uint16_t count = static_cast<uint16_t>(16 + rng() % 400);
        uint16_t at = static_cast<uint16_t>(sentinel.size() + rng() % 2);  // even or odd start
        Bytes plain = plain_bytes(rng, count);
        Bytes sent = spoilt(rng, exchanges::packed(plain), how);
        Fate fate = fate_of(sent, count);
        SCOPED_TRACE("block " + std::to_string(n) + ": " + std::to_string(count) + " bytes, " +
                     hex(Bytes(sent.begin(), sent.begin() + std::min<long>(3, sent.size()))));
        // The region: sentinel, filler up to the block's end, sentinel.
        Bytes region = sentinel + Bytes(at - sentinel.size() + count, 0xEE) + sentinel;
        Bytes lay = space == CARD ? exchanges::card_wmem(kCardBase, region)
                                  : wmem(MAIN, kSeg, 0x0000, region);
        Bytes read = space == CARD
                         ? exchanges::card_rmem(kCardBase, static_cast<uint16_t>(region.size()))
                         : rmem(MAIN, kSeg, 0x0000, static_cast<uint16_t>(region.size()));
        ASSERT_TRUE(host.send(lay));
        ASSERT_EQ(hex(host.receive(3, 3s)), hex(exchanges::sum_of(region)));

        // The block's fields: card addresses as the host builds them.
        uint16_t seg = space == CARD ? static_cast<uint16_t>(4 * ((kCardBase + at) >> 16)) : kSeg;
        uint16_t off = space == CARD ? static_cast<uint16_t>(kCardBase + at) : at;
        ASSERT_TRUE(host.send(exchanges::pack_frame(WPACK, space, seg, off, count) + sent));
        ASSERT_EQ(hex(host.receive(1, 3s)), hex({ACK}));
        bool stray = holds_lead_in(sent, fate.taken);
        switch (fate.kind) {
            case Fate::answers:
                EXPECT_EQ(hex(host.receive(2, 3s)), hex(fate.answer));
                break;
            case Fate::drops:
                break;
            case Fate::waits:
                EXPECT_EQ(hex(host.drain(1700ms)), "") << "an answer to a block cut short";
                break;
        }
        if (!stray) {
            EXPECT_EQ(hex(host.drain(30ms)), "") << "bytes after the answer";
        }
        int tries = resync(host);
        ASSERT_NE(tries, 0) << "the monitor no longer answers SYNC";
        if (!stray && fate.kind != Fate::waits) {
            EXPECT_EQ(tries, 1);
        }

        // Nothing outside the block is written; a card block that failed writes nothing (a main
        // memory one may have been written in part).
        Bytes expected = region;
        ASSERT_TRUE(host.send(read));
        Bytes got = host.receive(region.size() + 3, 3s);
        ASSERT_EQ(got.size(), region.size() + 3);
        const Bytes &written = fate.whole ? plain : Bytes(got.begin() + 1 + at, got.end() - 2);
        if (fate.whole || space == MAIN)
            std::copy(written.begin(), written.begin() + count, expected.begin() + at);
        EXPECT_EQ(hex(got), hex(exchanges::with_sum(expected)));
        if (how == Spoil::none) {
            ASSERT_TRUE(host.send(exchanges::rpack(space, seg, off, count)));
            Bytes back = exchanges::with_sum(exchanges::packed(plain));
            EXPECT_EQ(hex(host.receive(back.size(), 3s)), hex(back));
        }
    }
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

TEST_F(SimulatedExchanges, RunControl) {
    const Bytes programs = read_bytes(RMON_CALLS_BIN);
    ASSERT_FALSE(programs.empty());
    run(exchanges::run_control(programs));
}

}  // namespace
