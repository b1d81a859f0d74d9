// The recorder: a Line decorator, a Keyboard decorator and the port and mask hooks feed one
// state machine that follows the host's side of every exchange.
#include "platform/trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/console_input.h"
#include "platform/services.h"
#include "protocol/trace_format.h"

namespace {

constexpr uint16_t UART_BASE = 0x3F8;
constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t TX_EMPTY = 0x60;  // transmit holding register and transmitter empty
// Break is not among these bits. A reply or completion byte flagged only with break still counts
// as good, though its error text is written.
constexpr uint8_t BAD_BITS = 0x0E;  // overrun, parity, framing: a bad received byte

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// " errors=parity,framing" for the line-status bits of a received byte; "" for none.
std::string errors_text(uint8_t errors) {
    std::string text;
    const struct {
        uint8_t bit;
        const char *name;
    } bits[] = {{0x02, "overrun"}, {0x04, "parity"}, {0x08, "framing"}, {0x10, "break"}};
    for (const auto &b : bits) {
        // The first name brings the leading space and " errors=", later ones a comma, so the
        // result can be appended directly to other text.
        if (errors & b.bit) text += std::string(text.empty() ? " errors=" : ",") + b.name;
    }
    return text;
}

// Half bit times of one character in this line format.
int half_bits(uint8_t lcr) {
    // Bits 0 and 1 select 5 to 8 data bits. For lcr 0x03 that is 8 data bits: 2 * (1 start + 8) =
    // 18, plus 2 for one stop bit, gives 20 half bits, or 10 bit times.
    int data = 5 + (lcr & 3);
    int half = 2 * (1 + data + ((lcr & 0x08) ? 1 : 0));
    // Counting in halves keeps the 1.5 stop bits of a 5-bit character whole: lcr 0x04 gives 2 * 6
    // + 3 = 15.
    return half + ((lcr & 0x04) ? (data == 5 ? 3 : 4) : 2);
}

// Passes everything to the line behind it and tells the recorder what crossed.
class TraceLine : public Line {
  public:
    TraceLine(Line *inner, LinkTrace *trace) : inner_(inner), trace_(trace) {}
    void tick(bool rx_full) override {
        if (inner_) inner_->tick(rx_full);
    }
    bool receive(uint8_t &byte, uint8_t &errors) override {
        if (!inner_ || !inner_->receive(byte, errors)) return false;
        // Only notes that the byte has reached the receive buffer. It enters the state machine
        // when the host reads the data port, through port_access() and taken(). One slot is enough
        // because the UART model asks for no further byte while its buffer is full.
        trace_->arrived(byte, errors);
        return true;
    }
    // The UART model sees a non-null line even when nothing is behind it, so the wrapper has to
    // answer as the model does without a line: ready to send.
    bool can_send() override { return !inner_ || inner_->can_send(); }
    uint64_t take_quiet_ticks() override { return inner_ ? inner_->take_quiet_ticks() : 0; }
    // No runs: every byte that arrives is recorded through receive().
    void passed(uint64_t reads, size_t taken) override {
        if (inner_) inner_->passed(reads, taken);
    }
    void send(uint8_t byte) override {
        // The recorder changes state before the inner line sees the byte, so the request is on
        // record ahead of whatever the line does with it.
        trace_->sent(byte);
        if (inner_) inner_->send(byte);
    }
    void set_format(uint16_t divisor, uint8_t lcr) override {
        trace_->format(divisor, lcr);
        if (inner_) inner_->set_format(divisor, lcr);
    }
    void set_modem(uint8_t mcr) override {
        if (inner_) inner_->set_modem(mcr);
    }

  private:
    Line *inner_;
    LinkTrace *trace_;
};

// Asks the keyboard behind it and tells the recorder the answer.
class TraceKeyboard : public Keyboard {
  public:
    TraceKeyboard(Keyboard *inner, LinkTrace *trace) : inner_(inner), trace_(trace) {}
    bool waiting() override {
        bool answer = inner_->waiting();
        trace_->key_answer(answer);
        return answer;
    }

  private:
    Keyboard *inner_;
    LinkTrace *trace_;
};

}  // namespace

// Takes ownership of the stream. Event times are counted from this moment.
LinkTrace::LinkTrace(FILE *out) : out_(out), start_ns_(now_ns()) {}

LinkTrace::~LinkTrace() {
    // The hooks hold this object's address and lead to emit(), so they are removed before the
    // stream is closed.
    detach();
    if (out_) std::fclose(out_);
}

std::unique_ptr<LinkTrace> LinkTrace::create(const std::string &path, std::string &error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto trace = std::make_unique<LinkTrace>(f);
    trace->path_ = path;
    // The stream uses this memory until it is closed, so it belongs to the object; the destructor
    // closes the stream before members are destroyed. setvbuf() has to come before the first
    // output.
    trace->buffer_.resize(1 << 16);
    setvbuf(f, trace->buffer_.data(), _IOFBF, trace->buffer_.size());
    std::fputs(trace::HEADER, f);
    std::fputc('\n', f);
    // Pushing the header out now makes a file that can't be written fail here, not at the end of a
    // session. On failure the returning unique_ptr closes the stream.
    if (std::fflush(f) != 0 || std::ferror(f)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return trace;
}

uint64_t LinkTrace::now_ns() const {
    timespec ts;
    // The monotonic clock isn't moved by changes to the time of day, so differences between two
    // readings stay usable.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

void LinkTrace::attach(Line *line, Keyboard *keyboard) {
    inner_line_ = line;
    // A null line is wrapped too, so bytes the host sends to a dead line are still recorded.
    line_ = std::make_unique<TraceLine>(line, this);
    platform_uart().attach(line_.get());
    platform_set_port_observer(
        [this](uint16_t port, uint8_t value, bool write) { port_access(port, value, write); });
    platform_set_mask_observer([this](bool on) { masked(on); });
    // Without a keyboard the platform's own stays in place, and detach() leaves it alone as well.
    if (keyboard) {
        inner_keyboard_ = keyboard;
        keyboard_ = std::make_unique<TraceKeyboard>(keyboard, this);
        platform_set_keyboard(keyboard_.get());
    }
}

void LinkTrace::detach() {
    // line_ doubles as the attached flag, so the destructor can call this after an earlier
    // detach().
    if (!line_) return;
    // Attaching settles the UART's window, which may still report reads to the wrapper. The
    // wrappers are therefore destroyed only after everything points back to the inner objects.
    platform_uart().attach(inner_line_);
    platform_set_port_observer(nullptr);
    platform_set_mask_observer(nullptr);
    if (keyboard_) platform_set_keyboard(inner_keyboard_);
    line_.reset();
    keyboard_.reset();
}

void LinkTrace::flush() {
    if (out_) std::fflush(out_);
}

bool LinkTrace::finish(std::string &error) {
    if (!out_) return true;
    bool ok = std::fflush(out_) == 0 && !std::ferror(out_);
    int saved = errno;
    // fclose() stands first in the condition so that it runs even when the flush has failed.
    ok = std::fclose(out_) == 0 && ok;
    if (!ok && !saved) saved = errno;
    // Keeps the destructor from closing the stream again. Events after this point still update the
    // figures but write nothing.
    out_ = nullptr;
    if (!ok) error = "cannot write " + path_ + ": " + std::strerror(saved ? saved : EIO);
    return ok;
}

void LinkTrace::emit(const char *kind, const std::string &fields, Dir dir,
                     const std::vector<uint8_t> &bytes) {
    // Bytes are counted when their event is emitted, not when they cross, so those still held in
    // pending_ or block_ are not in the totals yet. Counting comes before the stream check and
    // works without a file.
    if (dir == HOST) figures_.bytes_sent += bytes.size();
    if (dir == TARGET) figures_.bytes_received += bytes.size();
    if (!out_) return;
    std::string line = trace::format_event((now_ns() - start_ns_) / 1000000, kind, fields,
                                           bytes.data(), bytes.size());
    std::fwrite(line.data(), 1, line.size(), out_);
}

void LinkTrace::format(uint16_t divisor, uint8_t lcr) {
    if (lcr & 0x80) return;  // the latch is open: the divisor is being written
    // The UART reports each write to the line control register, even one that changes nothing;
    // only a real change gets a line. rate_known_ lets the first setting through whatever its
    // values.
    if (rate_known_ && divisor == divisor_ && lcr == lcr_) return;
    rate_known_ = true;
    divisor_ = divisor;
    lcr_ = lcr;
    // Divisor 12 gives 115200 / 12 = 9600, written as "divisor=000C baud=9600". Divisor 0 has no
    // rate and must not be divided by.
    std::string baud = divisor ? std::to_string(115200 / divisor) : "none";
    emit(trace::RATE, "divisor=" + hex(divisor, 4) + " baud=" + baud, NO_BYTES);
}

void LinkTrace::port_access(uint16_t port, uint8_t value, bool write) {
    if (port < UART_BASE || port >= UART_BASE + 8) return;
    uint16_t offset = port - UART_BASE;
    if (write) {
        // With this bit set, offset 0 is the divisor latch, so a read there takes no received
        // byte.
        if (offset == 3) dlab_ = value & 0x80;
        return;
    }
    if (offset == 5) {
        status_read(value);
    } else if (offset == 0 && !dlab_ && rx_present_) {
        // Cleared first so that reading the data port again does not count the same byte twice.
        rx_present_ = false;
        taken(rx_byte_, rx_errors_);
    }
}

void LinkTrace::arrived(uint8_t byte, uint8_t errors) {
    rx_present_ = true;
    rx_byte_ = byte;
    rx_errors_ = errors;
}

void LinkTrace::key_answer(bool waiting) {
    // Finding no key only marks the host as active. A waiting key then counts as a give-up once,
    // and asking again with no activity in between writes nothing.
    if (!waiting) {
        active_ = true;
        return;
    }
    // A waiting key ends the current wait and closes the transfer, even when no give-up is
    // counted.
    wait_ = Wait::NONE;
    transfer_open_ = false;
    if (!active_) return;
    active_ = false;
    figures_.giveups++;
    emit(trace::GIVEUP, "key waiting", NO_BYTES);
}

void LinkTrace::sent(uint8_t byte) {
    active_ = true;
    busy_reads_ = 0;
    // Block bytes are not framed, so they bypass the parser; the count from the request tells
    // where the block ends.
    if (wait_ == Wait::DATA_OUT) {
        block_.push_back(byte);
        if (block_.size() == exchange_.count) data_done();
        return;
    }
    // Must come before the byte is queued, so that what had arrived is written ahead of the new
    // frame.
    if (wait_ != Wait::NONE) abandon_wait();
    pending_.push_back(byte);
    switch (parser_.feed(byte)) {
        case protocol::FrameParser::FRAME:
            frame_done();
            break;
        case protocol::FrameParser::BAD_LENGTH:
            // pending_ holds every sent byte not yet written, so loose bytes ahead of the rejected
            // frame go out in the same event.
            emit(trace::SENT, "", HOST, pending_);
            pending_.clear();
            break;
        case protocol::FrameParser::MORE:
            if (parser_.idle()) unframed();
            break;
    }
}

// Bytes sent while no frame was under way (all but a lead-in the parser keeps).
void LinkTrace::unframed() {
    // A lone lead-in may be the start of a frame. With 0x41 and then LEAD_IN_1 pending, 0x41 is
    // written as loose and the lead-in stays for the next call. sent() has just added a byte, so
    // back() is valid.
    size_t keep = parser_.raw().size() == 1 && pending_.back() == protocol::LEAD_IN_1 ? 1 : 0;
    if (pending_.size() <= keep) return;
    std::vector<uint8_t> loose(pending_.begin(), pending_.end() - keep);
    emit(trace::SENT, "", HOST, loose);
    pending_.erase(pending_.begin(), pending_.end() - keep);
}

void LinkTrace::frame_done() {
    const std::vector<uint8_t> &raw = parser_.raw();
    // Whatever precedes the frame was sent earlier and is written first. With 7 bytes pending and
    // a 5-byte frame, the first 2 are loose.
    if (pending_.size() > raw.size()) {
        std::vector<uint8_t> loose(pending_.begin(), pending_.end() - raw.size());
        emit(trace::SENT, "", HOST, loose);
    }
    pending_.clear();
    payload_ = parser_.payload();
    const char *name = protocol::request_name(payload_[0]);
    name_ = name ? name : "?";
    exchange_ = protocol::exchange_of(payload_.data(), payload_.size());
    std::string text = protocol::describe_request(payload_.data(), payload_.size());
    if (!parser_.checksum_ok()) text += " bad-checksum";

    const char *kind = trace::FRAME;
    // Both conditions are needed: the same bytes sent after a successful exchange are a new
    // request. A resend is counted apart and does not raise the request's own count.
    if (raw == last_frame_ && last_failed_) {
        kind = trace::RESEND;
        figures_.resends++;
    } else {
        if (masked_ && payload_.size() == 1 && payload_[0] == protocol::CODE_SYNC) {
            kind = trace::RECOVERY;
        }
        figures_.requests[name_]++;
    }
    emit(kind, text, HOST, raw);

    // A block transfer runs from its first frame to its good checksum; a recovery SYNC and
    // the repeats in between belong to it.
    if (exchange_.data != protocol::Exchange::NONE) {
        // Repeating the same frame keeps the first start time, so the duration includes failed
        // attempts and the recovery between them.
        if (!transfer_open_ || transfer_frame_ != raw) {
            transfer_open_ = true;
            transfer_frame_ = raw;
            transfer_start_ns_ = now_ns();
        }
    } else if (kind != trace::RECOVERY && kind != trace::RESEND) {
        transfer_open_ = false;
    }
    // This copy outlives the parser's buffer, which the next frame will overwrite.
    last_frame_ = raw;
    last_failed_ = false;
    wait_ = Wait::ANSWER;
    empty_reads_ = 0;
}

// The frame was acknowledged: what the request moves next.
void LinkTrace::exchange_starts() {
    block_.clear();
    block_errors_ = 0;
    check_bytes_.clear();
    check_index_ = 0;
    check_value_ = 0;
    // The order decides: a request with a reply never enters the completion or data phases here,
    // and one with a completion never enters a data phase.
    if (exchange_.reply) {
        wait_ = Wait::REPLY;
    } else if (exchange_.completion) {
        wait_ = Wait::COMPLETION;
    } else if (exchange_.data == protocol::Exchange::FROM_TARGET) {
        wait_ = Wait::DATA_IN;
        // An empty block has no last byte to end the phase, so it is ended here. wait_ must
        // already be set, because data_done() reads the direction from it.
        if (exchange_.count == 0) data_done();
    } else if (exchange_.data == protocol::Exchange::TO_TARGET) {
        wait_ = Wait::DATA_OUT;
        if (exchange_.count == 0) data_done();
    } else {
        wait_ = Wait::NONE;
    }
}

void LinkTrace::taken(uint8_t byte, uint8_t errors) {
    active_ = true;
    empty_reads_ = 0;
    std::vector<uint8_t> one{byte};
    bool bad = errors & BAD_BITS;
    switch (wait_) {
        // The host read a byte when none was due at this point in the exchange. The state stays as
        // it is.
        case Wait::NONE:
        case Wait::DATA_OUT:
            emit(trace::DISCARD, errors_text(errors).substr(errors ? 1 : 0), TARGET, one);
            break;
        case Wait::ANSWER:
            emit(trace::ANSWER,
                 (byte == protocol::ACK_BYTE ? "ACK" : "resend") + errors_text(errors), TARGET,
                 one);
            if (byte == protocol::ACK_BYTE) {
                exchange_starts();
            } else {
                // Any answer but ACK counts as a request to resend; the flag turns an identical
                // next frame into a RESEND.
                last_failed_ = true;
                wait_ = Wait::NONE;
            }
            break;
        case Wait::REPLY:
            block_.push_back(byte);
            // One damaged byte ends the reply at once, without waiting for the rest of it.
            if (bad) {
                emit(trace::REPLY, name_ + " bad" + errors_text(errors), TARGET, block_);
                last_failed_ = true;
                wait_ = Wait::NONE;
            } else if (block_.size() == static_cast<size_t>(exchange_.reply)) {
                // The low byte comes first: 34 12 is written as value=1234. A one-byte reply gets
                // two digits.
                unsigned value = block_.size() == 2 ? block_[0] | block_[1] << 8 : block_[0];
                emit(trace::REPLY,
                     name_ + " value=" + hex(value, 2 * block_.size()) + errors_text(errors),
                     TARGET, block_);
                wait_ = Wait::NONE;
            }
            break;
        case Wait::DATA_IN:
            block_.push_back(byte);
            // Counts damaged bytes, not error bits: a byte with both parity and framing errors
            // adds one.
            if (errors) block_errors_++;
            if (block_.size() == exchange_.count) data_done();
            break;
        case Wait::CHECKSUM:
            check_bytes_.push_back(byte);
            // Low byte first: CD then AB gives ABCD. If the low byte timed out, the index is
            // already 1 and this byte becomes the high half.
            check_value_ |= static_cast<uint16_t>(byte << (8 * check_index_));
            if (++check_index_ == 2) checksum_done();
            break;
        case Wait::COMPLETION:
            // A damaged byte is written but does not end the wait, so the next byte is still read
            // as the completion.
            if (bad) {
                emit(trace::REPLY, "CALL bad" + errors_text(errors), TARGET, one);
            } else {
                emit(trace::REPLY,
                     "CALL completion=" + hex(byte, 2) +
                         (byte == protocol::ACK_BYTE ? " ok" : " failed") + errors_text(errors),
                     TARGET, one);
                wait_ = Wait::NONE;
            }
            break;
    }
}

// The data phase is complete: the checksum comes next.
void LinkTrace::data_done() {
    // Has to be read before wait_ moves on to CHECKSUM below.
    bool in = wait_ == Wait::DATA_IN;
    std::string fields =
        std::string(in ? "from-target" : "to-target") + " count=" + hex(exchange_.count, 4);
    if (block_errors_) fields += " errors=" + std::to_string(block_errors_);
    emit(trace::DATA, fields, in ? TARGET : HOST, block_);
    // Computed over the block as recorded. In both directions the target sends the checksum it is
    // compared with.
    expected_ = protocol::checksum(block_.data(), block_.size());
    wait_ = Wait::CHECKSUM;
    empty_reads_ = 0;
}

void LinkTrace::checksum_done() {
    bool ok = check_value_ == expected_;
    std::string fields = "expected=" + hex(expected_, 4) + " received=" + hex(check_value_, 4) +
                         (ok ? " ok" : " bad");
    emit(trace::CHECKSUM, fields, TARGET, check_bytes_);
    wait_ = Wait::NONE;
    if (!ok) {
        figures_.checksum_failures++;
        // The transfer stays open, so a repeat of the same frame goes on measuring from the first
        // attempt.
        return;
    }
    if (!transfer_open_) return;
    transfer_open_ = false;
    uint64_t took = now_ns() - transfer_start_ns_;
    // Size comes first and time only breaks ties: 512 bytes replace 256 however quick they were,
    // while another 512 must have taken longer. Divisor and format are saved along with it because
    // the rate may change later.
    if (exchange_.count > figures_.longest_bytes ||
        (exchange_.count == figures_.longest_bytes && took > figures_.longest_ns)) {
        figures_.longest_request = name_;
        figures_.longest_bytes = exchange_.count;
        figures_.longest_ns = took;
        figures_.longest_divisor = divisor_;
        figures_.longest_lcr = lcr_;
    }
}

void LinkTrace::status_read(uint8_t lsr) {
    // Outside a wait for a byte the host is sending a frame: a transmitter that stays busy
    // makes it try the byte again.
    if (wait_ == Wait::NONE && (lsr & TX_EMPTY) != TX_EMPTY) {
        if (++busy_reads_ == protocol::SEND_WAIT_READS) {
            busy_reads_ = 0;
            figures_.timeouts++;
            emit(trace::TIMEOUT, "transmitter busy", NO_BYTES);
        }
        return;
    }
    busy_reads_ = 0;
    if (lsr & LSR_DATA_READY) {
        empty_reads_ = 0;
        return;
    }
    uint32_t limit = 0;
    switch (wait_) {
        case Wait::DATA_IN:
            limit = protocol::DATA_WAIT_READS;
            break;
        case Wait::ANSWER:
        case Wait::REPLY:
        case Wait::CHECKSUM:
        case Wait::COMPLETION:
            limit = protocol::BYTE_WAIT_READS;
            break;
        // No byte is due from the target while a block is going out or no exchange is running, so
        // empty reads mean nothing there.
        default:
            return;
    }
    // Waits are measured in consecutive empty status reads, not in time. The read that reaches the
    // limit reports the time-out, and a read showing data starts the count again.
    if (++empty_reads_ < limit) return;
    empty_reads_ = 0;
    timed_out();
}

// A wait ran out. Lines whose bytes came before it go first; a line without bytes follows.
void LinkTrace::timed_out() {
    figures_.timeouts++;
    switch (wait_) {
        case Wait::ANSWER:
            emit(trace::TIMEOUT, "answer to " + name_, NO_BYTES);
            last_failed_ = true;
            wait_ = Wait::NONE;
            break;
        case Wait::REPLY:
            if (!block_.empty()) emit(trace::REPLY, name_ + " incomplete", TARGET, block_);
            emit(trace::TIMEOUT, "reply to " + name_, NO_BYTES);
            last_failed_ = true;
            wait_ = Wait::NONE;
            break;
        case Wait::DATA_IN:
            if (!block_.empty()) {
                emit(trace::DATA,
                     "from-target count=" + hex(exchange_.count, 4) +
                         " got=" + hex(block_.size(), 4),
                     TARGET, block_);
            }
            // The number received is also the zero-based index of the missing byte: after 16 of
            // 256 bytes this reads "data byte 0010 of 0100".
            emit(trace::TIMEOUT,
                 "data byte " + hex(block_.size(), 4) + " of " + hex(exchange_.count, 4), NO_BYTES);
            wait_ = Wait::NONE;
            break;
        case Wait::CHECKSUM:
            if (check_index_ == 0) {
                emit(trace::TIMEOUT, "checksum low byte", NO_BYTES);
                // The wait goes on for the high byte with a fresh count of reads, and the low half
                // stays 0.
                check_index_ = 1;
            } else if (!check_bytes_.empty()) {
                checksum_done();
                emit(trace::TIMEOUT, "checksum high byte", NO_BYTES);
            } else {
                emit(trace::TIMEOUT, "checksum high byte", NO_BYTES);
                checksum_done();
            }
            break;
        case Wait::COMPLETION:
            // wait_ is left alone, so the completion is still recognised if it comes later, and
            // each further full count of empty reads adds another time-out.
            emit(trace::TIMEOUT, "completion of CALL", NO_BYTES);
            break;
        default:
            break;
    }
}

// The host sent while a byte was still awaited: the wait ended without the recorder seeing
// it run out. What arrived is written as it is.
void LinkTrace::abandon_wait() {
    if (wait_ == Wait::DATA_IN && !block_.empty()) {
        emit(trace::DATA,
             "from-target count=" + hex(exchange_.count, 4) + " got=" + hex(block_.size(), 4),
             TARGET, block_);
    } else if (wait_ == Wait::REPLY && !block_.empty()) {
        emit(trace::REPLY, name_ + " incomplete", TARGET, block_);
    } else if (wait_ == Wait::CHECKSUM && !check_bytes_.empty()) {
        emit(trace::CHECKSUM, "incomplete", TARGET, check_bytes_);
    }
    // An overtaken completion does not mark the frame as failed, so sending the same CALL again
    // counts as a new request.
    if (wait_ != Wait::COMPLETION) last_failed_ = true;
    wait_ = Wait::NONE;
}

std::string LinkTrace::figures_text() const {
    const LinkFigures &f = figures_;
    std::string text = "rmon: link statistics\n  requests:";
    bool first = true;
    for (const auto &[name, count] : f.requests) {
        text += (first ? " " : ", ") + name + " " + std::to_string(count);
        first = false;
    }
    // first is still true only if the loop found no requests.
    if (first) text += " none";
    text += "\n  resends: " + std::to_string(f.resends) +
            "\n  checksum failures: " + std::to_string(f.checksum_failures) +
            "\n  time-outs: " + std::to_string(f.timeouts) +
            "\n  give-ups: " + std::to_string(f.giveups) +
            "\n  bytes sent: " + std::to_string(f.bytes_sent) +
            "\n  bytes received: " + std::to_string(f.bytes_received) + "\n  longest transfer: ";
    if (!f.longest_bytes) return text + "none\n";
    char line[200];
    // Divisor 0 would cause a division by zero below, so 1 stands in for it.
    uint16_t d = f.longest_divisor ? f.longest_divisor : 1;
    // The factor 2 matches the half bits. Divisor 12 with lcr 0x03 gives 230400 / (12 * 20) = 960
    // bytes per second; a measured 480 is then shown as 50%.
    double limit = 2.0 * 115200 / (double(d) * half_bits(f.longest_lcr));
    double ms = f.longest_ns / 1e6;
    text += f.longest_request + " " + std::to_string(f.longest_bytes) + " bytes in ";
    // Below one millisecond, whole numbers would show 0 or 1, so three decimals are kept.
    if (f.longest_ns < 1000000) {
        std::snprintf(line, sizeof line, "%.3f ms", ms);
    } else {
        std::snprintf(line, sizeof line, "%.0f ms", ms);
    }
    text += line;
    // With no measurable duration there is no rate to compute, and the text ends after the time.
    if (f.longest_ns) {
        double rate = f.longest_bytes / (f.longest_ns / 1e9);
        std::snprintf(line, sizeof line, ": %.0f B/s, %.0f%% of the line's %.0f B/s at %u baud",
                      rate, 100 * rate / limit, limit, 115200u / d);
        text += line;
    }
    return text + "\n";
}

namespace {

// Not owned. The hook uses it without a check, so the trace has to live as long as the console can
// call the hook; detach() does not remove it.
LinkTrace *session_trace = nullptr;
void (*previous_hook)(int) = nullptr;

// The trace is flushed whenever the console waits for the operator.
void session_hook(int reading) {
    // The earlier hook gets every call, but the flush happens only when reading is nonzero.
    // Between flushes, events may sit in the 64 KB stream buffer.
    if (previous_hook) previous_hook(reading);
    if (reading) session_trace->flush();
}

}  // namespace

void trace_operator_session(LinkTrace &trace, Line *line) {
    // Both pointers are set before the hook is installed, since session_hook() relies on them from
    // its first call.
    session_trace = &trace;
    previous_hook = console_reading_hook;
    console_reading_hook = session_hook;
    // Wraps whichever keyboard is installed now; detach() puts that same one back.
    trace.attach(line, platform_keyboard());
}
