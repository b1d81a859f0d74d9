// 8250 register file: one switch per direction on the register offset and the DLAB bit.
#include "platform/uart8250.h"

#include "wire/wire.h"

namespace {
constexpr uint8_t TX_IDLE = LSR_THR_EMPTY | LSR_TX_EMPTY;
constexpr uint8_t MCR_LOOP = 0x10;
}  // namespace

void Uart8250::reset() {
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
    quiet_ = 0;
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
    switch (offset & (UART_PORTS - 1)) {
        case UART_DATA:
            if (dlab()) return dll_;
            fill_receiver();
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
            if (quiet_ > 0) {  // the line promised that nothing changes: idle costs no calls
                quiet_--;
                return TX_IDLE;
            }
            if (line_) line_->tick(rx_full_);
            fill_receiver();
            uint8_t lsr = lsr_errors_;
            if (rx_full_) lsr |= LSR_DATA_READY;
            if (can_send()) lsr |= TX_IDLE;
            lsr_errors_ = 0;  // error bits clear when the status is read
            if (lsr == TX_IDLE && line_ && !(mcr_ & MCR_LOOP)) quiet_ = line_->take_quiet_ticks();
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

void Uart8250::write(uint8_t offset, uint8_t value) {
    quiet_ = 0;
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
