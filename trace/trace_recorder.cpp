// The recorder: one state machine that follows the host's side of every exchange from what
// the seam reports, and writes and counts the events.
#include <time.h>
#include <zlib.h>

#include <cstdio>
#include <iterator>

#include "platform/ports.h"
#include "trace/trace.h"
#include "trace/trace_format.h"
#include "wire/packing.h"

namespace {

// Rebuilds the host's exchanges with the target from the bytes it sends, the bytes it takes and
// its reads of the line status. wait_ is the state: a whole frame sets ANSWER, an ACK lets
// exchange_starts choose the next phase, a data phase or stop block leads to CHECKSUM, and a
// finished exchange returns to NONE. Events go through emit, which counts bytes and writes the
// line. name_, exchange_ and block_ describe the current exchange, so lines about an old one must
// be written before a new frame replaces them.
constexpr uint8_t TX_EMPTY = LSR_THR_EMPTY | LSR_TX_EMPTY;
// LSR_BREAK is left out: a byte flagged with break alone is written with errors=break but does not
// fail a reply or a completion.
constexpr uint8_t BAD_BITS = LSR_OVERRUN | LSR_PARITY | LSR_FRAMING;  // a bad received byte

using protocol::hex;

// " errors=parity,framing" for the line-status bits of a received byte; "" for none.
std::string errors_text(uint8_t errors) {
    std::string text;
    const struct {
        uint8_t bit;
        const char *name;
    } bits[] = {{LSR_OVERRUN, "overrun"},
                {LSR_PARITY, "parity"},
                {LSR_FRAMING, "framing"},
                {LSR_BREAK, "break"}};
    // The first name found brings the " errors=" prefix and later ones a comma, so the text can be
    // appended to other fields as it stands.
    for (const auto &b : bits) {
        if (errors & b.bit) text += std::string(text.empty() ? " errors=" : ",") + b.name;
    }
    return text;
}

// What a whole packed block of count plain bytes is: " block=000A kind=runs length=0003
// crc=C70633F4", then " ok" when its body decodes to exactly count bytes whose CRC-32 it
// carries, " bad" otherwise.
std::string packed_fields(const std::vector<uint8_t> &block, uint16_t count) {
    // The block must be whole: pack_crc reads the four bytes that follow the body. A length of
    // 0003 means 3 + 3 + 4 = 10 bytes, hence block=000A.
    uint16_t length = pack_body_length(block.data());
    uint32_t crc = pack_crc(block.data(), length);
    std::vector<uint8_t> plain(count);
    // unpack_body runs first and refuses a kind, length or count that do not fit together, so the
    // CRC is compared only over a fully decoded plain block.
    bool ok =
        unpack_body(block[0], block.data() + PACK_HEADER_BYTES, length, plain.data(), count) &&
        crc == static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), plain.data(), count));
    return " block=" + hex(static_cast<unsigned>(block.size()), 4) +
           " kind=" + protocol::packed_kind_text(block[0]) + " length=" + hex(length, 4) +
           " crc=" + hex(crc, 8) + (ok ? " ok" : " bad");
}

// What a stop block says: " reason=01 breakpoint detail=03".
std::string stop_fields(const std::vector<uint8_t> &block) {
    static const char *const names[] = {"?",    "breakpoint", "step",    "fault",
                                        "exit", "return",     "break-in"};
    // The reason byte indexes names, which has seven entries; 00 and anything from 07 up read "?".
    // The caller passes a block of at least two bytes.
    const char *name = block[0] < std::size(names) ? names[block[0]] : "?";
    return " reason=" + hex(block[0], 2) + " " + name + " detail=" + hex(block[1], 2);
}

}  // namespace

// The monotonic clock keeps differences right when the wall clock is set; its values mean
// something only relative to each other, as with start_ns_.
uint64_t LinkTrace::now_ns() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// Byte figures are added before the check of out_, so they stay complete when no trace is being
// written. An event given no direction adds to neither figure.
void LinkTrace::emit(const char *kind, const std::string &fields, Dir dir,
                     const std::vector<uint8_t> &bytes) {
    if (dir == HOST) figures_.bytes_sent += bytes.size();
    if (dir == TARGET) figures_.bytes_received += bytes.size();
    if (!out_) return;
    std::string line = trace::format_event((now_ns() - start_ns_) / 1000000, kind, fields,
                                           bytes.data(), bytes.size());
    std::fwrite(line.data(), 1, line.size(), out_);
}

// Writes a RATE event only when divisor or line control differ from the last pair; rate_known_
// lets the first pair through whatever its values. A change of lcr alone also writes a line,
// although the line shows just the divisor and baud.
void LinkTrace::format(uint16_t divisor, uint8_t lcr) {
    if (lcr & LCR_DLAB) return;  // the latch is open: the divisor is being written
    if (rate_known_ && divisor == divisor_ && lcr == lcr_) return;
    rate_known_ = true;
    divisor_ = divisor;
    lcr_ = lcr;
    // A divisor of 0 has no rate and must not reach the division.
    std::string baud = divisor ? std::to_string(UART_CLOCK / divisor) : "none";
    emit(trace::RATE, "divisor=" + hex(divisor, 4) + " baud=" + baud, NO_BYTES);
}

// Turns the host's port reads into status_read and taken. Of the writes, only the line control
// register matters here, for its latch bit; transmitted bytes are reported through sent.
void LinkTrace::port_access(uint16_t port, uint8_t value, bool write) {
    if (port < COM1_BASE || port >= COM1_BASE + UART_PORTS) return;
    uint16_t offset = port - COM1_BASE;
    if (write) {
        if (offset == UART_LCR) dlab_ = value & LCR_DLAB;
        return;
    }
    if (offset == UART_LSR) {
        // Status reads are the recorder's measure of waiting: timeouts are found by counting them,
        // not by the clock.
        status_read(value);
    } else if (offset == UART_DATA && !dlab_ && rx_present_) {
        // With the latch open this port is the divisor's low byte, not data. Clearing rx_present_
        // makes a second read of the same byte count for nothing.
        rx_present_ = false;
        taken(rx_byte_, rx_errors_);
    }
}

// Holds one received byte until the host reads the data port. A byte that arrives before the last
// was read replaces it, and the replaced one is never written as an event.
void LinkTrace::arrived(uint8_t byte, uint8_t errors) {
    rx_present_ = true;
    rx_byte_ = byte;
    rx_errors_ = errors;
}

// Follows the host's checks for a keystroke. A waiting key drops the current wait and transfer;
// active_ makes a run of such checks write one GIVEUP, until a check without a key, or a byte sent
// or taken, sets it again.
void LinkTrace::key_answer(bool waiting) {
    if (!waiting) {
        active_ = true;
        return;
    }
    wait_ = Wait::NONE;
    transfer_open_ = false;
    if (!active_) return;
    active_ = false;
    figures_.giveups++;
    emit(trace::GIVEUP, "key waiting", NO_BYTES);
}

// What the byte was comes from the platform, which reads the host's frames once.
void LinkTrace::sent(uint8_t byte) {
    active_ = true;
    busy_reads_ = 0;
    const HostFrames &frames = platform_host_frames();
    HostFrames::Kind kind = frames.last();
    if (kind == HostFrames::BREAK_IN) {  // the wait for the stop block goes on
        emit(trace::BREAK_IN, name_, HOST, {byte});
        return;
    }
    if (kind == HostFrames::DATA || kind == HostFrames::DATA_END) {
        // Bytes of a data phase bypass pending_, which holds only what may become a frame.
        block_.push_back(byte);
        if (kind == HostFrames::DATA_END) data_done();
        return;
    }
    // This must come before frame_done, which overwrites the name_ and exchange_ that the
    // abandoned lines are written with.
    if (wait_ != Wait::NONE) abandon_wait();
    pending_.push_back(byte);
    switch (kind) {
        case HostFrames::FRAME:
            frame_done();
            break;
        case HostFrames::BAD_LENGTH:
            emit(trace::SENT, "", HOST, pending_);
            pending_.clear();
            break;
        default:
            if (frames.hunting()) unframed();
            break;
    }
}

// Bytes sent while no frame was under way (all but a lead-in the parser keeps).
void LinkTrace::unframed() {
    // A lone lead-in byte may open the next frame, so it stays in pending_. If two lead-in bytes
    // arrive and the parser keeps just the second, the first is written as SENT and the second
    // waits.
    size_t keep = platform_host_frames().raw().size() == 1 && pending_.back() == LEAD_IN_1 ? 1 : 0;
    if (pending_.size() <= keep) return;
    std::vector<uint8_t> loose(pending_.begin(), pending_.end() - keep);
    emit(trace::SENT, "", HOST, loose);
    pending_.erase(pending_.begin(), pending_.end() - keep);
}

// Closes the gathering of a frame: writes stray bytes before it, decides which kind of event it
// is, and starts the wait for its answer.
void LinkTrace::frame_done() {
    const HostFrames &frames = platform_host_frames();
    const std::vector<uint8_t> &raw = frames.raw();
    // The frame is the tail of pending_: with 9 bytes pending and a frame of 7, the first 2 go out
    // as SENT.
    if (pending_.size() > raw.size()) {
        std::vector<uint8_t> loose(pending_.begin(), pending_.end() - raw.size());
        emit(trace::SENT, "", HOST, loose);
    }
    pending_.clear();
    payload_ = frames.payload();
    const char *name = protocol::request_name(payload_[0]);
    name_ = name ? name : "?";
    exchange_ = frames.exchange();
    std::string text = protocol::describe_request(payload_.data(), payload_.size());
    if (!frames.checksum_ok()) text += " bad-checksum";

    const char *kind = trace::FRAME;
    // Both conditions matter: the same frame sent again after a success is a new request and is
    // counted as one.
    if (raw == last_frame_ && last_failed_) {
        kind = trace::RESEND;
        figures_.resends++;
    } else {
        if (masked_ && payload_.size() == 1 && payload_[0] == SYNC) {
            kind = trace::RECOVERY;
        }
        figures_.requests[name_]++;
    }
    emit(kind, text, HOST, raw);

    // A block transfer runs from its first frame to its good checksum; a recovery SYNC and
    // the repeats in between belong to it.
    if (exchange_.data != Request::NO_DATA) {
        // The same frame while its transfer is open keeps the old start time, so retries count
        // towards the transfer's duration.
        if (!transfer_open_ || transfer_frame_ != raw) {
            transfer_open_ = true;
            transfer_frame_ = raw;
            transfer_start_ns_ = now_ns();
        }
    } else if (kind != trace::RECOVERY && kind != trace::RESEND) {
        transfer_open_ = false;
    }
    // Set only after the comparison with the previous frame above; the new frame starts with no
    // failure against it.
    last_frame_ = raw;
    last_failed_ = false;
    wait_ = Wait::ANSWER;
    empty_reads_ = 0;
}

// The frame was acknowledged: what the request moves next.
void LinkTrace::exchange_starts() {
    // block_ serves replies, data and stop blocks alike, so leftovers of the last exchange must go
    // before the first byte.
    block_.clear();
    block_errors_ = 0;
    check_bytes_.clear();
    check_index_ = 0;
    check_value_ = 0;
    bool stop = payload_[0] == RUN || payload_[0] == STEP;
    // Tested before the data cases: this block also comes from the target but is written as STOP,
    // not DATA.
    if (stop && exchange_.data == Request::FROM_TARGET) {
        wait_ = Wait::STOP;
    } else if (exchange_.reply) {
        wait_ = Wait::REPLY;
    } else if (exchange_.completion) {
        wait_ = Wait::COMPLETION;
    } else if (exchange_.data == Request::FROM_TARGET) {
        wait_ = Wait::DATA_IN;
        // A phase without bytes gets no byte to end it, so it is closed here. wait_ is set first
        // because data_done takes the direction from it.
        if (data_bytes_left() == 0) data_done();
    } else if (exchange_.data == Request::TO_TARGET) {
        wait_ = Wait::DATA_OUT;
        if (data_bytes_left() == 0) data_done();
    } else {
        wait_ = Wait::NONE;
    }
}

// Gives a byte the host has read its meaning from wait_, and moves wait_ on when the phase is
// complete.
void LinkTrace::taken(uint8_t byte, uint8_t errors) {
    active_ = true;
    empty_reads_ = 0;
    std::vector<uint8_t> one{byte};
    bool bad = errors & BAD_BITS;
    switch (wait_) {
        case Wait::NONE:
        case Wait::DATA_OUT:
            // The text starts the fields here, so its leading space is cut off.
            emit(trace::DISCARD, errors_text(errors).substr(errors ? 1 : 0), TARGET, one);
            break;
        case Wait::ANSWER:
            // The byte's value alone decides: line errors are written but do not turn an ACK into
            // a failure, and any value other than ACK is a request to resend.
            emit(trace::ANSWER, (byte == ACK ? "ACK" : "resend") + errors_text(errors), TARGET,
                 one);
            if (byte == ACK) {
                exchange_starts();
            } else {
                last_failed_ = true;
                wait_ = Wait::NONE;
            }
            break;
        case Wait::REPLY:
            block_.push_back(byte);
            // A bad byte ends the reply at once, even if another was due; the line carries the
            // bytes so far.
            if (bad) {
                emit(trace::REPLY, name_ + " bad" + errors_text(errors), TARGET, block_);
                last_failed_ = true;
                wait_ = Wait::NONE;
            } else if (block_.size() == static_cast<size_t>(exchange_.reply)) {
                // Words come low byte first: 34 then 12 gives 1234, printed with four digits.
                unsigned value = block_.size() == 2 ? block_[0] | block_[1] << 8 : block_[0];
                emit(trace::REPLY,
                     name_ + " value=" + hex(value, 2 * block_.size()) + errors_text(errors),
                     TARGET, block_);
                wait_ = Wait::NONE;
            }
            break;
        case Wait::DATA_IN:
            block_.push_back(byte);
            // An error does not end the phase, since the count must still be reached; the total
            // goes into the DATA line.
            if (errors) block_errors_++;
            if (data_bytes_left() == 0) data_done();
            break;
        case Wait::CHECKSUM:
            check_bytes_.push_back(byte);
            // The index, not the number of bytes received, places the byte: if the low byte timed
            // out, a 12 arriving next is the high byte and gives 1200.
            check_value_ |= static_cast<uint16_t>(byte << (8 * check_index_));
            if (++check_index_ == 2) checksum_done();
            break;
        case Wait::STOP:
            stop_byte(byte, errors);
            break;
        case Wait::COMPLETION:
            if (bad) {
                // wait_ stays at COMPLETION, so the next byte is read as the completion.
                emit(trace::REPLY, "CALL bad" + errors_text(errors), TARGET, one);
            } else {
                emit(trace::REPLY,
                     "CALL completion=" + hex(byte, 2) +
                         (byte == COMPLETION_OK ? " ok" : " failed") + errors_text(errors),
                     TARGET, one);
                wait_ = Wait::NONE;
            }
            break;
    }
}

// Bytes of the data phase still to come: a packed block's size is in its header.
uint32_t LinkTrace::data_bytes_left() const {
    if (exchange_.packed) return protocol::packed_bytes_left(block_.data(), block_.size());
    // The test keeps the unsigned subtraction from wrapping when the block already has its count.
    return block_.size() < exchange_.count ? exchange_.count - block_.size() : 0;
}

// A byte of RUN's or STEP's stop block: once both are in, the checksum comes next.
void LinkTrace::stop_byte(uint8_t byte, uint8_t errors) {
    block_.push_back(byte);
    if (errors) block_errors_++;
    if (block_.size() < STOP_BYTES) return;
    std::string fields = name_ + stop_fields(block_);
    if (block_errors_) fields += " errors=" + std::to_string(block_errors_);
    emit(trace::STOP, fields, TARGET, block_);
    // The checksum covers the block's bytes as received, and is compared when both checksum bytes
    // are in.
    expected_ = checksum(block_.data(), block_.size());
    wait_ = Wait::CHECKSUM;
    empty_reads_ = 0;
}

// The data phase is complete: the checksum comes next.
void LinkTrace::data_done() {
    // Read before wait_ changes below; a phase the host sends ends here through sent, one it
    // receives through taken.
    bool in = wait_ == Wait::DATA_IN;
    std::string fields =
        std::string(in ? "from-target" : "to-target") + " count=" + hex(exchange_.count, 4);
    // count= is the number of plain bytes, while the line carries the packed ones; the block=
    // added here is the size parse_event holds the bytes to.
    if (exchange_.packed) fields += packed_fields(block_, exchange_.count);
    if (block_errors_) fields += " errors=" + std::to_string(block_errors_);
    emit(trace::DATA, fields, in ? TARGET : HOST, block_);
    // For a packed block this sums the packed bytes that crossed the line, not the plain ones; the
    // CRC covers those.
    expected_ = checksum(block_.data(), block_.size());
    wait_ = Wait::CHECKSUM;
    empty_reads_ = 0;
}

// Compares the two sums and, on a match, closes the transfer and its timing.
void LinkTrace::checksum_done() {
    bool ok = check_value_ == expected_;
    std::string fields = "expected=" + hex(expected_, 4) + " received=" + hex(check_value_, 4) +
                         (ok ? " ok" : " bad");
    emit(trace::CHECKSUM, fields, TARGET, check_bytes_);
    wait_ = Wait::NONE;
    // The transfer stays open, so a repeat of its frame goes on with the first start time.
    // last_failed_ is not set, so after a bad checksum that repeat is a FRAME, not a RESEND.
    if (!ok) {
        figures_.checksum_failures++;
        return;
    }
    if (!transfer_open_) return;
    transfer_open_ = false;
    uint64_t took = now_ns() - transfer_start_ns_;
    // More bytes win, and time only breaks ties: after 256 bytes in 40 ms, 256 in 60 ms replaces
    // it but 128 in 90 ms does not.
    if (exchange_.count > figures_.longest_bytes ||
        (exchange_.count == figures_.longest_bytes && took > figures_.longest_ns)) {
        figures_.longest_request = name_;
        figures_.longest_bytes = exchange_.count;
        figures_.longest_ns = took;
        figures_.longest_divisor = divisor_;
        figures_.longest_lcr = lcr_;
    }
}

// Counts status reads in a row that show no progress and reports a timeout when they reach the
// limit for the current wait.
void LinkTrace::status_read(uint8_t lsr) {
    // Outside a wait for a byte the host is sending a frame: a transmitter that stays busy
    // makes it try the byte again.
    if (wait_ == Wait::NONE && (lsr & TX_EMPTY) != TX_EMPTY) {
        if (++busy_reads_ == PUT_POLLS) {
            busy_reads_ = 0;
            figures_.timeouts++;
            emit(trace::TIMEOUT, "transmitter busy", NO_BYTES);
        }
        return;
    }
    busy_reads_ = 0;
    if (lsr & LSR_DATA_READY) {
        // Only an unbroken run of empty reads is a timeout, so any byte ready starts the count
        // again.
        empty_reads_ = 0;
        return;
    }
    uint32_t limit = 0;
    switch (wait_) {
        case Wait::DATA_IN:
            limit = DATA_POLLS;
            break;
        case Wait::ANSWER:
        case Wait::REPLY:
        case Wait::CHECKSUM:
        case Wait::COMPLETION:
            limit = GET_PASSES * GET_POLLS;
            break;
        case Wait::STOP:
            if (exchange_.until_stop) return;  // RUN's program may run for ever
            limit = GET_PASSES * GET_POLLS;
            break;
        default:
            return;
    }
    // The read that reaches the limit is the one that reports: with a limit of 100, the hundredth
    // empty read does.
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
                // The got= field is needed because count= names the full size, which the bytes on
                // this line fall short of.
                emit(trace::DATA,
                     "from-target count=" + hex(exchange_.count, 4) +
                         " got=" + hex(block_.size(), 4),
                     TARGET, block_);
            }
            // Positions count from 0: with 5 of 16 bytes in, the missing one is "data byte 0005 of
            // 0010".
            emit(trace::TIMEOUT,
                 "data byte " + hex(block_.size(), 4) + " of " +
                     hex(block_.size() + data_bytes_left(), 4),
                 NO_BYTES);
            wait_ = Wait::NONE;
            break;
        case Wait::CHECKSUM:
            if (check_index_ == 0) {
                emit(trace::TIMEOUT, "checksum low byte", NO_BYTES);
                // The wait goes on for the high byte, which index 1 will shift into place.
                check_index_ = 1;
            } else if (!check_bytes_.empty()) {
                // The low byte came before the wait ran out, so its CHECKSUM line goes first; with
                // low byte 34 it says received=0034.
                checksum_done();
                emit(trace::TIMEOUT, "checksum high byte", NO_BYTES);
            } else {
                emit(trace::TIMEOUT, "checksum high byte", NO_BYTES);
                checksum_done();
            }
            break;
        case Wait::COMPLETION:
            // wait_ is kept, so a slow CALL can write several of these lines and its completion is
            // still recognised later.
            emit(trace::TIMEOUT, "completion of CALL", NO_BYTES);
            break;
        case Wait::STOP:
            if (!block_.empty()) emit(trace::STOP, name_ + " incomplete", TARGET, block_);
            emit(trace::TIMEOUT, "stop block of " + name_, NO_BYTES);
            last_failed_ = true;
            wait_ = Wait::NONE;
            break;
        default:
            break;
    }
}

// The host sent while a byte was still awaited: the wait ended without the recorder seeing
// it run out. What arrived is written as it is.
void LinkTrace::abandon_wait() {
    // No TIMEOUT is written or counted here, and a wait in which nothing arrived leaves no line at
    // all.
    if (wait_ == Wait::DATA_IN && !block_.empty()) {
        emit(trace::DATA,
             "from-target count=" + hex(exchange_.count, 4) + " got=" + hex(block_.size(), 4),
             TARGET, block_);
    } else if ((wait_ == Wait::REPLY || wait_ == Wait::STOP) && !block_.empty()) {
        emit(wait_ == Wait::REPLY ? trace::REPLY : trace::STOP, name_ + " incomplete", TARGET,
             block_);
    } else if (wait_ == Wait::CHECKSUM && !check_bytes_.empty()) {
        emit(trace::CHECKSUM, "incomplete", TARGET, check_bytes_);
    }
    // A CALL whose completion was not awaited had its frame acknowledged, so sending the frame
    // again is a new request, not a RESEND.
    if (wait_ != Wait::COMPLETION) last_failed_ = true;
    wait_ = Wait::NONE;
}
