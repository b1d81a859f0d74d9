// Virtual-time line between the host's UART model and the simulated monitor.
#include "simulator/sim_line.h"

#include <algorithm>
#include <optional>

using namespace simtarget;

// One status read stands for 1 us, stretched at low rates so that the host's 65,536-read
// wait for a data byte spans at least four character times, as on the serial device.
static uint64_t tick_length(uint16_t divisor) {
    return status_read_us(divisor, LINE_8N1);
}

SimLine::SimLine(SimTarget &target, const SimLineOptions &options)
    : target_(target),
      pace_(options.pace),
      to_target_(options.faults, derive_seed(options.seed, 1), options.pace, false),
      to_host_(options.faults, derive_seed(options.seed, 2), options.pace, true),
      direct_(!options.pace && !options.faults.any_line()),
      tick_(tick_length(host_divisor_)) {
    target_.set_faults(options.faults, derive_seed(options.seed, 3));
}

// Bytes sent at another rate or format than the target's arrive garbled.
bool SimLine::garbled(const LineByte &in) const {
    return in.divisor != target_.divisor() || (host_lcr_ & ~LCR_DLAB) != LINE_8N1;
}

bool SimLine::host_format_matches(uint16_t other_divisor) const {
    return host_divisor_ == other_divisor && (host_lcr_ & ~LCR_DLAB) == LINE_8N1;
}

// Without pacing or line faults the target's answers stay in its own queue until the host
// takes them, which spares a copy of every byte.
// A program that RUN started runs for the line time since the last pump, before the bytes
// due now reach the target (a byte from the host breaks in where the program got to).
void SimLine::pump() {
    if (target_.busy() && now_ > run_clock_) {
        target_.run_for((now_ - run_clock_) * RUN_INSTRUCTIONS_PER_US);
        forward();
    }
    run_clock_ = now_;
    while (to_target_.ready(now_)) {
        LineByte in = to_target_.pop(now_);
        uint64_t quiet = now_ - last_in_;  // line time since the target's previous byte
        last_in_ = now_;
        target_.receive(garbled(in) ? garble(in.value, in.divisor, target_.divisor()) : in.value,
                        quiet);
        forward();
    }
}

// The target's answers onto the line toward the host (left in its queue on a direct line).
void SimLine::forward() {
    while (!direct_ && target_.output_ready()) {
        uint16_t sent_at = target_.divisor();  // the rate before a BAUD switch
        to_host_.push(target_.take_output(), sent_at, now_);
    }
}

void SimLine::tick(bool rx_full) {
    now_ += tick_;
    rx_full_ = rx_full;
    pump();
}

bool SimLine::receive(uint8_t &byte, uint8_t &errors) {
    pump();
    if (direct_) {
        if (rx_full_ || !target_.output_ready()) return false;
        uint16_t sent_at = target_.divisor();  // the rate before a BAUD switch
        byte = target_.take_output();
        errors = 0;
        if (!host_format_matches(sent_at)) {
            byte = garble(byte, sent_at, host_divisor_);
            errors = LSR_FRAMING;
        }
        return true;
    }
    if (rx_full_ || !to_host_.ready(now_)) return false;
    LineByte out = to_host_.pop(now_);
    byte = out.value;
    errors = out.errors;
    if (!host_format_matches(out.divisor)) {
        byte = garble(out.value, out.divisor, host_divisor_);
        errors |= LSR_FRAMING;
    }
    return true;
}

uint64_t SimLine::take_quiet_ticks() {
    if (direct_ && target_.output_ready()) return 0;
    uint64_t due = UINT64_MAX;
    for (const Channel *channel : {&to_target_, &to_host_}) {
        if (std::optional<uint64_t> at = channel->next_due()) due = std::min(due, *at);
    }
    // A running program's stop may come at any time: the line looks once a slice.
    if (target_.busy()) due = std::min(due, now_ + RUN_SLICE_US);
    if (due == UINT64_MAX) return UINT64_MAX;
    // The read whose tick reaches the due time must come to the line.
    return due > now_ ? (due - now_ - 1) / tick_ : 0;
}

size_t SimLine::take_run(const uint8_t *&bytes) {
    if (!direct_ || !host_format_matches(target_.divisor())) return 0;
    bytes = target_.output_data();
    return target_.output_size();
}

void SimLine::passed(uint64_t reads, size_t taken) {
    now_ += reads * tick_;
    rx_full_ = false;  // the last of the reads found the receiver empty, or took its byte
    if (taken) target_.consume_output(taken);
    pump();
}

bool SimLine::can_send() {
    return !pace_ || !sent_ || now_ >= last_send_ + char_ticks(host_divisor_);
}

void SimLine::send(uint8_t byte) {
    sent_ = true;
    last_send_ = now_;
    to_target_.push(byte, host_divisor_, now_);
    pump();
}

void SimLine::set_format(uint16_t divisor, uint8_t lcr) {
    host_divisor_ = divisor;
    host_lcr_ = lcr;
    tick_ = tick_length(divisor);
}
