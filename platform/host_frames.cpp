// The host's frames and data phases, read once from the bytes it sends and takes.
#include "platform/host_frames.h"

HostFrames::Kind HostFrames::sent(uint8_t byte) {
    last_ = classify(byte);
    return last_;
}

// A packed block's size is in its header: once that is in, the rest of the block follows.
HostFrames::Kind HostFrames::classify(uint8_t byte) {
    if (running_) {
        running_ = false;
        return BREAK_IN;
    }
    if (data_left_ > 0) {
        data_left_--;
        if (exchange_.packed && header_have_ < PACK_HEADER_BYTES) {
            header_[header_have_++] = byte;
            if (header_have_ == PACK_HEADER_BYTES)
                data_left_ = protocol::packed_bytes_left(header_, PACK_HEADER_BYTES);
        }
        return data_left_ > 0 ? DATA : DATA_END;
    }
    awaiting_ack_ = false;
    switch (parser_.feed(byte)) {
        case protocol::FrameParser::MORE:
            return PART;
        case protocol::FrameParser::BAD_LENGTH:
            return BAD_LENGTH;
        case protocol::FrameParser::FRAME:
            break;
    }
    const std::vector<uint8_t> &p = parser_.payload();
    exchange_ = protocol::exchange_of(p.data(), p.size());
    repeat_ = false;
    if (!parser_.checksum_ok()) return FRAME;
    awaiting_ack_ =
        exchange_.data == Request::TO_TARGET && (exchange_.count > 0 || exchange_.packed);
    running_ = exchange_.until_stop;
    run_acked_ = false;
    bool sync = p.size() == 1 && p[0] == SYNC;
    repeat_ = sync ? last_was_sync_ : parser_.raw() == last_request_;
    if (repeat_) {
        counts_.repeats++;
    } else if (!sync) {
        counts_.fresh++;
        last_request_ = parser_.raw();
    }
    last_was_sync_ = sync;
    return FRAME;
}

// A RUN's first answer byte says whether it runs (ACK); any byte after the ACK is its stop
// block's: the program stopped.
void HostFrames::taken(uint8_t byte) {
    if (running_) {
        running_ = !run_acked_ && byte == ACK;
        run_acked_ = true;
    }
    if (awaiting_ack_ && byte == ACK) {
        data_left_ = exchange_.packed ? PACK_HEADER_BYTES : exchange_.count;
        header_have_ = 0;
    }
    awaiting_ack_ = false;
}

void HostFrames::given_up() {
    data_left_ = 0;
}

void HostFrames::reset() {
    *this = HostFrames();
}
