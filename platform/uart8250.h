// A model of the 8250/16450 UART register file at the first serial port. Register reads and
// writes arrive here through port_in/port_out; the line side is a Line (serial device,
// simulated target or test peer). Over what the line promises (a run of received bytes, a
// quiet spell) the model answers status and data reads through a PortWindow without asking
// the line, and reports them to it in one call.
#pragma once

#include <cstdint>

#include "line/line.h"
#include "link/platform.h"
#include "wire/wire.h"

class Uart8250 {
  public:
    // window: the one port_in reads through, with the registers at base + 0..7; without
    // one the model keeps its own, with base 0, and read() goes through it.
    explicit Uart8250(Line *line = nullptr, PortWindow *window = nullptr, uint16_t base = 0);
    Uart8250(const Uart8250 &) = delete;
    Uart8250 &operator=(const Uart8250 &) = delete;

    // Connects the model to a line (or to nothing: a dead line that never answers); what the
    // window answered is reported to the line before.
    void attach(Line *line);

    // Puts every register in its power-on state.
    void reset();

    // Reads the register at offset 0..7 from the base, with the register's read side effects.
    uint8_t read(uint8_t offset);

    // Writes the register at offset 0..7 from the base.
    void write(uint8_t offset, uint8_t value);

    // Reports what the window answered to the line now, keeping the rest of its promise (a
    // look at a clock that counts the line's ticks).
    void sync();

    // Whether reads may be answered through the window (off: every read reaches read()).
    void use_window(bool on);

    // Called with each byte the host takes from the receive buffer, in order (those the window
    // handed over once they are reported), until the hook is taken away; nullptr for none.
    void set_taken_hook(void (*hook)(uint8_t byte)) { taken_hook_ = hook; }

    // The divisor latch as programmed.
    uint16_t divisor() const { return (uint16_t)(dlm_ << 8 | dll_); }
    uint8_t line_control() const { return lcr_; }
    bool fifo_written() const { return fcr_written_; }

    // Number of line-status reads so far: the virtual clock of the in-process line.
    uint64_t status_reads() const { return status_reads_ + (window_->reads - settled_reads_); }

    // Data-register reads the window answered so far.
    uint64_t window_data_reads() const {
        return window_data_reads_ + (run_start_ ? (uint64_t)(window_->next - run_start_) : 0);
    }

  private:
    bool dlab() const { return (lcr_ & LCR_DLAB) != 0; }
    bool can_send() const;
    void fill_receiver();
    void format_changed();
    uint8_t read_register(uint8_t offset, uint64_t &quiet);
    void write_register(uint8_t offset, uint8_t value);
    void settle();
    void open_window(uint64_t quiet);

    Line *line_;
    void (*taken_hook_)(uint8_t byte) = nullptr;
    PortWindow own_window_;
    PortWindow *window_;
    uint8_t rbr_, ier_, lcr_, mcr_, lsr_errors_, msr_, scr_, dll_, dlm_, fcr_;
    bool rx_full_;
    bool fcr_written_;
    bool window_on_ = true;
    uint64_t status_reads_ = 0;           // status reads settled so far
    uint64_t settled_reads_ = 0;          // the window's count of reads when last settled
    uint64_t window_data_reads_ = 0;      // data reads the window answered, settled
    const uint8_t *run_start_ = nullptr;  // the run the window hands out, while there is one
};
