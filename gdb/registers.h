// GDB's register layout for the target (x86 in 16-bit mode: the i386 core and sse features),
// the values of the g packet made from the monitor's register block and back, and the target
// description that names the layout and the i8086 architecture. The program counter is
// presented as the linear address CS*16+IP: GDB compares a stop with a breakpoint's linear
// address.
#pragma once

#include <cstdint>

#include "wire/wire.h"

struct GdbRegister {
    const char *name;
    int size;           // bytes in the g packet
    int monitor;        // index in the monitor's register block, -1 for none
    const char *type;   // its type in the target description
    const char *group;  // its group there, nullptr for the default
};

extern const GdbRegister gdb_registers[];
extern const int GDB_REG_COUNT;
constexpr int GDB_REG_PC = 8;  // eip: CS*16+IP
constexpr int GDB_REG_SP = 4;  // esp

// The value GDB sees of register r (0 for one the monitor does not save).
uint32_t gdb_register_value(const uint16_t regs[REG_COUNT], int r);

// Takes value for register r into regs; 0 when it does not fit (a 16-bit register above FFFF,
// a pc above 1 MiB) or the monitor does not save r and value is not 0 (unsaved set then).
// A pc is split with the CS that regs holds: IP = linear - CS*16 when that is 0..FFFF
// (modulo 1 MiB), otherwise CS = linear >> 4 and IP = linear & 15.
int gdb_register_take(uint16_t regs[REG_COUNT], int r, uint32_t value, int &unsaved);

// The linear address of the saved CS:IP.
uint32_t gdb_pc(const uint16_t regs[REG_COUNT]);

// The target description (target.xml), zero ended; built at the first call.
const char *gdb_target_description();
