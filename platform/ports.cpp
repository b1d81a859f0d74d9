// port_in, port_out, key_waiting and the interrupt mask on Linux.
#include "platform/ports.h"

#include "link/platform.h"
#include "wire/wire.h"

// Connects the host's port calls to one UART model at COM1_BASE. Reads that this window cannot
// answer arrive in port_in_call; writes pass the frame counter and any observer on their way to
// the model. The model shares the window, so counts and observers must allow for reads that never
// get here.
PortWindow port_window;

namespace {
Uart8250 uart(nullptr, &port_window, COM1_BASE);
Keyboard *keyboard = nullptr;
int masked = 0;
std::function<void(bool)> mask_observer;
uint64_t data_reads = 0;
uint64_t data_writes = 0;  // bytes sent through the data register
std::function<void(uint16_t, uint8_t, bool)> port_observer;

// The host's frames, read once as they leave through the data register.
HostFrames host_frames;

// The answer to a frame with a data phase of the host's, or a RUN's ACK and its stop block:
// only their first bytes count, so the model reports the bytes the host takes only while those
// are awaited.
void on_taken(uint8_t byte) {
    host_frames.taken(byte);
    if (!host_frames.watches_answers()) uart.set_taken_hook(nullptr);
}
}  // namespace

const HostFrames &platform_host_frames() {
    return host_frames;
}

Uart8250 &platform_uart() {
    return uart;
}
void platform_set_keyboard(Keyboard *k) {
    keyboard = k;
}
Keyboard *platform_keyboard() {
    return keyboard;
}
int platform_interrupts_masked() {
    return masked;
}
std::function<void(bool)> platform_set_mask_observer(std::function<void(bool)> observer) {
    std::swap(mask_observer, observer);
    return observer;
}
uint64_t platform_data_reads() {
    return data_reads + uart.window_data_reads();
}
uint64_t platform_line_bytes() {
    return platform_data_reads() + data_writes;
}
uint64_t platform_char_ns() {
    return char_time_ns(uart.divisor(), uart.line_control());
}
RequestCounts platform_request_counts() {
    return host_frames.counts();
}
std::function<void(uint16_t, uint8_t, bool)> platform_set_port_observer(
    std::function<void(uint16_t, uint8_t, bool)> observer) {
    std::swap(port_observer, observer);
    uart.use_window(!port_observer);  // every access must reach the observer
    return observer;
}

uint8_t port_in_call(uint16_t port) {
    if (port >= COM1_BASE && port < COM1_BASE + UART_PORTS) {
        if (port == COM1_BASE) data_reads++;
        uint8_t value = uart.read((uint8_t)(port - COM1_BASE));
        if (port_observer) port_observer(port, value, false);
        return value;
    }
    return 0xFF;  // no device there: the bus reads all ones
}

void port_out(uint16_t port, uint8_t value) {
    if (port < COM1_BASE || port >= COM1_BASE + UART_PORTS) return;  // no device there
    if (port_observer) port_observer(port, value, true);
    if (port == COM1_BASE && !(uart.line_control() & LCR_DLAB)) {
        data_writes++;
        // The answer the window handed over decides whether a data phase of the host's begins.
        if (host_frames.watches_answers()) uart.sync();
        host_frames.sent(value);
        uart.set_taken_hook(host_frames.watches_answers() ? on_taken : nullptr);
    }
    uart.write((uint8_t)(port - COM1_BASE), value);
}

int key_waiting() {
    if (!keyboard) return 0;
    uart.sync();  // a keyboard may count the line's ticks
    if (!keyboard->waiting()) return 0;
    host_frames.given_up();  // the host sends nothing more of a data phase under way
    return 1;
}

int key_take() {
    return keyboard && keyboard->take();
}

void mask_interrupts() {
    // A flag, not a nesting count: retry loops mask on each pass, and a single unmask undoes them
    // all. It is set before the observer runs, so the observer sees the new state.
    masked = 1;
    if (mask_observer) mask_observer(true);
}

void unmask_interrupts() {
    masked = 0;
    if (mask_observer) mask_observer(false);
}
