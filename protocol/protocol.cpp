// Request catalogue, checksum, request text and the frame parser.
#include "protocol/protocol.h"

#include <cstdio>

namespace protocol {

namespace {

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

}  // namespace

const char *request_name(uint8_t code) {
    static const char *names[] = {"XREQ", "SYNC", "INB",  "INW",  "OUTB", "OUTW",
                                  "WMEM", "RMEM", "BAUD", "CALL", "RREG", "WREG"};
    return code < sizeof names / sizeof names[0] ? names[code] : nullptr;
}

int payload_length(uint8_t code) {
    switch (code) {
        case CODE_XREQ:
        case CODE_SYNC:
        case CODE_RREG:
        case CODE_WREG:
            return 1;
        case CODE_INB:
        case CODE_INW:
            return 3;
        case CODE_OUTB:
            return 4;
        case CODE_OUTW:
        case CODE_BAUD:
        case CODE_CALL:
            return 5;
        case CODE_WMEM:
        case CODE_RMEM:
            return 8;
    }
    return -1;
}

bool possible_frame_length(uint8_t length) {
    return length == 3 || length == 5 || length == 6 || length == 7 || length == 10;
}

uint16_t checksum(const uint8_t *bytes, size_t count) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + bytes[i]);
    return static_cast<uint16_t>(~sum);
}

std::string describe_request(const uint8_t *p, size_t length) {
    if (length == 0) return "empty payload";
    const char *name = request_name(p[0]);
    if (!name) return "request " + hex(p[0], 2);
    if (payload_length(p[0]) != static_cast<int>(length)) {
        return std::string(name) + " length=" + std::to_string(length);
    }
    std::string text = name;
    switch (p[0]) {
        case CODE_INB:
        case CODE_INW:
            text += " port=" + hex(word_at(p, 1), 4);
            break;
        case CODE_OUTB:
            text += " port=" + hex(word_at(p, 1), 4) + " value=" + hex(p[3], 2);
            break;
        case CODE_OUTW:
            text += " port=" + hex(word_at(p, 1), 4) + " value=" + hex(word_at(p, 3), 4);
            break;
        case CODE_WMEM:
        case CODE_RMEM:
            text += " space=" + hex(p[1], 2) + " seg=" + hex(word_at(p, 4), 4) +
                    " off=" + hex(word_at(p, 2), 4) + " count=" + hex(word_at(p, 6), 4);
            break;
        case CODE_BAUD:
            text += " format=" + hex(p[1], 2) + " divisor=" + hex(word_at(p, 2), 4) +
                    " tail=" + hex(p[4], 2);
            break;
        case CODE_CALL:
            text += " seg=" + hex(word_at(p, 3), 4) + " off=" + hex(word_at(p, 1), 4);
            break;
    }
    return text;
}

Exchange exchange_of(const uint8_t *p, size_t length) {
    Exchange e;
    if (length == 0 || payload_length(p[0]) != static_cast<int>(length)) return e;
    switch (p[0]) {
        case CODE_INB:
            e.reply = 1;
            break;
        case CODE_INW:
            e.reply = 2;
            break;
        case CODE_CALL:
            e.completion = true;
            break;
        case CODE_WMEM:
        case CODE_RMEM:
            e.data = p[0] == CODE_WMEM ? Exchange::TO_TARGET : Exchange::FROM_TARGET;
            e.count = word_at(p, 6);
            break;
        case CODE_RREG:
        case CODE_WREG:
            e.data = p[0] == CODE_WREG ? Exchange::TO_TARGET : Exchange::FROM_TARGET;
            e.count = REGISTER_BYTES;
            break;
    }
    return e;
}

std::string hex_text(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool parse_hex_text(const std::string &text, std::vector<uint8_t> &bytes) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    size_t i = 0, n = text.size();
    while (i < n) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (i + 1 >= n) return false;
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        if (i + 2 < n && text[i + 2] != ' ' && text[i + 2] != '\t') return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return true;
}

void FrameParser::reset() {
    state_ = HUNT;
    raw_.clear();
}

FrameParser::Result FrameParser::feed(uint8_t byte) {
    switch (state_) {
        case HUNT:
            if (byte == LEAD_IN_1) {
                raw_.assign(1, byte);
                state_ = LEAD;
            }
            return MORE;
        case LEAD:
            if (byte == LEAD_IN_2) {
                raw_.push_back(byte);
                state_ = LENGTH;
            } else if (byte != LEAD_IN_1) {
                reset();
            }
            return MORE;
        case LENGTH:
            raw_.push_back(byte);
            length_ = byte;
            payload_.clear();
            if (!possible_frame_length(byte)) {
                state_ = HUNT;
                return BAD_LENGTH;
            }
            state_ = PAYLOAD;
            return MORE;
        case PAYLOAD:
            raw_.push_back(byte);
            payload_.push_back(byte);
            if (payload_.size() == static_cast<size_t>(length_ - 2)) state_ = CHECK_LOW;
            return MORE;
        case CHECK_LOW:
            raw_.push_back(byte);
            check_ = byte;
            state_ = CHECK_HIGH;
            return MORE;
        case CHECK_HIGH:
            raw_.push_back(byte);
            check_ = static_cast<uint16_t>(check_ | byte << 8);
            state_ = HUNT;
            return FRAME;
    }
    return MORE;
}

}  // namespace protocol
