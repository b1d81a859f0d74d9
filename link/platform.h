// The machine services the serial link stands on: UART register access, a peek at the
// keyboard, and the processor's interrupt mask. They are implemented by the platform layer
// chosen at start-up; nothing in link/, monitor/ or console/ knows what is behind them.
#pragma once

#include <cstdint>

// What the platform lets port_in answer without a call: line-status and receive-buffer
// reads over a stretch in which the platform has promised that nothing else can change. A
// run is bytes that have arrived, taken one per data read; a quiet spell is status reads
// that find nothing. The platform fills it in and takes back what the reads did; port_in
// only counts through it.
struct PortWindow {
    uint16_t status_port = 0;        // the line-status register's port
    uint16_t data_port = 0;          // the receive buffer's port
    uint8_t run_status = 0;          // a status read while a byte of the run waits
    uint8_t quiet_status = 0;        // a status read in the quiet spell
    const uint8_t *next = nullptr;   // the run's next byte
    const uint8_t *end = nullptr;    // just past the run's last byte
    const uint8_t *shown = nullptr;  // the run's byte a status read showed last
    uint64_t reads = 0;              // status reads answered here so far
    uint64_t quiet_end = 0;          // status reads up to this count are the quiet spell

    // 1 with value filled when the window answers a read of port, 0 when it does not.
    int read(uint16_t port, uint8_t &value) {
        if (port == status_port) {
            if (next != end) {
                shown = next;
                reads++;
                value = run_status;
                return 1;
            }
            if (reads < quiet_end) {
                reads++;
                value = quiet_status;
                return 1;
            }
        } else if (port == data_port && next != end) {
            value = *next++;
            return 1;
        }
        return 0;
    }

    // Status reads of port that the quiet spell answers from here on, when its answer has no
    // bit of mask set; 0 otherwise.
    uint64_t quiet_reads(uint16_t port, uint8_t mask) const {
        if (port != status_port || next != end || (quiet_status & mask) || reads >= quiet_end)
            return 0;
        return quiet_end - reads;
    }
};

// The window port_in reads through; the platform keeps it.
extern PortWindow port_window;

// Reads one byte from the I/O port through the platform: every read the window does not
// answer.
uint8_t port_in_call(uint16_t port);

// Reads one byte from the I/O port (a UART register at port_base + 0..7).
inline uint8_t port_in(uint16_t port) {
    uint8_t value;
    if (port_window.read(port, value)) return value;
    return port_in_call(port);
}

// Reads the I/O port up to count times, until a read has a bit of mask set: the last value
// read (0 when count is 0), with made set to the reads made. The status reads of a wait: the
// window answers those of its quiet spell in one step.
inline uint8_t port_in_until(uint16_t port, uint8_t mask, uint32_t count, uint32_t &made) {
    uint8_t value = 0;
    made = 0;
    while (made < count) {
        value = port_in(port);
        made++;
        if (value & mask) break;
        if (uint64_t quiet = port_window.quiet_reads(port, mask)) {
            uint32_t step = quiet < count - made ? (uint32_t)quiet : count - made;
            port_window.reads += step;
            made += step;
            if (step) value = port_window.quiet_status;
        }
    }
    return value;
}

// Writes one byte to the I/O port.
void port_out(uint16_t port, uint8_t value);

// 1 when a keystroke is waiting for the console; key_waiting never consumes it.
int key_waiting();

// Takes the waiting keystroke away, so that the command that used it (to break a running
// program in) goes on; 1 when one was taken. Ctrl-C and a time-out are not taken.
int key_take();

// Clears the processor's interrupt-enable flag.
void mask_interrupts();

// Sets the processor's interrupt-enable flag.
void unmask_interrupts();
