// The console commands and the buffers they share. Each command takes the command cursor,
// just after the command letter, and prints its own messages.
#pragma once

#include <cstdint>

#include "monitor/monitor.h"

constexpr int XFER_BUF_SIZE = 32768;

extern uint8_t xfer_buf[XFER_BUF_SIZE];  // data of every transfer
extern uint16_t reg_block[REG_COUNT];    // the target's saved registers, as last read

void cmd_dump(char *cursor);         // D address count
void cmd_enter(char *cursor);        // E address text
void cmd_regs(char *cursor);         // R, or R name value
void cmd_in(char *cursor);           // IB port, IW port
void cmd_out(char *cursor);          // OB port value, OW port value
void cmd_baud(char *cursor);         // B rate
void cmd_x(char *cursor);            // X
void cmd_load_call(char *cursor);    // C file
void cmd_save_memory(char *cursor);  // KM file, KC file
void cmd_put_card(char *cursor);     // P file
