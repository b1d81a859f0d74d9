// The Linux implementation of the platform seam: port_in/port_out reach the 8250 model at
// port_base, key_waiting asks the installed Keyboard, and the interrupt mask is a flag whose
// changes an observer may watch.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/host_frames.h"
#include "platform/keyboard.h"
#include "platform/uart8250.h"

// The UART model that answers ports 0x3F8..0x3FF.
Uart8250 &platform_uart();

// Installs the keyboard that key_waiting asks; nullptr means no key is ever waiting.
void platform_set_keyboard(Keyboard *keyboard);

// The keyboard that key_waiting asks now (nullptr: none).
Keyboard *platform_keyboard();

// 1 while interrupts are masked.
int platform_interrupts_masked();

// Called with true on every mask and false on every unmask (tests record the order); the
// result is the observer it replaces.
std::function<void(bool masked)> platform_set_mask_observer(
    std::function<void(bool masked)> observer);

// Called on every port access that reaches the UART, with the value read or written; the
// result is the observer it replaces.
std::function<void(uint16_t port, uint8_t value, bool write)> platform_set_port_observer(
    std::function<void(uint16_t port, uint8_t value, bool write)> observer);

// Reads of the UART's data register so far: the bytes the host took from the line.
uint64_t platform_data_reads();

// Bytes that moved on the line so far, either way: those the host took and those it sent.
uint64_t platform_line_bytes();

// Nanoseconds one character takes at the rate and format the UART is programmed for now.
uint64_t platform_char_ns();

// The host's frames and data phases as they leave (what the last byte sent was, its frame).
const HostFrames &platform_host_frames();

// The request frames the host has sent so far, new and repeated.
RequestCounts platform_request_counts();
