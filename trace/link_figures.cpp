// The text of the link-health figures.
#include "trace/link_figures.h"

#include <cstdio>

namespace {

// "RMEM 4096 bytes in 361 ms: 11346 B/s, 98% of the line's 11520 B/s at 115200 baud".
std::string longest_text(const LinkFigures &f) {
    char line[200];
    // A divisor of 0 would make both the limit and the baud rate divide by zero, so it counts as 1
    // here.
    uint16_t d = f.longest_divisor ? f.longest_divisor : 1;
    // UART_CLOCK / d is the baud rate, and the 2.0 is there because the character is counted in
    // half bits: 8N1 has 20 of them, so divisor 1 gives 2 * 115200 / 20 = 11520 B/s.
    double limit = 2.0 * UART_CLOCK / (double(d) * char_half_bits(f.longest_lcr));
    double ms = f.longest_ns / 1e6;
    std::string text = f.longest_request + " " + std::to_string(f.longest_bytes) + " bytes in ";
    // Under 1 ms a whole number would round to 0 or 1, so three decimals are kept: 250000 ns
    // prints as 0.250 ms.
    if (f.longest_ns < 1000000) {
        std::snprintf(line, sizeof line, "%.3f ms", ms);
    } else {
        std::snprintf(line, sizeof line, "%.0f ms", ms);
    }
    text += line;
    // A time of 0 has no rate; the text then ends after the milliseconds.
    if (f.longest_ns) {
        double rate = f.longest_bytes / (f.longest_ns / 1e9);
        if (f.paced)
            std::snprintf(line, sizeof line, ": %.0f B/s, %.0f%% of the line's %.0f B/s at %u baud",
                          rate, 100 * rate / limit, limit, unsigned(UART_CLOCK / d));
        else
            std::snprintf(line, sizeof line, ": %.0f B/s at %u baud on a line that is not paced",
                          rate, unsigned(UART_CLOCK / d));
        text += line;
    }
    return text;
}

}  // namespace

std::string link_figures_text(const LinkFigures &f) {
    std::string text = "rmon: link statistics\n  requests:";
    bool first = true;
    for (const auto &[name, count] : f.requests) {
        text += (first ? " " : ", ") + name + " " + std::to_string(count);
        first = false;
    }
    // first is still true only when the map held no request.
    if (first) text += " none";
    text += "\n  resends: " + std::to_string(f.resends) +
            "\n  checksum failures: " + std::to_string(f.checksum_failures) +
            "\n  time-outs: " + std::to_string(f.timeouts) +
            "\n  give-ups: " + std::to_string(f.giveups) +
            "\n  bytes sent: " + std::to_string(f.bytes_sent) +
            "\n  bytes received: " + std::to_string(f.bytes_received) + "\n  longest transfer: ";
    if (!f.longest_bytes) return text + "none\n";
    return text + longest_text(f) + "\n";
}
