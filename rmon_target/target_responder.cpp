// The simulated monitor served in real time: bytes through the two channels (or straight,
// without pacing and faults), answers owed to the host, text printed by target code.
#include "rmon_target/target_responder.h"

#include <algorithm>
#include <cstdio>

#include "rmon_target/pump.h"
#include "simulator/faults.h"

using namespace simtarget;

namespace {
// A monitor on a real line sends its answer before it reads the next frame. Here the pty would
// take in a host's requests faster than their answers leave, so the host's bytes wait (in
// held_in_, then in the pty) while this much of the answers is still owed.
constexpr size_t OWED_LIMIT = 64 * 1024;
}  // namespace

TargetResponder::TargetResponder(SimTarget &target, const TargetPort &port,
                                 const TargetOptions &options)
    : target_(target),
      port_(port),
      strict_(port.is_pty() && options.strict_speed),
      direct_(!options.pace && !options.faults.any_line()),
      to_target_(options.faults, derive_seed(options.seed, 1), options.pace, false),
      to_host_(options.faults, derive_seed(options.seed, 2), options.pace, false),
      held_sender_(target.divisor()),
      line_divisor_(target.divisor()) {
    target_.set_output_sink([this](char c) { printed_.push_back(c); });
    target_.set_faults(options.faults, derive_seed(options.seed, 3));
}

bool TargetResponder::room_for_answers(size_t owed) const {
    return owed + to_host_.size() < OWED_LIMIT;
}

uint64_t TargetResponder::quiet_since(uint64_t at, uint64_t previous) const {
    uint64_t from = std::max(previous, taking_since_);
    return at > from ? at - from : 0;
}

// quiet: real time since the host's previous byte, so that a frame the host left unfinished
// is dropped after the same silence as on a line.
void TargetResponder::take_in(uint8_t value, uint16_t sender, uint64_t quiet) {
    if (strict_ && sender != target_.divisor()) value = garble(value, sender, target_.divisor());
    target_.receive(value, quiet);
}

void TargetResponder::to_wire(uint8_t value, uint16_t sender, std::vector<uint8_t> &owed) const {
    uint16_t their = strict_ ? port_.host_divisor(target_.divisor()) : sender;
    owed.push_back(their == sender ? value : garble(value, sender, their));
}

// Without pacing or faults: the held-back bytes go in while there is room for their answers,
// which are owed at once.
void TargetResponder::take_held(std::vector<uint8_t> &owed) {
    while (direct_ && !held_in_.empty() && room_for_answers(owed.size())) {
        take_in(held_in_.front(), held_sender_, held_quiet_);
        held_quiet_ = 0;
        held_in_.pop_front();
        output_to_wire(owed);
    }
}

// Everything the target has made, in one piece: it was all sent at the target's rate of now,
// which a BAUD changes only once the last of it has gone.
void TargetResponder::output_to_wire(std::vector<uint8_t> &owed) {
    size_t count = target_.output_size();
    if (count == 0) return;
    const uint8_t *bytes = target_.output_data();
    uint16_t sent_at = target_.divisor();
    uint16_t their = strict_ ? port_.host_divisor(sent_at) : sent_at;
    if (their == sent_at) {
        owed.insert(owed.end(), bytes, bytes + count);
    } else {
        for (size_t i = 0; i < count; ++i) owed.push_back(garble(bytes[i], sent_at, their));
    }
    target_.consume_output(count);
}

// A paced byte moves at its own slot, one character time after the previous one's, however
// late this loop notices it: the line keeps its rate, and answers leave from the moment the
// target took the last byte in.
void TargetResponder::move_to_target(uint64_t now, std::vector<uint8_t> &owed) {
    while (room_for_answers(owed.size()) && to_target_.ready(now)) {
        uint64_t slot = *to_target_.next_due();
        LineByte in = to_target_.pop_due();
        take_in(in.value, in.divisor, quiet_since(slot, last_slot_));
        last_slot_ = slot;
        while (target_.output_ready()) {
            uint16_t sent_at = target_.divisor();
            to_host_.push(target_.take_output(), sent_at, slot);
        }
    }
}

// The answers that have crossed the line by now, once the port has taken what was owed.
void TargetResponder::move_to_host(uint64_t now, std::vector<uint8_t> &owed) {
    if (!owed.empty()) return;
    while (to_host_.ready(now)) {
        LineByte out = to_host_.pop_due();
        to_wire(out.value, out.divisor, owed);
    }
}

void TargetResponder::print_text() {
    if (printed_.empty()) return;
    std::fwrite(printed_.data(), 1, printed_.size(), stdout);
    std::fflush(stdout);
    printed_.clear();
}

// A program that RUN started runs one slice at each turn of the loop, after the host's bytes
// have gone in (one of them breaks in); its stop block leaves as any answer does.
void TargetResponder::run_program(uint64_t now, std::vector<uint8_t> &owed) {
    if (!target_.busy()) return;
    target_.run_for(RUN_SLICE_US * RUN_INSTRUCTIONS_PER_US);
    if (direct_) {
        output_to_wire(owed);
        return;
    }
    while (target_.output_ready()) {
        uint16_t sent_at = target_.divisor();
        to_host_.push(target_.take_output(), sent_at, now);
    }
}

void TargetResponder::advance(uint64_t now_us, std::vector<uint8_t> &owed) {
    take_held(owed);
    move_to_target(now_us, owed);
    run_program(now_us, owed);
    print_text();
    move_to_host(now_us, owed);
}

// A running program is always due: the loop waits for nothing while it emulates (one waiting
// in HLT waits for the host's byte like an idle target).
uint64_t TargetResponder::next_due(size_t owed) const {
    if (target_.busy()) return 0;
    uint64_t due = UINT64_MAX;
    if (auto at = to_target_.next_due(); at && room_for_answers(owed)) due = std::min(due, *at);
    if (owed == 0) {
        if (auto at = to_host_.next_due()) due = std::min(due, *at);
    }
    return due;
}

bool TargetResponder::awaits_host() const {
    return !target_.running() && held_in_.empty() && to_target_.empty() && to_host_.empty() &&
           !target_.output_ready();
}

bool TargetResponder::wants_input(size_t owed) {
    bool take = room_for_answers(owed) && held_in_.empty();
    if (take && !taking_) taking_since_ = now_us();
    taking_ = take;
    return take;
}

void TargetResponder::host_bytes(const uint8_t *bytes, size_t count, uint64_t at_us) {
    uint16_t sender = strict_ ? port_.host_divisor(target_.divisor()) : target_.divisor();
    if (direct_) {
        held_quiet_ = quiet_since(at_us, last_read_);
        last_read_ = at_us;
        held_sender_ = sender;
        held_in_.insert(held_in_.end(), bytes, bytes + count);
    } else {
        for (size_t i = 0; i < count; ++i) to_target_.push(bytes[i], sender, at_us);
    }
}

uint16_t TargetResponder::take_rate_switch() {
    if (!to_host_.empty() || target_.divisor() == line_divisor_) return 0;
    line_divisor_ = target_.divisor();
    return line_divisor_;
}

// What was still in flight toward the host is lost. (Bytes it left unread stay in the pty for
// the next host; a flush here cannot reach them and could eat that host's first bytes.)
bool TargetResponder::host_gone(std::vector<uint8_t> &owed) {
    to_host_.clear();
    owed.clear();
    held_in_.clear();
    return false;
}
