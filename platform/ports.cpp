// port_in, port_out, key_waiting and the interrupt mask on Linux.
#include "platform/ports.h"

#include <vector>

#include "link/platform.h"
#include "protocol/protocol.h"
#include "wire/wire.h"

PortWindow port_window;

namespace {
Uart8250 uart(nullptr, &port_window, COM1_BASE);
Keyboard *keyboard = nullptr;
int masked = 0;
std::function<void(bool)> mask_observer;
uint64_t data_reads = 0;
uint64_t data_writes = 0;  // bytes sent through the data register
std::function<void(uint16_t, uint8_t, bool)> port_observer;

// The host's frames, as they leave through the data register.
protocol::FrameParser sent_frames;
std::vector<uint8_t> last_request;
bool last_was_sync = false;
RequestCounts request_counts;

void watch_sent(uint8_t byte) {
    if (sent_frames.feed(byte) != protocol::FrameParser::FRAME || !sent_frames.checksum_ok())
        return;
    const std::vector<uint8_t> &payload = sent_frames.payload();
    bool sync = payload.size() == 1 && payload[0] == SYNC;
    if (sync ? last_was_sync : sent_frames.raw() == last_request) {
        request_counts.repeats++;
    } else if (!sync) {
        request_counts.fresh++;
        last_request = sent_frames.raw();
    }
    last_was_sync = sync;
}
}  // namespace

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
    return request_counts;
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
        watch_sent(value);
    }
    uart.write((uint8_t)(port - COM1_BASE), value);
}

int key_waiting() {
    if (!keyboard) return 0;
    uart.sync();  // a keyboard may count the line's ticks
    return keyboard->waiting() ? 1 : 0;
}

void mask_interrupts() {
    masked = 1;
    if (mask_observer) mask_observer(true);
}

void unmask_interrupts() {
    masked = 0;
    if (mask_observer) mask_observer(false);
}
