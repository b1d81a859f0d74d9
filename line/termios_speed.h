// The termios speeds of the UART's rates: 115200 / divisor for the divisors 1 (115200 baud)
// to 1536 (75 baud). Shared by the host's serial line and rmon-target on a device.
#pragma once

#include <termios.h>

#include <cstdint>

#include "wire/wire.h"

struct TermiosSpeed {
    unsigned baud;
    speed_t code;
};

inline constexpr TermiosSpeed termios_speeds[] = {
    {75, B75},       {150, B150},     {300, B300},     {600, B600},
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// The termios speed nearest to 115200 / divisor (divisor 0 counts as 65536).
inline speed_t speed_for(uint16_t divisor) {
    double want = double(UART_CLOCK) / (divisor ? divisor : 65536);
    const TermiosSpeed *best = &termios_speeds[0];
    for (const TermiosSpeed &s : termios_speeds) {
        double d = s.baud > want ? s.baud - want : want - s.baud;
        double b = best->baud > want ? best->baud - want : want - best->baud;
        if (d < b) best = &s;
    }
    return best->code;
}

// The divisor a termios speed stands for; 0 when it is not one of the UART's rates.
inline uint16_t divisor_for(speed_t code) {
    for (const TermiosSpeed &s : termios_speeds) {
        if (s.code == code) return static_cast<uint16_t>(UART_CLOCK / s.baud);
    }
    return 0;
}
