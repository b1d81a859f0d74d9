// The machine services the serial link stands on: UART register access, a peek at the
// keyboard, and the processor's interrupt mask. They are implemented by the platform layer
// chosen at start-up; nothing in link/, monitor/ or console/ knows what is behind them.
#pragma once

#include <cstdint>

// Reads one byte from the I/O port (a UART register at port_base + 0..7).
uint8_t port_in(uint16_t port);

// Writes one byte to the I/O port.
void port_out(uint16_t port, uint8_t value);

// 1 when a keystroke is waiting for the console; the keystroke is never consumed.
int key_waiting();

// Clears the processor's interrupt-enable flag.
void mask_interrupts();

// Sets the processor's interrupt-enable flag.
void unmask_interrupts();
