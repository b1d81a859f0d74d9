// The floppy monitor's own tables (guard_tables.h).
#include "guard_tables.h"

namespace exchanges {

namespace {

// The registers a call or run in guards.asm starts from: interrupts off, a stack at 3000:8000.
Bytes guard_regs(uint16_t ip) {
    // The words go in the order AX BX CX DX, DS SI, ES DI, CS IP, SS SP, BP, flags. Flags 0002
    // leave both the interrupt flag (0200) and the trap flag (0100) clear.
    return words({0x0101, 0x0202, 0x0303, 0x0404, 0x2000, 0x0606, 0x2000, 0x0808, kGuardSeg, ip,
                  0x3000, 0x8000, 0x0C0C, 0x0002});
}
// The block after a stop at ip with ax and the stack pointer sp.
Bytes guard_stop(uint16_t ax, uint16_t ip, uint16_t sp) {
    // Everything but AX, IP and SP must match guard_regs word for word, so a register spoilt on
    // the way to the stop fails the row.
    return words({ax, 0x0202, 0x0303, 0x0404, 0x2000, 0x0606, 0x2000, 0x0808, kGuardSeg, ip, 0x3000,
                  sp, 0x0C0C, 0x0002});
}
// The bytes after RUN's ACK: for reason 03 and detail 05 the sum is 0008, its complement FFF7, so
// 03 05 F7 FF.
Bytes stop(uint8_t reason, uint8_t detail) {
    Bytes block{reason, detail};
    return block + block_sum(block);
}
// The registers follow the frame as a data block, outside its length and checksum; the monitor
// answers them with a checksum of their own.
Bytes wreg(const Bytes &regs) {
    return frame({WREG}) + regs;
}

constexpr uint16_t kTraps = 0x0100;  // guards.asm: the count of its INT 1 handler

}  // namespace

// The call itself counts traps, so the count is cleared after it and before the SYNC. A monitor
// still running with the trap flag set would then count up again through the program's INT 1
// handler.
Table trap_flag_left_set(const Bytes &guards) {
    const Bytes zero = le16(0);
    return {
        {"load the guard programs", wmem(MAIN, kGuardSeg, 0x0000, guards), sum_of(guards)},
        {"registers for a call", wreg(guard_regs(0x0000)), sum_of(guard_regs(0x0000))},
        {"a call that counts traps in an INT 1 of its own and returns with the trap flag set",
         call(kGuardSeg, 0x0000),
         {ACK, ACK}},
        {"the count back to 0", wmem(MAIN, kGuardSeg, kTraps, zero), sum_of(zero)},
        {"a request", frame({SYNC}), {ACK}},
        {"... served without a trap: the monitor's trap flag is clear",
         rmem(MAIN, kGuardSeg, kTraps, 2), with_sum(zero)},
    };
}

// The host stays at 9600 throughout, so an answer sent at 1200 would not arrive as the expected
// bytes. CALL's first ACK precedes the program; the second is the one at stake. The registers are
// written again before RUN because a call stores back what its program left.
Table com1_reprogrammed(const Bytes &guards) {
    return {
        {"load the guard programs", wmem(MAIN, kGuardSeg, 0x0000, guards), sum_of(guards)},
        {"registers for a call", wreg(guard_regs(0x0040)), sum_of(guard_regs(0x0040))},
        {"a call that sets COM1 to 1200 baud: its completion at the session's 9600",
         call(kGuardSeg, 0x0040),
         {ACK, ACK}},
        {"... and the next frame", frame({SYNC}), {ACK}},
        {"registers for a run", wreg(guard_regs(0x0040)), sum_of(guard_regs(0x0040))},
        {"RUN of it: the stop block at 9600", frame({RUN}), Bytes{ACK} + stop(STOP_EXIT, 0x00)},
        {"... and the next frame", frame({SYNC}), {ACK}},
    };
}

// A fault pushes the address of the BOUND itself, hence IP 0063 in the program entered at 0060.
// CALL has pushed a four-byte far return address, 8000 - 4 = 7FFC, while RUN pushes none. INT 5
// shares vector 5 with BOUND, so the last call checks that the two are told apart.
Table bound_fault(const Bytes &guards) {
    return {
        {"load the guard programs", wmem(MAIN, kGuardSeg, 0x0000, guards), sum_of(guards)},
        {"registers for a call", wreg(guard_regs(0x0060)), sum_of(guard_regs(0x0060))},
        {"a call whose BOUND fails", call(kGuardSeg, 0x0060), {ACK, FAULT}},
        {"... the registers at the BOUND, the call's return on the stack", frame({RREG}),
         with_sum(guard_stop(0x0005, 0x0063, 0x7FFC))},
        {"registers for a run", wreg(guard_regs(0x0060)), sum_of(guard_regs(0x0060))},
        {"RUN: the BOUND fault, vector 05", frame({RUN}), Bytes{ACK} + stop(STOP_FAULT, 0x05)},
        {"... the registers at the BOUND", frame({RREG}),
         with_sum(guard_stop(0x0005, 0x0063, 0x8000))},
        {"registers for a call", wreg(guard_regs(0x0070)), sum_of(guard_regs(0x0070))},
        {"a call of INT 5 reaches the BIOS's print-screen service and returns",
         call(kGuardSeg, 0x0070),
         {ACK, ACK}},
        {"the monitor still serves", frame({SYNC}), {ACK}},
    };
}

// OUTB to the PIT: 43 control, 40 channel 0.
Bytes pit(uint8_t port, uint8_t value) {
    // The port goes low byte first; its high byte is fixed at 00, so this serves only ports below
    // 100.
    return frame({OUTB, port, 0x00, value});
}

// Control word 36 makes the channel expect the low byte, then the high, so the three writes must
// stay in order. Count 1A00 is 6656 against 65536 for count 0, about a tenth. A monitor still
// waiting for the 18 missing bytes would swallow SYNC's six as register data and send no ACK.
Table patience_on_the_pit() {
    return {
        {"the PIT's channel 0 in mode 3 with count 1A00, 1/10 of the BIOS's period",
         pit(0x43, 0x36),
         {ACK}},
        {"... low byte", pit(0x40, 0x00), {ACK}},
        {"... high byte", pit(0x40, 0x1A), {ACK}},
        {"a WREG block that stops after 10 of 28 bytes",
         frame({WREG}) + Bytes(10, 0xEE),
         {ACK},
         quiet_for(400)},
        {"SYNC: the block was given up within a tenth of the time-out", frame({SYNC}), {ACK}},
        {"the BIOS's period again: count 0", pit(0x43, 0x36), {ACK}},
        {"... low byte", pit(0x40, 0x00), {ACK}},
        {"... high byte", pit(0x40, 0x00), {ACK}},
        {"a WREG block that stops after 10 of 28 bytes",
         frame({WREG}) + Bytes(10, 0xEE),
         {ACK},
         gives_up(3)},
        {"the monitor still serves", frame({SYNC}), {ACK}},
    };
}

// Both rows rest on the ACK going out before the port is written: the first ACK still reaches the
// host, the second is sent with loopback on and never does.
Table uart_writes_after_the_answer() {
    return {
        {"OUTB 3FC 10: loopback, once the ACK has left the UART",
         frame({OUTB, 0xFC, 0x03, 0x10}),
         {ACK}},
        {"OUTB 3FC 00: the ACK loops back", frame({OUTB, 0xFC, 0x03, 0x00}), {}, quiet_for(100)},
        {"out of loopback", frame({SYNC}), {ACK}},
    };
}

// The rows fit a buffer in the last whole 64 KB block below the top: 639 KB gives 80000, 512 KB
// gives 70000, 320 KB gives 40000, and 319 KB would give 30000, which is refused. A card transfer
// leaves its bytes in the buffer, so reading main memory there shows which place was used; the
// marks and filler must be laid before the transfer they check.
Table bounce_buffer() {
    const Bytes card = text("card"), fill = text("...."), mark = text("####");
    auto base_kb = [](uint16_t kb) { return wmem(MAIN, 0x0040, 0x0013, le16(kb)); };
    auto set_to = [](uint16_t kb) { return sum_of(le16(kb)); };
    return {
        {"base memory as the BIOS reports it: 639 KB", rmem(MAIN, 0x0040, 0x0013, 2),
         with_sum(le16(639))},
        {"WMEM card 200", card_wmem(0x200, card), sum_of(card)},
        {"the old place of the buffer marked", wmem(MAIN, 0x8000, 0x0000, mark), sum_of(mark)},
        {"the last 64 KB below 512 KB filled", wmem(MAIN, 0x7000, 0x0000, fill), sum_of(fill)},
        {"base memory 512 KB", base_kb(512), set_to(512)},
        {"RMEM card 200", card_rmem(0x200, 4), with_sum(card)},
        {"... went through 70000", rmem(MAIN, 0x7000, 0x0000, 4), with_sum(card)},
        {"... not through 80000, above the top", rmem(MAIN, 0x8000, 0x0000, 4), with_sum(mark)},
        {"base memory 319 KB: no room above 40000", base_kb(319), set_to(319)},
        {"RMEM card: refused", card_rmem(0x200, 4), {NAK}},
        {"DIGEST card: refused", frame({DIGEST, CARD, 0x00, 0x02, 0x00, 0x00, 0x04, 0x00}), {NAK}},
        {"RPACK card: refused", rpack(CARD, 0x0000, 0x0200, 4), {NAK}},
        {"WMEM card: refused before the data",
         frame({WMEM, CARD, 0x00, 0x02, 0x00, 0x00, 0x04, 0x00}),
         {NAK}},
        {"WMEM card of count 0 moves nothing", card_wmem(0x200, {}), {ACK, 0xFF, 0xFF}},
        {"the last 64 KB below 320 KB filled", wmem(MAIN, 0x4000, 0x0000, fill), sum_of(fill)},
        {"base memory 320 KB", base_kb(320), set_to(320)},
        {"RMEM card 200 again", card_rmem(0x200, 4), with_sum(card)},
        {"... through 40000", rmem(MAIN, 0x4000, 0x0000, 4), with_sum(card)},
        {"base memory back to 639 KB", base_kb(639), set_to(639)},
        {"WMEM card 200 through 80000", card_wmem(0x200, text("CARD")), sum_of(text("CARD"))},
        {"... the buffer is back at 80000", rmem(MAIN, 0x8000, 0x0000, 4), with_sum(text("CARD"))},
    };
}

}  // namespace exchanges
