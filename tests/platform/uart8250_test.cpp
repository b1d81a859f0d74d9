// The 8250 register model: the divisor-latch switch, status read side effects, loopback.
#include "platform/uart8250.h"

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

TEST(Uart8250, PowerOnValues) {
    ScriptedPeer peer;
    Uart8250 uart(&peer);
    EXPECT_EQ(uart.read(1), 0x00);  // IER
    EXPECT_EQ(uart.read(2), 0x01);  // IIR: nothing pending
    EXPECT_EQ(uart.read(3), 0x00);  // LCR
    EXPECT_EQ(uart.read(4), 0x00);  // MCR
    EXPECT_EQ(uart.read(5), 0x60);  // LSR: transmitter empty, no data
    EXPECT_EQ(uart.divisor(), 0);
}

TEST(Uart8250, DivisorLatchSharesPortsZeroAndOne) {
    ScriptedPeer peer;
    Uart8250 uart(&peer);
    uart.write(1, 0x05);  // IER
    uart.write(3, 0x83);
    uart.write(0, 0x0C);
    uart.write(1, 0x00);
    EXPECT_EQ(uart.read(0), 0x0C);
    EXPECT_EQ(uart.read(1), 0x00);
    uart.write(3, 0x03);
    EXPECT_EQ(uart.divisor(), 12);
    EXPECT_EQ(uart.read(1), 0x05);  // IER kept its value
    uart.write(0, 0x41);            // now a data byte
    EXPECT_EQ(peer.sent_text(), "41");
    EXPECT_EQ(peer.divisors, (std::vector<uint16_t>{12}));
}

TEST(Uart8250, StatusErrorsClearWhenRead) {
    ScriptedPeer peer;
    Uart8250 uart(&peer);
    peer.preload("41/0A 42");
    EXPECT_EQ(uart.read(5), 0x60 | 0x01 | 0x0A);
    EXPECT_EQ(uart.read(5), 0x61);  // errors gone, the byte still there
    EXPECT_EQ(uart.read(0), 0x41);
    EXPECT_EQ(uart.read(5), 0x61);  // the next byte
    EXPECT_EQ(uart.read(0), 0x42);
    EXPECT_EQ(uart.read(5), 0x60);
    EXPECT_EQ(uart.status_reads(), 4u);
}

TEST(Uart8250, LoopbackReturnsWhatIsSentAndFlagsOverrun) {
    ScriptedPeer peer;
    Uart8250 uart(&peer);
    uart.write(4, 0x10 | 0x03);  // loopback with DTR and RTS
    EXPECT_EQ(uart.read(6) & 0x30, 0x30);
    uart.write(0, 0x11);
    uart.write(0, 0x22);
    EXPECT_EQ(uart.read(5), 0x60 | 0x01 | 0x02);
    EXPECT_EQ(uart.read(0), 0x22);
    EXPECT_TRUE(peer.sent.empty());
}

TEST(Uart8250, QuietSpellsAreAnsweredWithoutTheLine) {
    SpellLine line;
    Uart8250 uart(&line);
    line.spells = {1000};
    for (int i = 0; i < 1001; i++) EXPECT_EQ(uart.read(5), 0x60);
    EXPECT_EQ(line.ticks, 1u);  // only the read that was granted the spell
    EXPECT_EQ(uart.status_reads(), 1001u);
    EXPECT_EQ(uart.read(5), 0x60);
    EXPECT_EQ(line.ticks, 2u);
    EXPECT_EQ(line.reports, (std::vector<std::pair<uint64_t, size_t>>{{1000, 0}}));

    // A register write ends the spell: the next read asks the line again.
    line.spells = {1000};
    uart.read(5);
    uart.write(0, 0x41);
    line.preload("33");
    EXPECT_EQ(uart.read(5), 0x61);
    EXPECT_EQ(line.ticks, 4u);
}

// A run is handed out one byte per data read, each shown by the status reads before it, and
// reported to the line in one call when it is used up.
TEST(Uart8250, RunsAreHandedOutWithoutTheLineAndReportedOnce) {
    SpellLine line;
    Uart8250 uart(&line);
    line.run = {0x41, 0x42, 0x43};
    uart.write(7, 0);  // the window opens after a call
    EXPECT_EQ(uart.read(5), 0x61);
    EXPECT_EQ(uart.read(5), 0x61);
    EXPECT_EQ(uart.read(0), 0x41);
    EXPECT_EQ(uart.read(5), 0x61);
    EXPECT_EQ(uart.read(0), 0x42);
    EXPECT_EQ(uart.read(0), 0x43);  // a data read takes the next byte, shown or not
    EXPECT_EQ(line.ticks, 0u);
    EXPECT_TRUE(line.reports.empty());
    EXPECT_EQ(uart.status_reads(), 3u);
    EXPECT_EQ(uart.read(5), 0x60);  // used up: the line is asked again
    EXPECT_EQ(line.reports, (std::vector<std::pair<uint64_t, size_t>>{{3, 3}}));
    EXPECT_EQ(line.ticks, 1u);
    EXPECT_EQ(uart.status_reads(), 4u);
    EXPECT_EQ(uart.window_data_reads(), 3u);
}

// A byte a status read showed is in the receive buffer: a write that ends the run leaves it
// there, and the rest of the run stays with the line.
TEST(Uart8250, AByteShownBeforeAWriteStaysInTheReceiveBuffer) {
    SpellLine line;
    Uart8250 uart(&line);
    line.run = {0x41, 0x42};
    uart.write(7, 0);
    EXPECT_EQ(uart.read(5), 0x61);
    uart.write(3, 0x83);  // the divisor latch: no run while it is selected
    EXPECT_EQ(line.reports, (std::vector<std::pair<uint64_t, size_t>>{{1, 1}}));
    EXPECT_EQ(line.run, std::vector<uint8_t>{0x42});
    EXPECT_EQ(uart.read(0), 0x00);  // the divisor latch's low byte
    uart.write(3, 0x03);
    EXPECT_EQ(uart.read(5), 0x61);
    EXPECT_EQ(uart.read(0), 0x41);  // from the receive buffer
    EXPECT_EQ(uart.read(5), 0x61);  // the run again
    EXPECT_EQ(uart.read(0), 0x42);
    EXPECT_EQ(uart.window_data_reads(), 1u);
}

TEST(Uart8250, ScratchRegisterHoldsAByte) {
    Uart8250 uart;
    uart.write(7, 0xA5);
    EXPECT_EQ(uart.read(7), 0xA5);
    uart.reset();
    EXPECT_EQ(uart.read(7), 0x00);
}

}  // namespace
