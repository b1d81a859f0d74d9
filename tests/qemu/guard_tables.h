// The floppy monitor's own exchange tables: what code run by CALL or RUN leaves behind (the
// trap flag, COM1 at another rate, a failing BOUND) and the monitor surviving it, and the card's
// bounce buffer following the BIOS's count of base memory. Rows as in exchange_table.h.
#pragma once

#include "exchange_table.h"

namespace exchanges {

// Where tests/qemu/guards.asm is loaded; the rows name its programs by their offsets there.
constexpr uint16_t kGuardSeg = 0x2400;

// A call that returns with the trap flag set: the monitor serves without trapping.
Table trap_flag_left_set(const Bytes &guards);
// A call and a run that set COM1 to 1200 baud: their ends and the next frame at 9600.
Table com1_reprogrammed(const Bytes &guards);
// BOUND's fault ends a call (45) and stops a run (03 05); an INT 5 instruction still reaches
// the BIOS's print-screen service.
Table bound_fault(const Bytes &guards);
// The time-out inside a frame counts the PIT's time: with channel 0 at a tenth of its period
// the monitor gives up a block within a tenth of a second; at the BIOS's period within about 1 s.
Table patience_on_the_pit();
// OUTB to the UART's modem control: loopback on once the ACK has left, not before.
Table uart_writes_after_the_answer();
// The bounce buffer below 512 KB and 320 KB of base memory, refused below that.
Table bounce_buffer();

}  // namespace exchanges
