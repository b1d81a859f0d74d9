// The console commands and the buffers they share. Each command takes the command cursor,
// just after the command letter, prints its own messages, and returns 1 when it did all it
// was asked to, 0 when it failed, was given up or refused its arguments.
#pragma once

#include <cstdint>

#include "monitor/monitor.h"

constexpr int XFER_BUF_SIZE = 32768;

extern uint8_t xfer_buf[XFER_BUF_SIZE];  // data of every transfer
extern uint16_t reg_block[REG_COUNT];    // the target's saved registers, as last read
extern int unassemble_goes_on;           // 1 once a U has run; before, U alone starts at CS:IP

int cmd_dump(char *cursor);       // D address count
int cmd_enter(char *cursor);      // E address text
int cmd_regs(char *cursor);       // R, or R name value
int cmd_in(char *cursor);         // IB port, IW port
int cmd_out(char *cursor);        // OB port value, OW port value
int cmd_baud(char *cursor);       // B rate
int cmd_x(char *cursor);          // X
int cmd_load_call(char *cursor);  // C file

int cmd_save_memory(char *cursor);  // KM file, KC file
int cmd_put_card(char *cursor);     // P file
int cmd_load_file(char *cursor);    // L address file
int cmd_save_range(char *cursor);   // N address count file
int cmd_write_list(char *cursor);   // W address list
int cmd_fill(char *cursor);         // F address count list
int cmd_go(char *cursor);           // G address
int cmd_unassemble(char *cursor);   // U [address [count]]
int cmd_trace(char *cursor);        // T [count]
int cmd_run_on(char *cursor);       // V [address ...]
int cmd_cmp_move(char *cursor);     // MC address count address|file, MM address count address

// SYNC, RREG, and the register table R shows; 1 when shown (a failure is reported).
int show_registers();

// The instruction at the saved CS:IP (reg_block), as U shows it, read from the target; 1 when
// shown. U alone goes on after it.
int show_next_instruction();

// The link check before a command's requests: 1 when the monitor answered; otherwise prints
// no_sync, then verdict (the command's closing text, "" for none), and gives 0.
int command_sync(const char *no_sync, const char *verdict);

// A command's arguments refused: prints cmd error, then as a hint the field the parsers or the
// command refused and why (console/parse.h); the result is 0.
int refuse_arguments();

// How C and G report a call: "Cmd OK" when it completed, "Call failed" if not; the result is
// called.
int report_call(int called);
