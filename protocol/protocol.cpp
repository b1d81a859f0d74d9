// Request text and exchanges from the request table, hex text, and the frame parser.
#include "protocol/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/packing.h"

namespace protocol {

// Interprets request payloads through the table behind find_request, converts bytes to and from
// hex text, and cuts a byte stream into frames. The request functions look up the first payload
// byte, and those given a whole payload also compare its length with the table before reading
// fields. FrameParser carries its state from one feed call to the next, so bytes must arrive in
// line order. Its buffers outlive a finished frame, so callers should read them before feeding
// more.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

const char *request_name(uint8_t code) {
    const Request *r = find_request(code);
    return r ? r->name : nullptr;
}

int payload_length(uint8_t code) {
    const Request *r = find_request(code);
    return r ? r->length : -1;
}

std::string describe_request(const uint8_t *p, size_t length) {
    if (length == 0) return "empty payload";
    const Request *r = find_request(p[0]);
    if (!r) return "request " + hex(p[0], 2);
    if (r->length != length) return std::string(r->name) + " length=" + std::to_string(length);
    std::string text = r->name;
    // The field list ends at the entry with a null name.
    for (const RequestField *f = r->fields; f->name; ++f) {
        std::string value = f->bytes == 2 ? hex(word_at(p, f->at), 4) : hex(p[f->at], 2);
        text += std::string(" ") + f->name + "=" + value;
    }
    return text;
}

Exchange exchange_of(const uint8_t *p, size_t length) {
    Exchange e;
    const Request *r = length ? find_request(p[0]) : nullptr;
    if (!r || r->length != length) return e;
    e.data = r->data;
    if (r->data != Request::NO_DATA)
        e.count = r->count_at ? word_at(p, r->count_at) : r->block_bytes;
    e.reply = r->reply;
    e.completion = r->completion;
    e.packed = r->packed;
    e.until_stop = r->code == RUN;
    return e;
}

uint32_t packed_bytes_left(const uint8_t *block, size_t have) {
    if (have < PACK_HEADER_BYTES) return static_cast<uint32_t>(PACK_HEADER_BYTES - have);
    size_t whole = PACK_OVERHEAD + size_t{pack_body_length(block)};
    return whole > have ? static_cast<uint32_t>(whole - have) : 0;
}

std::string packed_kind_text(uint8_t kind) {
    if (kind == PACK_RAW) return "raw";
    if (kind == PACK_RUNS) return "runs";
    return hex(kind, 2);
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

// Appends to bytes without clearing it, and pairs read before an error stay there: "55 A" fails
// with 55 already added. Blank text succeeds and adds nothing.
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
        // Pairs must be separated, so "55AA" is refused.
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
            // A repeated first lead-in byte keeps the state, so 55 55 AA still opens a frame, with
            // a single 55 in raw_.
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
                // Not reset(), which would clear raw_: the caller can still see the refused bytes.
                state_ = HUNT;
                return BAD_LENGTH;
            }
            state_ = PAYLOAD;
            return MORE;
        case PAYLOAD:
            raw_.push_back(byte);
            payload_.push_back(byte);
            // The length byte counts the payload plus two: 03 means one payload byte. The test
            // follows the push, so a length below 3 would never match.
            if (payload_.size() == static_cast<size_t>(length_ - 2)) state_ = CHECK_LOW;
            return MORE;
        case CHECK_LOW:
            raw_.push_back(byte);
            check_ = byte;
            state_ = CHECK_HIGH;
            return MORE;
        case CHECK_HIGH:
            raw_.push_back(byte);
            // The low byte came first: 34 then 12 gives 0x1234.
            check_ = static_cast<uint16_t>(check_ | byte << 8);
            state_ = HUNT;
            return FRAME;
    }
    return MORE;
}

}  // namespace protocol

namespace protocol {

namespace {

// The request named by the text's first word; nullptr when it names none.
const Request *request_named(const std::string &name) {
    for (const Request &r : REQUESTS)
        if (name == r.name) return &r;
    return nullptr;
}

// The hex number after label in text, or -1.
long labelled(const std::string &text, const char *label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + std::strlen(label), nullptr, 16);
}

}  // namespace

long LogRecord::field(const char *name) const {
    for (const auto &[key, value] : fields)
        if (key == name) return value;
    return -1;
}

bool read_log_line(const std::string &line, LogRecord &record) {
    record = LogRecord();
    size_t answer = line.find(LOG_ACK);
    record.acked = answer != std::string::npos;
    if (!record.acked) answer = line.find(LOG_REFUSED);
    if (answer == std::string::npos) return false;
    std::string head = line.substr(0, answer), tail = line.substr(answer);
    size_t blank = head.find(' ');
    if (!request_named(head.substr(0, blank))) return false;
    record.request = head.substr(0, blank);
    while (blank != std::string::npos) {
        size_t start = blank + 1, equals = head.find('=', start);
        blank = head.find(' ', start);
        if (equals == std::string::npos || (blank != std::string::npos && equals > blank)) continue;
        record.fields.emplace_back(head.substr(start, equals - start),
                                   (unsigned)std::strtoul(head.c_str() + equals + 1, nullptr, 16));
    }
    record.injected_nak = !record.acked && tail.find(LOG_INJECTED_NAK) != std::string::npos;
    if (record.acked) {
        record.sum = labelled(tail, LOG_SUM);
        record.value = labelled(tail, LOG_VALUE);
        record.length = labelled(tail, LOG_LENGTH);
        size_t kind = tail.find(LOG_KIND);
        if (kind != std::string::npos) {
            kind += std::strlen(LOG_KIND);
            record.kind = tail.substr(kind, tail.find_first_of(", ", kind) - kind);
        }
        record.bad_block = tail.find(LOG_BAD_BLOCK) != std::string::npos;
        record.stop = labelled(tail, LOG_STOP);
        if (record.stop >= 0) record.detail = labelled(tail, LOG_DETAIL);
    }
    return true;
}

}  // namespace protocol
