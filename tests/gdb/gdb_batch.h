// gdb's batch output read back (the sections between echoed markers, the registers of
// "info registers", the bytes of x/Nxb), and the run control session that the bridge must
// carry on every target: the simulated one, rmon-target, and the firmware under QEMU.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/gdb/bridge_rig.h"

// The part of gdb's output between "echo @name" and the next marker.
std::string section(const std::string &out, const std::string &name);

// The command that echoes the marker "@name".
std::string marker(const std::string &name);

// The registers of "info registers": name to value.
std::map<std::string, unsigned long> gdb_registers(const std::string &text);

// The bytes of x/Nxb ("0x10000:\t0x01\t0x00 ...").
std::vector<int> gdb_bytes(const std::string &text);

// gdb with no "set architecture": the target description makes it i8086. It writes a small
// program at 2000:0000 (MOV AX,1234; INC BX; INC CX; NOP; JMP $), sets a breakpoint on the
// INC CX, continues to it, shows the instruction at CS:IP, steps one instruction, shows the
// registers, lets the JMP $ run until an interrupt (a SIGINT to gdb half a second in), and
// detaches. gdb's run; target is the operand of target remote.
Finished run_control_session(const std::string &target);

// Checks what the run control session showed.
void expect_run_control(const Finished &gdb);
