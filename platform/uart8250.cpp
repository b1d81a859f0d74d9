// 8250 register file: one switch per direction on the register offset and the DLAB bit, and
// the window over the line's promises.
#include "platform/uart8250.h"

#include "wire/wire.h"

namespace {
constexpr uint8_t TX_IDLE = LSR_THR_EMPTY | LSR_TX_EMPTY;
constexpr uint8_t MCR_LOOP = 0x10;
}  // namespace

Uart8250::Uart8250(Line *line, PortWindow *window, uint16_t base)
    : line_(line), window_(window ? window : &own_window_) {
    window_->status_port = (uint16_t)(base + UART_LSR);
    window_->data_port = (uint16_t)(base + UART_DATA);
    window_->run_status = LSR_DATA_READY | TX_IDLE;
    window_->quiet_status = TX_IDLE;
    settled_reads_ = window_->reads;
    reset();
}

void Uart8250::attach(Line *line) {
    settle();
    line_ = line;
}

void Uart8250::use_window(bool on) {
    settle();
    window_on_ = on;
}

// Takes back what the window answered: its status reads and the run's bytes the host took
// (a byte a status read showed and no data read took yet is in the receive buffer now), and
// reports them to the line. The window is closed afterwards.
void Uart8250::settle() {
    PortWindow &w = *window_;
    uint64_t reads = w.reads - settled_reads_;
    settled_reads_ = w.reads;
    status_reads_ += reads;
    size_t taken = 0;
    if (run_start_) {
        taken = (size_t)(w.next - run_start_);
        window_data_reads_ += taken;
        for (const uint8_t *b = run_start_; b < w.next && taken_hook_; b++) taken_hook_(*b);
        if (w.next != w.end && w.shown == w.next) {
            rbr_ = *w.next;
            rx_full_ = true;
            taken++;
        }
        run_start_ = nullptr;
    }
    w.next = w.end = w.shown = nullptr;
    w.quiet_end = w.reads;
    if ((reads || taken) && line_) line_->passed(reads, taken);
}

// Opens the window on what the line promises now: a run of received bytes while the
// receiver is empty, else the quiet spell of quiet status reads.
void Uart8250::open_window(uint64_t quiet) {
    PortWindow &w = *window_;
    if (!window_on_ || !line_ || (mcr_ & MCR_LOOP) || dlab()) return;
    if (!rx_full_ && !lsr_errors_ && line_->can_send()) {
        const uint8_t *bytes = nullptr;
        size_t count = line_->take_run(bytes);
        if (count) {
            run_start_ = w.next = bytes;
            w.end = bytes + count;
            return;
        }
    }
    w.quiet_end = quiet > UINT64_MAX - w.reads ? UINT64_MAX : w.reads + quiet;
}

void Uart8250::sync() {
    PortWindow &w = *window_;
    uint64_t left = w.quiet_end > w.reads ? w.quiet_end - w.reads : 0;
    settle();
    open_window(left);
}

void Uart8250::reset() {
    settle();
    rbr_ = 0;
    ier_ = 0;
    lcr_ = 0;
    mcr_ = 0;
    lsr_errors_ = 0;
    msr_ = 0;
    scr_ = 0;
    dll_ = 0;
    dlm_ = 0;
    fcr_ = 0;
    rx_full_ = false;
    fcr_written_ = false;
}

bool Uart8250::can_send() const {
    return (mcr_ & MCR_LOOP) || !line_ || line_->can_send();
}

// Moves a byte that has arrived on the line into the receive buffer, if it is empty.
void Uart8250::fill_receiver() {
    if (rx_full_ || !line_ || (mcr_ & MCR_LOOP)) return;
    uint8_t byte, errors;
    if (line_->receive(byte, errors)) {
        rbr_ = byte;
        lsr_errors_ |= errors & LSR_ERRORS;
        rx_full_ = true;
    }
}

void Uart8250::format_changed() {
    if (line_) line_->set_format(divisor(), lcr_);
}

uint8_t Uart8250::read(uint8_t offset) {
    uint8_t value;
    if (window_->read((uint16_t)(window_->data_port + (offset & (UART_PORTS - 1))), value))
        return value;
    settle();
    uint64_t quiet = 0;
    value = read_register(offset, quiet);
    open_window(quiet);
    return value;
}

void Uart8250::write(uint8_t offset, uint8_t value) {
    settle();
    write_register(offset, value);
    open_window(0);
}

// quiet: set to the status reads to come that the line promised to be quiet.
uint8_t Uart8250::read_register(uint8_t offset, uint64_t &quiet) {
    switch (offset & (UART_PORTS - 1)) {
        case UART_DATA:
            if (dlab()) return dll_;
            fill_receiver();
            if (rx_full_ && taken_hook_) taken_hook_(rbr_);
            rx_full_ = false;
            return rbr_;
        case UART_IER:
            return dlab() ? dlm_ : ier_;
        case UART_FCR:
            return 0x01;  // IIR: no interrupt pending, no FIFO
        case UART_LCR:
            return lcr_;
        case UART_MCR:
            return mcr_;
        case UART_LSR: {
            status_reads_++;
            if (line_) line_->tick(rx_full_);
            fill_receiver();
            uint8_t lsr = lsr_errors_;
            if (rx_full_) lsr |= LSR_DATA_READY;
            if (can_send()) lsr |= TX_IDLE;
            lsr_errors_ = 0;  // error bits clear when the status is read
            if (lsr == TX_IDLE && line_ && !(mcr_ & MCR_LOOP)) quiet = line_->take_quiet_ticks();
            return lsr;
        }
        case UART_MSR:
            // Loopback feeds RTS/DTR/OUT1/OUT2 back as CTS/DSR/RI/DCD.
            if (mcr_ & MCR_LOOP) return (uint8_t)((mcr_ & 0x0F) << 4);
            return msr_;
        default:
            return scr_;
    }
}

void Uart8250::write_register(uint8_t offset, uint8_t value) {
    switch (offset & (UART_PORTS - 1)) {
        case UART_DATA:
            if (dlab()) {
                dll_ = value;
                format_changed();
            } else if (mcr_ & MCR_LOOP) {
                if (rx_full_) lsr_errors_ |= LSR_OVERRUN;
                rbr_ = value;
                rx_full_ = true;
            } else if (line_) {
                line_->send(value);
            }
            break;
        case UART_IER:
            if (dlab()) {
                dlm_ = value;
                format_changed();
            } else {
                ier_ = value & 0x0F;
            }
            break;
        case UART_FCR:
            fcr_ = value;
            fcr_written_ = true;
            break;
        case UART_LCR:
            lcr_ = value;
            format_changed();
            break;
        case UART_MCR:
            mcr_ = value & 0x1F;
            if (line_) line_->set_modem(mcr_);
            break;
        case UART_LSR:
        case UART_MSR:
            break;  // status registers: writes have no effect
        default:
            scr_ = value;
            break;
    }
}
