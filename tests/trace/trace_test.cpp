// The line trace of sessions against the simulated target and against a scripted peer: every
// frame, answer, data phase, resend, recovery, time-out, give-up and rate change, in order.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/ports.h"
#include "protocol/protocol.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/harness.h"
#include "tests/support/sim_fixture.h"
#include "trace/trace_format.h"

namespace {

// The trace's event lines without their time stamps. Each reads back as the replay reads it.
std::vector<std::string> events_of(const std::string &text) {
    std::vector<std::string> events;
    std::istringstream in(text);
    std::string line, error;
    static const std::regex stamp("^ *[0-9]+ ");
    while (std::getline(in, line)) {
        trace::Event e;
        EXPECT_TRUE(trace::parse_event(line, e, error)) << line << ": " << error;
        if (line.empty() || line[0] == '#') continue;
        events.push_back(std::regex_replace(line, stamp, ""));
    }
    return events;
}

// A recorder writing into memory.
struct Recorder {
    char *text = nullptr;
    size_t size = 0;
    std::unique_ptr<LinkTrace> trace;
    Recorder() : trace(std::make_unique<LinkTrace>(open_memstream(&text, &size))) {}
    ~Recorder() { free(text); }
    std::vector<std::string> events() {
        std::string error;
        trace->detach();
        EXPECT_TRUE(trace->finish(error)) << error;
        return events_of(std::string(text, size));
    }
};

// Between the UART and the simulated line: the target refuses one frame (its nak fault on for
// just that frame), and one byte toward the host is flipped after a given request.
class FaultLine : public Line {
  public:
    static constexpr size_t NEVER = ~size_t{0};
    Line *inner = nullptr;
    SimTarget *target = nullptr;
    const std::vector<std::string> *log = nullptr;
    size_t nak_request = NEVER;   // the target refuses the frame that would be this log line
    size_t flip_request = NEVER;  // after this log line, the byte number flip_byte is flipped
    size_t flip_byte = 0;

    void tick(bool rx_full) override { inner->tick(rx_full); }
    bool can_send() override { return inner->can_send(); }
    void set_format(uint16_t d, uint8_t lcr) override { inner->set_format(d, lcr); }
    void send(uint8_t byte) override {
        if (!naking_ && log->size() == nak_request) {
            LineFaults always;
            always.nak = 1;
            target->set_faults(always, 1);
            naking_ = true;
        } else if (naking_ && log->size() > nak_request) {
            target->set_faults(LineFaults{}, 1);
        }
        inner->send(byte);
    }
    bool receive(uint8_t &byte, uint8_t &errors) override {
        if (!inner->receive(byte, errors)) return false;
        if (log->size() == flip_request + 1 && counted_++ == flip_byte) byte ^= 0x01;
        return true;
    }

  private:
    bool naking_ = false;
    size_t counted_ = 0;
};

// The wire text of a data line: the bytes of main memory from a linear address on.
std::string memory_hex(const uint8_t *memory, uint32_t linear, size_t count, int flip = -1) {
    std::vector<uint8_t> bytes(memory + linear, memory + linear + count);
    if (flip >= 0) bytes[flip] ^= 0x01;
    return protocol::hex_text(bytes.data(), bytes.size());
}

class TracedSimSession : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        faults.inner = line.get();
        faults.target = target.get();
        faults.log = &requests;
        recorder.trace->attach(&faults, &keyboard);
    }
    void TearDown() override {
        recorder.trace->detach();
        SimFixture::TearDown();
    }
    FaultLine faults;
    Recorder recorder;
};

const std::string SYNC = "FRAME    SYNC | 55 AA 03 01 FE FF";
const std::string ACK = "ANSWER   ACK | 33";

TEST_F(TracedSimSession, NamesEveryFrameTheResendAndTheRecoveryInOrder) {
    // Requests as the target logs them: 0 S; 1-2 D; 3-4 E; 5-10 R AX 1234; 11-12 B;
    // 13 KM's SYNC, 14 the first block refused, 15 it again, 16 the second block with a
    // flipped data byte, 17 the recovery SYNC, 18 the block again, 19 the third block, 20 the
    // fourth, in whose data phase a key is waiting: KM gives up.
    faults.nak_request = 14;
    faults.flip_request = 16;
    faults.flip_byte = 1 + 5;  // the ACK, then data byte 5
    key_after_requests(21);
    TempDir dir("rmon-trace");  // the image and the .partial file the given-up KM leaves
    run_console("S\nD 1000:0100 20\nE 1000:0200 hi\nR AX 1234\nB 115200\nKM " + (dir / "km.img") +
                "\n");

    const uint8_t *m = main_memory();
    std::vector<std::string> expected = {
        "RATE     divisor=000C baud=9600",
        SYNC,
        ACK,
        SYNC,
        ACK,
        "FRAME    RMEM space=FF seg=1000 off=0100 count=0020 | 55 AA 0A 07 FF 00 01 00 10 20 00 C8 "
        "FE",
        ACK,
        "DATA     from-target count=0020 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 "
        "12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
        "CHECKSUM expected=FE0F received=FE0F ok | 0F FE",
        SYNC,
        ACK,
        "FRAME    WMEM space=FF seg=1000 off=0200 count=0002 | 55 AA 0A 06 FF 00 02 00 10 02 00 E6 "
        "FE",
        ACK,
        "DATA     to-target count=0002 | 68 69",
        "CHECKSUM expected=FF2E received=FF2E ok | 2E FF",
        SYNC,
        ACK,
        "FRAME    RREG | 55 AA 03 0A F5 FF",
        ACK,
        "DATA     from-target count=001C | 00 00 00 00 00 00 00 00 00 1F 00 00 00 1F 00 00 00 1F "
        "00 01 00 1F FE FF 00 00 02 02",
        "CHECKSUM expected=FD81 received=FD81 ok | 81 FD",
        SYNC,
        ACK,
        "FRAME    WREG | 55 AA 03 0B F4 FF",
        ACK,
        "DATA     to-target count=001C | 34 12 00 00 00 00 00 00 00 1F 00 00 00 1F 00 00 00 1F "
        "00 01 00 1F FE FF 00 00 02 02",
        "CHECKSUM expected=FD3B received=FD3B ok | 3B FD",
        SYNC,
        ACK,
        "FRAME    RREG | 55 AA 03 0A F5 FF",
        ACK,
        "DATA     from-target count=001C | 34 12 00 00 00 00 00 00 00 1F 00 00 00 1F 00 00 00 1F "
        "00 01 00 1F FE FF 00 00 02 02",
        "CHECKSUM expected=FD3B received=FD3B ok | 3B FD",
        SYNC,
        ACK,
        "FRAME    BAUD format=03 divisor=0001 tail=00 | 55 AA 07 08 03 01 00 00 F3 FF",
        ACK,
        "RATE     divisor=0001 baud=115200",
        SYNC,
        ACK,
        "FRAME    RMEM space=FF seg=0000 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 00 00 10 E9 "
        "FE",
        "ANSWER   resend | 00",
        "RESEND   RMEM space=FF seg=0000 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 00 00 10 E9 "
        "FE",
        ACK,
        "DATA     from-target count=1000 | " + memory_hex(m, 0x0000, 0x1000),
        "CHECKSUM expected=326C received=326C ok | 6C 32",
        "FRAME    RMEM space=FF seg=0100 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 01 00 10 E8 "
        "FE",
        ACK,
        "DATA     from-target count=1000 | " + memory_hex(m, 0x1000, 0x1000, 5),
        "CHECKSUM expected=0800 received=07FF bad | FF 07",
        "RECOVERY SYNC | 55 AA 03 01 FE FF",
        ACK,
        "FRAME    RMEM space=FF seg=0100 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 01 00 10 E8 "
        "FE",
        ACK,
        "DATA     from-target count=1000 | " + memory_hex(m, 0x1000, 0x1000),
        "CHECKSUM expected=07FF received=07FF ok | FF 07",
        "FRAME    RMEM space=FF seg=0200 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 02 00 10 E7 "
        "FE",
        ACK,
        "DATA     from-target count=1000 | " + memory_hex(m, 0x2000, 0x1000),
        "CHECKSUM expected=07FF received=07FF ok | FF 07",
        "FRAME    RMEM space=FF seg=0300 off=0000 count=1000 | 55 AA 0A 07 FF 00 00 00 03 00 10 E6 "
        "FE",
        ACK,
        "GIVEUP   key waiting",
    };
    EXPECT_EQ(recorder.events(), expected);
    const LinkFigures &f = recorder.trace->figures();
    EXPECT_EQ(f.requests,
              (std::map<std::string, uint64_t>{
                  {"BAUD", 1}, {"RMEM", 6}, {"RREG", 2}, {"SYNC", 9}, {"WMEM", 1}, {"WREG", 1}}));
    EXPECT_EQ(f.resends, 1u);
    EXPECT_EQ(f.checksum_failures, 1u);
    EXPECT_EQ(f.timeouts, 0u);
    EXPECT_EQ(f.giveups, 1u);
    EXPECT_EQ(f.longest_request, "RMEM");
    EXPECT_EQ(f.longest_bytes, 0x1000u);
    EXPECT_EQ(f.longest_divisor, 1);
}

class TracedPeerSession : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        recorder.trace->attach(&peer, &keyboard);
    }
    void TearDown() override {
        recorder.trace->detach();
        HostFixture::TearDown();
    }
    Recorder recorder;
};

TEST_F(TracedPeerSession, TimeOutsAndBadRepliesComeInTheOrderTheHostMetThem) {
    peer.answer({
        "",                           // S: nothing comes back
        "33",                         // S again
        "33",                         // the line checked after the unanswered frame
        "33",                         // D's link check
        "33 01 02",                   // RMEM: the data stop half way
        "33",                         // recovery
        "33 01 02 03 04 ~400000 F5",  // RMEM: the checksum's low byte comes too late
        "33",                         // recovery
        "33 01 02 03 04 F5 FF",       // RMEM at last
        "33",                         // IB's link check
        "33 41/04",                   // INB: the reply has a parity error
        "33 41",                      // INB again
    });
    EXPECT_EQ(run_console("S\nD 1000:0 4\nIB 80\n"), "-ok\n-01 02 03 04  ....\n-41\n-");
    const std::string rmem =
        "RMEM space=FF seg=1000 off=0000 count=0004 | 55 AA 0A 07 FF 00 00 00 10 04 00 E5 FE";
    std::vector<std::string> expected = {
        "RATE     divisor=000C baud=9600",
        SYNC,
        "TIMEOUT  answer to SYNC",
        "RESEND   SYNC | 55 AA 03 01 FE FF",
        ACK,
        SYNC,  // the line checked before the next request
        ACK,
        SYNC,
        ACK,
        "FRAME    " + rmem,
        ACK,
        "DATA     from-target count=0004 got=0002 | 01 02",
        "TIMEOUT  data byte 0002 of 0004",
        "RECOVERY SYNC | 55 AA 03 01 FE FF",
        ACK,
        "FRAME    " + rmem,
        ACK,
        "DATA     from-target count=0004 | 01 02 03 04",
        "TIMEOUT  checksum low byte",
        "CHECKSUM expected=FFF5 received=F500 bad | F5",
        "RECOVERY SYNC | 55 AA 03 01 FE FF",
        ACK,
        "FRAME    " + rmem,
        ACK,
        "DATA     from-target count=0004 | 01 02 03 04",
        "CHECKSUM expected=FFF5 received=FFF5 ok | F5 FF",
        SYNC,
        ACK,
        "FRAME    INB port=0080 | 55 AA 05 02 80 00 7D FF",
        ACK,
        "REPLY    INB bad errors=parity | 41",
        "RESEND   INB port=0080 | 55 AA 05 02 80 00 7D FF",
        ACK,
        "REPLY    INB value=41 | 41",
    };
    EXPECT_EQ(recorder.events(), expected);
    EXPECT_EQ(recorder.trace->figures().timeouts, 3u);
    EXPECT_EQ(recorder.trace->figures().resends, 2u);
}

// The host never sends a frame with a wrong checksum; one put together by hand is marked.
TEST_F(TracedPeerSession, AFrameWithAWrongChecksumIsMarked) {
    link_start();
    for (uint8_t byte : {0x55, 0xAA, 0x03, 0x01, 0x00, 0x00}) ASSERT_EQ(uart_put(byte), 0);
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"RATE     divisor=000C baud=9600",
                                        "FRAME    SYNC bad-checksum | 55 AA 03 01 00 00"}));
}

// The packed blocks of RPACK and WPACK: each block split off by the size its header gives,
// named with its kind, body length and CRC-32, and decoded (ok: its body makes the count's bytes
// and they have its CRC-32); one cut off after its header is written with what came.
TEST_F(TracedPeerSession, PackedBlocksAreSplitByTheirHeaderAndDecoded) {
    const std::string block = "01 03 00 80 0F 77 F4 33 06 C7",
                      spoilt = "01 03 00 80 0F 66 F4 33 06 C7";
    peer.answer(
        {"33 " + block + " 01 FD", "33", "01 FD", "33 " + spoilt + " 12 FD", "33 01 03 00 80 0F"});
    link_start();
    const std::vector<uint8_t> rpack =
                                   frame_bytes({0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}),
                               wpack =
                                   frame_bytes({0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00});
    auto send = [](const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes) ASSERT_EQ(uart_put(b), 0);
    };
    auto take = [](size_t n) {
        std::vector<uint8_t> got;
        for (size_t i = 0; i < n; i++) got.push_back(static_cast<uint8_t>(uart_get()));
        return hex_text(got);
    };
    send(rpack);
    EXPECT_EQ(take(13), "33 " + block + " 01 FD");
    send(wpack);
    EXPECT_EQ(take(1), "33");
    send(hex_bytes(block));
    EXPECT_EQ(take(2), "01 FD");
    send(rpack);
    EXPECT_EQ(take(13), "33 " + spoilt + " 12 FD");
    send(rpack);
    EXPECT_EQ(take(6), "33 01 03 00 80 0F");
    EXPECT_TRUE(link_bad(uart_get()));
    const std::string rpack_frame =
                          "RPACK space=FF seg=1000 off=0100 count=0010 | " + hex_text(rpack),
                      fields = "count=0010 block=000A kind=runs length=0003 crc=C70633F4";
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{
                  "RATE     divisor=000C baud=9600",
                  "FRAME    " + rpack_frame,
                  ACK,
                  "DATA     from-target " + fields + " ok | " + block,
                  "CHECKSUM expected=FD01 received=FD01 ok | 01 FD",
                  "FRAME    WPACK space=FF seg=1000 off=0100 count=0010 | " + hex_text(wpack),
                  ACK,
                  "DATA     to-target " + fields + " ok | " + block,
                  "CHECKSUM expected=FD01 received=FD01 ok | 01 FD",
                  "FRAME    " + rpack_frame,
                  ACK,
                  "DATA     from-target " + fields + " bad | " + spoilt,
                  "CHECKSUM expected=FD12 received=FD12 ok | 12 FD",
                  "FRAME    " + rpack_frame,
                  ACK,
                  "DATA     from-target count=0010 got=0005 | 01 03 00 80 0F",
                  "TIMEOUT  data byte 0005 of 000A",
              }));
}

// RUN's stop block comes once its program stopped, after a wait of any length (no time-out),
// or at once after a break-in, which is no frame; STEP's comes at once. Each is decoded.
TEST_F(TracedPeerSession, RunAndStepStopBlocksAndABreakIn) {
    peer.answer({"33 ~400000 01 03 FB FF", "33", "06 00 F9 FF", "33 02 01 FC FF"});
    link_start();
    auto send = [](const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes) ASSERT_EQ(uart_put(b), 0);
    };
    auto take = [](size_t n) {  // as long as it takes
        std::vector<uint8_t> got;
        for (int waits = 0; got.size() < n && waits < 10; waits++) {
            int byte = uart_get();
            if (!link_bad(byte)) got.push_back(static_cast<uint8_t>(byte));
        }
        return hex_text(got);
    };
    const std::vector<uint8_t> run = frame_bytes({RUN}), step = frame_bytes({STEP});
    send(run);
    EXPECT_EQ(take(5), "33 01 03 FB FF");
    send(run);
    EXPECT_EQ(take(1), "33");
    send({BREAK_IN});
    EXPECT_EQ(take(4), "06 00 F9 FF");
    send(step);
    EXPECT_EQ(take(5), "33 02 01 FC FF");
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{
                                     "RATE     divisor=000C baud=9600",
                                     "FRAME    RUN | " + hex_text(run),
                                     ACK,
                                     "STOP     RUN reason=01 breakpoint detail=03 | 01 03",
                                     "CHECKSUM expected=FFFB received=FFFB ok | FB FF",
                                     "FRAME    RUN | " + hex_text(run),
                                     ACK,
                                     "BREAK-IN RUN | 03",
                                     "STOP     RUN reason=06 break-in detail=00 | 06 00",
                                     "CHECKSUM expected=FFF9 received=FFF9 ok | F9 FF",
                                     "FRAME    STEP | " + hex_text(step),
                                     ACK,
                                     "STOP     STEP reason=02 step detail=01 | 02 01",
                                     "CHECKSUM expected=FFFC received=FFFC ok | FC FF",
                                 }));
    EXPECT_EQ(recorder.trace->figures().timeouts, 0u);
}

// A transmitter that stays busy for the first ticks of the session.
class SlowStart : public Line {
  public:
    explicit SlowStart(Line *inner, uint64_t busy) : inner_(inner), busy_(busy) {}
    void tick(bool rx_full) override {
        ++ticks_;
        inner_->tick(rx_full);
    }
    bool can_send() override { return ticks_ >= busy_ && inner_->can_send(); }
    bool receive(uint8_t &byte, uint8_t &errors) override { return inner_->receive(byte, errors); }
    void send(uint8_t byte) override { inner_->send(byte); }

  private:
    Line *inner_;
    uint64_t busy_, ticks_ = 0;
};

TEST_F(TracedPeerSession, ABusyTransmitterIsATimeOutToo) {
    recorder.trace->detach();
    SlowStart slow(&peer, 70000);
    recorder.trace->attach(&slow, &keyboard);
    peer.answer({"33"});
    EXPECT_EQ(run_console("S\n"), "-ok\n-");
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"RATE     divisor=000C baud=9600",
                                        "TIMEOUT  transmitter busy", SYNC, ACK}));
}

// A recorder attached over observers and a keyboard already in place passes on what they
// watch, and detaching puts them back.
TEST(LinkTraceHookUp, DetachPutsBackWhatAttachFound) {
    struct Quiet : Keyboard {
        bool waiting() override { return false; }
    } keyboard;
    std::vector<std::string> seen;
    platform_set_port_observer([&](uint16_t port, uint8_t value, bool write) {
        seen.push_back((write ? "out " : "in ") + std::to_string(port) + " " +
                       std::to_string(value));
    });
    platform_set_mask_observer([&](bool masked) { seen.push_back(masked ? "mask" : "unmask"); });
    platform_set_keyboard(&keyboard);
    platform_uart().reset();
    ScriptedPeer peer;
    {
        LinkTrace trace(nullptr);
        trace.attach(&peer, &keyboard);
        EXPECT_NE(platform_keyboard(), &keyboard);
        port_out(0x3FF, 0x5A);
        mask_interrupts();
        unmask_interrupts();
        trace.detach();
    }
    EXPECT_EQ(platform_keyboard(), &keyboard);
    port_out(0x3FF, 0xA5);
    EXPECT_EQ(port_in(0x3FF), 0xA5);
    mask_interrupts();
    unmask_interrupts();
    EXPECT_EQ(seen, (std::vector<std::string>{"out 1023 90", "mask", "unmask", "out 1023 165",
                                              "in 1023 165", "mask", "unmask"}));
    platform_set_port_observer(nullptr);
    platform_set_mask_observer(nullptr);
    platform_set_keyboard(nullptr);
    platform_uart().attach(nullptr);
}

}  // namespace
