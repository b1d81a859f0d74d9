// Run control for the bridge, with the extensions' RUN and STEP: breakpoints planted as INT 3
// bytes (and hidden from GDB's reads of memory), resuming with a step over a breakpoint at the
// pc, and the stop reply that says how the program stopped.
#pragma once

#include <cstdint>

// 1 when the monitor runs programs: --extensions and a QUERY with FEATURE_RUN (asked once).
int run_control_available();

// Plants a breakpoint at the linear address (once for an address planted already); 1 when
// planted, 0 when the table is full or the target failed.
int breakpoint_insert(uint32_t address);

// Puts the byte planted over at the linear address back; 1 when done or none was planted
// there, 0 when the target failed (the breakpoint stays).
int breakpoint_remove(uint32_t address);

// Puts back every planted byte; the count that could not be (0: memory is as it was).
int breakpoints_restore_all();

// In bytes read from count bytes at the linear address: the saved bytes in place of planted
// INT 3s.
void breakpoints_hide(uint32_t address, uint8_t *bytes, uint32_t count);

// Bytes about to be written to count bytes at the linear address: a planted address keeps its
// INT 3 and saves the new byte in its place.
void breakpoints_keep(uint32_t address, uint8_t *bytes, uint32_t count);

// Resumes the program (step: one instruction) at the saved registers, after setting the pc to
// the linear address first when has_address; a breakpoint at the pc is stepped over first.
// Puts the stop reply (T.., W.., or E01 when the target failed) into reply.
void run_resume(int step, int has_address, uint32_t address, char *reply, int size);
