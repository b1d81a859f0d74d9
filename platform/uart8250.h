// A model of the 8250/16450 UART register file at the first serial port. Register reads and
// writes arrive here through port_in/port_out; the line side is a Line (serial device,
// simulated target or test peer).
#pragma once

#include <cstdint>

#include "line/line.h"
#include "wire/wire.h"

class Uart8250 {
  public:
    explicit Uart8250(Line *line = nullptr) : line_(line) { reset(); }

    // Connects the model to a line (or to nothing: a dead line that never answers).
    void attach(Line *line) {
        line_ = line;
        quiet_ = 0;
    }

    // Puts every register in its power-on state.
    void reset();

    // Reads the register at offset 0..7 from the base, with the register's read side effects.
    uint8_t read(uint8_t offset);

    // Writes the register at offset 0..7 from the base.
    void write(uint8_t offset, uint8_t value);

    // The divisor latch as programmed.
    uint16_t divisor() const { return (uint16_t)(dlm_ << 8 | dll_); }
    uint8_t line_control() const { return lcr_; }
    bool fifo_written() const { return fcr_written_; }

    // Number of line-status reads so far: the virtual clock of the in-process line.
    uint64_t status_reads() const { return status_reads_; }

  private:
    bool dlab() const { return (lcr_ & LCR_DLAB) != 0; }
    bool can_send() const;
    void fill_receiver();
    void format_changed();

    Line *line_;
    uint8_t rbr_, ier_, lcr_, mcr_, lsr_errors_, msr_, scr_, dll_, dlm_, fcr_;
    bool rx_full_;
    bool fcr_written_;
    uint64_t status_reads_ = 0;
    uint64_t quiet_ = 0;  // status reads the line has promised to stay quiet for
};
