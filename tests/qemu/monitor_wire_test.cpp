// The floppy monitor on an emulated PC, request by request: frames in, exact bytes out,
// through the pacing relay. Each test boots one PC and runs a table of exchanges on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_port.h"
#include "qemu_pc.h"
#include "qemu_required.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;

struct Exchange {
    const char *what;
    Bytes send;    // frame, and for WMEM/WREG the data block
    Bytes expect;  // everything the monitor answers
};

// The register block the monitor starts with.
const Bytes kStartRegs =
    words({0, 0, 0, 0, 0x2000, 0, 0x2000, 0, 0x2080, 0, 0x3000, 0xFFFE, 0, 0x0202});

const uint8_t ACK = 0x33;

// A request's reply: ACK, the data, and the data's checksum.
Bytes with_sum(const Bytes &data) {
    return Bytes{ACK} + data + block_sum(data);
}

class MonitorWire : public ::testing::Test {
  protected:
    void boot(const char *image, QemuPc::Options options = {}) {
        pc = std::make_unique<QemuPc>(image, options);
        START_QEMU_OR_END(pc);
        ASSERT_TRUE(host.open(pc->host_path()));
        ASSERT_TRUE(pc->wait_for_monitor(host, 20s)) << "the monitor never answered SYNC";
        if (!options.paced) return;
        booted_to_guest = pc->relay().corrupted_to_guest();
        booted_to_host = pc->relay().corrupted_to_host();
    }
    // Bytes corrupted since the monitor answered its first SYNC.
    uint64_t corrupted_to_guest() { return pc->relay().corrupted_to_guest() - booted_to_guest; }
    uint64_t corrupted_to_host() { return pc->relay().corrupted_to_host() - booted_to_host; }

    void run(const std::vector<Exchange> &table) {
        for (const Exchange &x : table) {
            SCOPED_TRACE(x.what);
            ASSERT_TRUE(host.send(x.send));
            Bytes got = host.receive(x.expect.size(), 5s);
            EXPECT_EQ(hex(got), hex(x.expect));
            EXPECT_EQ(hex(host.drain(30ms)), "") << "bytes after the answer";
        }
    }

    std::unique_ptr<QemuPc> pc;
    HostPort host;
    uint64_t booted_to_guest = 0, booted_to_host = 0;
};

TEST_F(MonitorWire, FramesRegistersMemoryAndPorts) {
    boot(RMON_FIRMWARE_IMAGE);
    if (IsSkipped() || HasFatalFailure()) return;
    const Bytes regs = words({0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888,
                              0x9999, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0x0ED7});
    run({
        {"SYNC", frame({0x01}), {ACK}},
        {"bad checksum", {0x55, 0xAA, 0x03, 0x01, 0xFF, 0xFF}, {0x00}},
        {"noise and a repeated lead-in before a frame",
         Bytes{0x12, 0x55, 0x55} + frame({0x01}),
         {ACK}},
        {"length byte too small", {0x55, 0xAA, 0x02}, {0x00}},
        {"length byte too large", {0x55, 0xAA, 0x0B}, {0x00}},
        {"unknown request code", frame({0x7F}), {0x00}},
        {"SYNC with a stray payload byte", frame({0x01, 0x00}), {0x00}},
        {"RMEM of the BIOS data area: COM1 at 3F8", rmem(0xFF, 0x0040, 0x0000, 2),
         with_sum({0xF8, 0x03})},
        {"WMEM of main memory", wmem(0xFF, 0x1000, 0x0100, text("hello")),
         Bytes{ACK} + block_sum(text("hello"))},
        {"RMEM reads it back", rmem(0xFF, 0x1000, 0x0100, 5), with_sum(text("hello"))},
        {"the same bytes through another segment:offset", rmem(0xFF, 0x1010, 0x0000, 5),
         with_sum(text("hello"))},
        {"RMEM of count 0", rmem(0xFF, 0x1000, 0x0100, 0), {ACK, 0xFF, 0xFF}},
        {"WMEM of count 0", wmem(0xFF, 0x1000, 0x0100, {}), {ACK, 0xFF, 0xFF}},
        {"RREG: the start values", frame({0x0A}), with_sum(kStartRegs)},
        {"WREG", frame({0x0B}) + regs, Bytes{ACK} + block_sum(regs)},
        {"RREG returns what WREG stored", frame({0x0A}), with_sum(regs)},
        {"XREQ restores the start values", frame({0x00}), {ACK}},
        {"RREG after XREQ", frame({0x0A}), with_sum(kStartRegs)},
        {"OUTB to the UART's scratch register", frame({0x04, 0xFF, 0x03, 0xA5}), {ACK}},
        {"INB reads it back", frame({0x02, 0xFF, 0x03}), {ACK, 0xA5}},
        {"OUTW to two DMA page registers", frame({0x05, 0x8A, 0x00, 0x34, 0x12}), {ACK}},
        {"INW reads them back, low byte first", frame({0x03, 0x8A, 0x00}), {ACK, 0x34, 0x12}},
    });
}

// Card memory: segment field x 16384 + offset, in 512 KB of extended memory that wraps.
TEST_F(MonitorWire, CardMemory) {
    boot(RMON_FIRMWARE_IMAGE);
    if (IsSkipped() || HasFatalFailure()) return;
    Bytes page(1024);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
    run({
        {"card starts cleared", rmem(0x04, 0x0004, 0x0000, 4), with_sum({0, 0, 0, 0})},
        {"odd start and odd count", wmem(0x04, 0x0004, 0x0001, text("abc")),
         Bytes{ACK} + block_sum(text("abc"))},
        {"neighbours untouched", rmem(0x04, 0x0004, 0x0000, 5),
         with_sum({0x00, 'a', 'b', 'c', 0x00})},
        {"segment field 1 is 16384 bytes on", wmem(0x04, 0x0001, 0x0000, text("Q")),
         Bytes{ACK} + block_sum(text("Q"))},
        {"... the same byte as offset 0x4000", rmem(0x04, 0x0000, 0x4000, 1), with_sum(text("Q"))},
        {"a block across the end of the card", wmem(0x04, 0x001C, 0xFFFF, text("XY")),
         Bytes{ACK} + block_sum(text("XY"))},
        {"its last byte wrapped to address 0", rmem(0x04, 0x0000, 0x0000, 1), with_sum(text("Y"))},
        {"addresses from 512 KB on are the same card", rmem(0x04, 0x0020, 0x0000, 1),
         with_sum(text("Y"))},
        {"reading across the end", rmem(0x04, 0x001C, 0xFFFF, 2), with_sum(text("XY"))},
        {"a 1 KB block", wmem(0x04, 0x0008, 0x1000, page), Bytes{ACK} + block_sum(page)},
        {"read back", rmem(0x04, 0x0008, 0x1000, 1024), with_sum(page)},
    });
}

// CALL loads the saved registers, runs the code on the saved stack, stores what it left and
// sends 33; INT 21h text goes to the monitor's text buffer at 0050:0040.
TEST_F(MonitorWire, CallRunsCodeWithTheSavedRegisters) {
    boot(RMON_FIRMWARE_IMAGE);
    if (IsSkipped() || HasFatalFailure()) return;
    const Bytes probe = read_bytes(RMON_PROBE_BIN);
    const Bytes hello = read_bytes(RMON_HELLO_BIN);
    ASSERT_FALSE(probe.empty());
    ASSERT_FALSE(hello.empty());
    const Bytes given = words({0x0101, 0x0202, 0x0303, 0x0404, 0x2000, 0x0606, 0x2100, 0x0808,
                               0x2080, 0x0000, 0x3000, 0x8000, 0x0C0C, 0x0003});
    const Bytes call = frame({0x09, 0x00, 0x00, 0x80, 0x20});
    run({
        {"load the probe at 2080:0000", wmem(0xFF, 0x2080, 0x0000, probe),
         Bytes{ACK} + block_sum(probe)},
        {"registers for the call", frame({0x0B}) + given, Bytes{ACK} + block_sum(given)},
        {"CALL 2080:0000: acknowledged, then completed", call, {ACK, ACK}},
        {"what the probe was given (AX BX CX DX SI DI BP DS ES SS SP FL); SP holds the far "
         "return address",
         rmem(0xFF, 0x2080, 0x0100, 24),
         with_sum(words({0x0101, 0x0202, 0x0303, 0x0404, 0x0606, 0x0808, 0x0C0C, 0x2000, 0x2100,
                         0x3000, 0x7FFC, 0x0003}))},
        {"what it left, CS:IP the call's address", frame({0x0A}),
         with_sum(words({0xA001, 0xB002, 0xC003, 0xD004, 0x2345, 0x5005, 0x3456, 0xD006, 0x2080,
                         0x0000, 0x3000, 0x8000, 0xB007, 0x08D7}))},
        {"back to the start values", frame({0x00}), {ACK}},
        {"load the example program", wmem(0xFF, 0x2080, 0x0000, hello),
         Bytes{ACK} + block_sum(hello)},
        {"CALL it", call, {ACK, ACK}},
        {"its marker at DS:0000", rmem(0xFF, 0x2000, 0x0000, 2), with_sum(text("OK"))},
        {"its text, through INT 21h AH=09h", rmem(0xFF, 0x0050, 0x0020, 0x40),
         with_sum(le16(24) + Bytes(30, 0) + text("Hello from the target!\r\n") + Bytes(8, 0))},
        {"AX as it left it", rmem(0xFF, 0x0050, 0x0000, 2), with_sum(le16(0x1234))},
    });
}

// BAUD is acknowledged at the old rate and the monitor switches after it; the relay corrupts
// anything sent at a rate the other side does not run.
TEST_F(MonitorWire, RateChanges) {
    boot(RMON_FIRMWARE_IMAGE);
    if (IsSkipped() || HasFatalFailure()) return;
    struct Step {
        const char *what;
        int divisor;
    };
    for (const Step &s : {Step{"115200", 1}, Step{"9600 again", 12}, Step{"57600", 2},
                          Step{"1200", 96}, Step{"back to 9600", 12}}) {
        SCOPED_TRACE(s.what);
        run({{"BAUD",
              frame(Bytes{0x08, 0x03} + le16(static_cast<uint16_t>(s.divisor)) + Bytes{0x00}),
              {ACK}}});
        ASSERT_TRUE(host.set_rate(115200 / s.divisor));
        run({{"SYNC at the new rate", frame({0x01}), {ACK}},
             {"RMEM at the new rate", rmem(0xFF, 0x0040, 0x0000, 2), with_sum({0xF8, 0x03})}});
        EXPECT_EQ(pc->relay().guest_rate(), 115200 / s.divisor);
    }
    EXPECT_EQ(corrupted_to_guest(), 0u);
    EXPECT_EQ(corrupted_to_host(), 0u);
    run({{"BAUD with divisor 0 is refused", frame({0x08, 0x03, 0x00, 0x00, 0x00}), {0x00}}});
    ASSERT_TRUE(host.set_rate(19200));
    ASSERT_TRUE(host.send(frame({0x01})));
    EXPECT_EQ(hex(host.drain(300ms)), "") << "a frame at the wrong rate is not understood";
    EXPECT_EQ(corrupted_to_guest(), 6u);
    ASSERT_TRUE(host.set_rate(9600));
    run({{"SYNC at the monitor's rate", frame({0x01}), {ACK}}});
}

// The guest's writes to UART registers, as "register=value" in hex, from QEMU's trace: those
// after the write of marker to the scratch register (7); waits (10 s at most) until at
// least want of them are there.
std::vector<std::string> uart_writes_after(const std::string &trace, uint8_t marker, size_t want) {
    char marker_text[32];
    snprintf(marker_text, sizeof marker_text, "addr 0x07 val 0x%02x", marker);
    std::vector<std::string> writes;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         writes.size() < want && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(trace);
        std::string line;
        bool after = false;
        writes.clear();
        while (std::getline(in, line)) {
            unsigned reg = 0, value = 0;
            size_t at = line.find("serial_write");
            if (at == std::string::npos ||
                sscanf(line.c_str() + at, "serial_write write addr 0x%x val 0x%x", &reg, &value) !=
                    2)
                continue;
            if (line.find(marker_text) != std::string::npos) {
                after = true;
                writes.clear();
                continue;
            }
            char write[16];
            snprintf(write, sizeof write, "%X=%02X", reg, value);
            if (after) writes.push_back(write);
        }
    }
    return writes;
}

// BAUD to 115200: the order of the monitor's UART writes, from QEMU's trace of them, decides
// whether the acknowledgement leaves at the old rate: its write to the data register (0=33)
// must come before the divisor latch is opened (3=83), loaded (0=01, 1=00) and closed (3=03);
// then the receive FIFO drops what the old rate left (2=C3). A monitor built to switch first
// writes them the other way round.
struct SwitchOrder {
    const char *image;
    std::vector<std::string> writes;
};

TEST_F(MonitorWire, SwitchingBeforeTheAcknowledgementFails) {
    const SwitchOrder orders[] = {
        {RMON_FIRMWARE_IMAGE, {"0=33", "3=83", "0=01", "1=00", "3=03", "2=C3"}},
        {RMON_WRONG_ORDER_IMAGE, {"3=83", "0=01", "1=00", "3=03", "2=C3", "0=33"}},
    };
    for (const SwitchOrder &order : orders) {
        SCOPED_TRACE(order.image);
        char dir[] = "/tmp/rmon-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string trace = std::string(dir) + "/uart.trace";
        QemuPc::Options options;
        options.paced = false;  // the trace tells the order; no line timing is needed
        options.uart_trace = trace;
        QemuPc pc(order.image, options);
        START_QEMU_OR_END(&pc);
        HostPort port;
        ASSERT_TRUE(port.open(pc.host_path()));
        ASSERT_TRUE(pc.wait_for_monitor(port, 20s)) << "the monitor never answered SYNC";
        // The marker: an OUTB of 5C to the UART's scratch register.
        ASSERT_TRUE(port.send(frame({0x04, 0xFF, 0x03, 0x5C})));
        EXPECT_EQ(hex(port.receive(1, 5s)), "33");
        ASSERT_TRUE(port.send(frame({0x08, 0x03, 0x01, 0x00, 0x00})));
        EXPECT_EQ(uart_writes_after(trace, 0x5C, order.writes.size()), order.writes);
        pc.kill();
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
