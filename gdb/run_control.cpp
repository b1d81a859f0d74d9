// Breakpoints, RUN and STEP, and the stop replies.
#include "gdb/run_control.h"

#include <cstdio>

#include "console/verified.h"
#include "gdb/bridge.h"
#include "gdb/registers.h"
#include "link/platform.h"
#include "monitor/monitor.h"

namespace {

constexpr int MOST_BREAKPOINTS = 64;

struct Breakpoint {
    uint32_t address;
    uint8_t saved;  // the program's byte under the INT 3
};

Breakpoint planted[MOST_BREAKPOINTS];
int planted_count = 0;
uint16_t regs[REG_COUNT];

// The signal numbers GDB knows the stops by.
constexpr int SIGNAL_INTERRUPT = 2, SIGNAL_ILLEGAL = 4, SIGNAL_TRAP = 5, SIGNAL_ARITHMETIC = 8,
              SIGNAL_SEGMENT = 11;

int read_byte(uint32_t address, uint8_t &byte) {
    return verified_rmem(Main_memory, (uint16_t)(address >> 4), (uint16_t)(address & 15), 1, &byte);
}

int write_byte(uint32_t address, uint8_t byte) {
    return verified_wmem(Main_memory, (uint16_t)(address >> 4), (uint16_t)(address & 15), 1, &byte);
}

Breakpoint *planted_at(uint32_t address) {
    for (int i = 0; i < planted_count; i++)
        if (planted[i].address == address) return &planted[i];
    return nullptr;
}

// The signal of a fault's vector: divide error, BOUND, invalid opcode; a trap for others.
int fault_signal(uint8_t vector) {
    if (vector == 0) return SIGNAL_ARITHMETIC;
    if (vector == 5) return SIGNAL_SEGMENT;
    if (vector == 6) return SIGNAL_ILLEGAL;
    return SIGNAL_TRAP;
}

// The stop reply for reason and detail, with the pc and sp when the registers can be read.
void stop_reply(uint8_t reason, uint8_t detail, char *reply, int size) {
    if (reason == STOP_EXIT) {
        snprintf(reply, (size_t)size, "W%02x", detail);
        return;
    }
    int signal = reason == STOP_FAULT      ? fault_signal(detail)
                 : reason == STOP_BREAK_IN ? SIGNAL_INTERRUPT
                                           : SIGNAL_TRAP;
    int n = snprintf(reply, (size_t)size, "T%02x%s", signal,
                     reason == STOP_BREAKPOINT ? "swbreak:;" : "");
    if (!mon_getregs(regs)) return;
    uint32_t pc = gdb_pc(regs), sp = regs[REG_SP];
    snprintf(reply + n, (size_t)(size - n), "%02x:%02x%02x%02x%02x;%02x:%02x%02x%02x%02x;",
             GDB_REG_PC, pc & 0xFF, (pc >> 8) & 0xFF, pc >> 16, 0, GDB_REG_SP, sp & 0xFF, sp >> 8,
             0, 0);
}

// RUN (with only the client's break-in ending the wait) or STEP; 1 with the stop.
int run(uint8_t code, uint8_t &reason, uint8_t &detail) {
    if (code == RUN) bridge_wait = BRIDGE_RUNNING;
    int ok = mon_run(code, reason, detail);
    bridge_wait = BRIDGE_SERVING;
    // The Ctrl-C has done its work: the exchanges that follow go on.
    if (ok && reason == STOP_BREAK_IN) key_take();
    return ok;
}

// Steps over the breakpoint planted at the pc: its byte back, one STEP, the INT 3 again.
int step_over(Breakpoint &b, uint8_t &reason, uint8_t &detail) {
    if (!write_byte(b.address, b.saved)) return 0;
    int ok = run(STEP, reason, detail);
    return write_byte(b.address, INT3_OPCODE) && ok;
}

}  // namespace

int run_control_available() {
    return (extension_features() & FEATURE_RUN) != 0;
}

int breakpoint_insert(uint32_t address) {
    if (address >= MAIN_SIZE) return 0;
    if (planted_at(address)) return 1;
    if (planted_count == MOST_BREAKPOINTS) return 0;
    Breakpoint &b = planted[planted_count];
    b.address = address;
    if (!read_byte(address, b.saved) || !write_byte(address, INT3_OPCODE)) return 0;
    planted_count++;
    return 1;
}

int breakpoint_remove(uint32_t address) {
    Breakpoint *b = planted_at(address);
    if (!b) return 1;
    if (!write_byte(address, b->saved)) return 0;
    *b = planted[--planted_count];
    return 1;
}

int breakpoints_restore_all() {
    int failed = 0;
    for (int i = planted_count - 1; i >= 0; i--)
        if (!breakpoint_remove(planted[i].address)) failed++;
    planted_count = 0;
    return failed;
}

void breakpoints_hide(uint32_t address, uint8_t *bytes, uint32_t count) {
    for (int i = 0; i < planted_count; i++)
        if (planted[i].address - address < count)
            bytes[planted[i].address - address] = planted[i].saved;
}

void breakpoints_keep(uint32_t address, uint8_t *bytes, uint32_t count) {
    for (int i = 0; i < planted_count; i++) {
        uint32_t at = planted[i].address - address;
        if (at < count) {
            planted[i].saved = bytes[at];
            bytes[at] = INT3_OPCODE;
        }
    }
}

void run_resume(int step, int has_address, uint32_t address, char *reply, int size) {
    snprintf(reply, (size_t)size, "E01");
    if (!mon_getregs(regs)) return;
    int unsaved;
    if (has_address &&
        (!gdb_register_take(regs, GDB_REG_PC, address, unsaved) || !mon_setregs(regs)))
        return;
    uint8_t reason = 0, detail = 0;
    Breakpoint *b = planted_at(gdb_pc(regs));
    if (b) {
        if (!step_over(*b, reason, detail)) return;
        if (step || reason != STOP_STEP) return stop_reply(reason, detail, reply, size);
    }
    if (!run(step ? STEP : RUN, reason, detail)) return;
    stop_reply(reason, detail, reply, size);
}
