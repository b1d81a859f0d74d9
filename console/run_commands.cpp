// T and V: the program at the saved registers stepped one instruction at a time, or run on
// until it stops, with breakpoints (INT 3 bytes planted for the run and taken out again);
// after each stop the register table and the next instruction. A key stops a running program
// through the monitor's break-in.
#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"
#include "monitor/monitor.h"

namespace {

constexpr uint16_t TRACE_COUNT_MAX = 0x1000;  // steps one T takes at most
constexpr int BREAKPOINTS_MAX = 8;            // addresses one V plants

// A breakpoint of V: where, and the byte the INT 3 replaced.
struct Breakpoint {
    uint16_t segment, offset;
    uint8_t saved;
};

Breakpoint breakpoints[BREAKPOINTS_MAX];
int breakpoint_count = 0;

// 1 when the monitor has run control; otherwise says why not.
int run_control_ready() {
    if (!use_extensions) {
        con_printf("%s", MSG_RUN_NEEDS_EXTENSIONS);
        return 0;
    }
    if (extension_features() & FEATURE_RUN) return 1;
    if (!key_waiting()) con_printf("%s", MSG_NO_RUN_CONTROL);
    return 0;
}

// What stopped the program, as one line (nothing for a step).
void report_stop(uint8_t reason, uint8_t detail) {
    switch (reason) {
        case STOP_STEP:
            return;
        case STOP_BREAKPOINT:
            con_printf("%s", MSG_STOP_BREAKPOINT);
            return;
        case STOP_FAULT:
            if (detail == 0x00)
                con_printf("%s", MSG_STOP_DIVIDE);
            else if (detail == 0x05)
                con_printf("%s", MSG_STOP_BOUND);
            else if (detail == 0x06)
                con_printf("%s", MSG_STOP_OPCODE);
            else
                con_printf(MSG_STOP_FAULT, detail);
            return;
        case STOP_EXIT:
            con_printf(MSG_STOP_EXIT, detail);
            return;
        case STOP_RETURN:
            con_printf("%s", MSG_STOP_RETURN);
            return;
        case STOP_BREAK_IN:
            con_printf("%s", MSG_STOP_BREAK_IN);
            return;
        default:
            con_printf(MSG_STOP_OTHER, reason, detail);
    }
}

// One RUN or STEP from the saved registers; 1 with the stop's reason when it stopped.
int run_once(uint8_t code, uint8_t &reason) {
    uint8_t detail;
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_ABORTED)) return 0;
    if (!mon_run(code, reason, detail)) {
        con_printf("%s", MSG_CMD_ABORTED);
        return 0;
    }
    report_stop(reason, detail);
    // The key that broke the program in has done its work: the command goes on to show where
    // it stopped.
    if (reason == STOP_BREAK_IN) key_take();
    return 1;
}

// The register table and the next instruction after a stop.
int show_stop() {
    return show_registers() && show_next_instruction();
}

// The breakpoints of V's line, up to BREAKPOINTS_MAX main-memory addresses; 1 when valid.
int parse_breakpoints(char *cursor) {
    breakpoint_count = 0;
    while (!at_line_end(cursor)) {
        Place at;
        if (!parse_place(cursor, at) || at.space != Main_memory) {
            con_printf("%s", MSG_CMD_ERROR);
            return 0;
        }
        if (breakpoint_count == BREAKPOINTS_MAX) {
            con_printf(MSG_TOO_MANY_BREAKPOINTS, BREAKPOINTS_MAX);
            return 0;
        }
        breakpoints[breakpoint_count++] = {at.segment, at.offset, 0};
    }
    return 1;
}

// Writes an INT 3 at each breakpoint, keeping the byte it replaces; 1 when all are in (those
// planted so far are in breakpoint_count).
int plant_breakpoints() {
    int wanted = breakpoint_count;
    breakpoint_count = 0;
    static const uint8_t int3 = INT3_OPCODE;
    for (int i = 0; i < wanted; i++) {
        Breakpoint &b = breakpoints[i];
        if (!verified_rmem(Main_memory, b.segment, b.offset, 1, &b.saved)) return 0;
        if (!verified_wmem(Main_memory, b.segment, b.offset, 1, &int3)) return 0;
        breakpoint_count = i + 1;
    }
    return 1;
}

// Puts back the bytes the planted INT 3s replaced, the last planted first (two at one address
// then restore the first byte); 1 when all are back.
int remove_breakpoints() {
    int all = 1;
    while (breakpoint_count > 0) {
        Breakpoint &b = breakpoints[--breakpoint_count];
        all &= verified_wmem(Main_memory, b.segment, b.offset, 1, &b.saved);
    }
    return all;
}

// 1 when the saved CS:IP is on one of V's breakpoints (the same linear address).
int at_breakpoint() {
    uint32_t pc = (uint32_t)reg_block[REG_CS] * 16 + reg_block[REG_IP];
    for (int i = 0; i < breakpoint_count; i++) {
        const Breakpoint &b = breakpoints[i];
        if (((uint32_t)b.segment * 16 + b.offset) % MAIN_SIZE == pc % MAIN_SIZE) return 1;
    }
    return 0;
}

}  // namespace

int cmd_trace(char *cursor) {
    uint16_t count = 1;
    if (!at_line_end(cursor) &&
        (!parse_exact_hex16(cursor, count) || count == 0 || !at_line_end(cursor))) {
        con_printf("%s", MSG_CMD_ERROR);
        return 0;
    }
    if (count > TRACE_COUNT_MAX) count = TRACE_COUNT_MAX;
    if (!run_control_ready()) return 0;
    for (uint16_t i = 0; i < count; i++) {
        uint8_t reason;
        if (!run_once(STEP, reason) || !show_stop()) return 0;
        if (reason != STOP_STEP || key_waiting()) break;
    }
    return 1;
}

int cmd_run_on(char *cursor) {
    if (!parse_breakpoints(cursor) || !run_control_ready()) return 0;
    if (!command_sync(MSG_NO_SYNC_DOT, MSG_CMD_ABORTED) || !mon_getregs(reg_block)) {
        con_printf("%s", MSG_CMD_ABORTED);
        return 0;
    }
    uint8_t reason = STOP_STEP;
    // From a breakpoint's own address the program first steps off it, the INT 3 not in yet.
    int planted_count = breakpoint_count;
    if (at_breakpoint()) {
        breakpoint_count = 0;
        if (!run_once(STEP, reason)) return 0;
        breakpoint_count = planted_count;
    }
    if (reason == STOP_STEP) {
        if (!plant_breakpoints()) {
            remove_breakpoints();
            con_printf("%s", MSG_CMD_ABORTED);
            return 0;
        }
        int ran = run_once(RUN, reason);
        if (!remove_breakpoints()) {
            con_printf("%s", MSG_CMD_FAILURE);
            return 0;
        }
        if (!ran) return 0;
    }
    return show_stop();
}
