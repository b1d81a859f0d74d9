// port_in, port_out, key_waiting and the interrupt mask on Linux.
#include "platform/services.h"

#include <vector>

#include "link/platform.h"
#include "protocol/protocol.h"

// Sends the host's accesses to ports 0x3F8 to 0x3FF to one UART model and counts those to other
// ports as stray, answering such reads with 0xFF. Bytes written to the data register also pass
// through a frame parser, which tells new requests from repeated ones. The model, observers,
// keyboard and counters are shared by the whole program, without locking.
PortWindow port_window;

namespace {
constexpr uint16_t COM1 = 0x3F8;
Uart8250 uart(nullptr, &port_window, COM1);
Keyboard *keyboard = nullptr;
int masked = 0;
std::function<void(bool)> mask_observer;
uint64_t stray = 0;
uint64_t data_reads = 0;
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
    bool sync = payload.size() == 1 && payload[0] == protocol::CODE_SYNC;
    // A sync repeats only a sync just before it and leaves last_request alone, so a request still
    // counts as repeated after one: A, sync, sync, A gives one fresh and two repeats.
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
void platform_set_mask_observer(std::function<void(bool)> observer) {
    mask_observer = std::move(observer);
}
uint64_t platform_stray_port_accesses() {
    return stray;
}
uint64_t platform_data_reads() {
    // Reads served through the window do not pass port_in_call, so the model's own count is added.
    return data_reads + uart.window_data_reads();
}
RequestCounts platform_request_counts() {
    return request_counts;
}
void platform_set_port_observer(std::function<void(uint16_t, uint8_t, bool)> observer) {
    port_observer = std::move(observer);
    uart.use_window(!port_observer);  // every access must reach the observer
}

uint8_t port_in_call(uint16_t port) {
    if (port >= COM1 && port < COM1 + 8) {
        if (port == COM1) data_reads++;
        uint8_t value = uart.read((uint8_t)(port - COM1));
        if (port_observer) port_observer(port, value, false);
        return value;
    }
    stray++;
    return 0xFF;
}

void port_out(uint16_t port, uint8_t value) {
    if (port >= COM1 && port < COM1 + 8) {
        if (port_observer) port_observer(port, value, true);
        // While bit 7 of the line control is set, this port is the divisor's low byte, which would
        // corrupt the frame being parsed.
        if (port == COM1 && !(uart.line_control() & 0x80)) watch_sent(value);
        uart.write((uint8_t)(port - COM1), value);
        return;
    }
    stray++;
}

int key_waiting() {
    uart.sync();  // a keyboard may count the line's ticks
    return keyboard && keyboard->waiting() ? 1 : 0;
}

void mask_interrupts() {
    masked = 1;
    if (mask_observer) mask_observer(true);
}

void unmask_interrupts() {
    masked = 0;
    if (mask_observer) mask_observer(false);
}
