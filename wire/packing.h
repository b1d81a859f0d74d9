// The packed block of RPACK and WPACK, as every end builds and reads it: a kind byte (raw or
// runs), the body's length (a word), the body, and the CRC-32 of the plain bytes (4 bytes, low
// first). The runs encoding, its one encoder (every end packs a block to the same bytes) and its
// decoder, which never writes past the plain block it is given. Pure functions over the
// caller's buffers: no allocation, usable from link/ and monitor/.
#pragma once

#include <cstddef>
#include <cstdint>

// The most plain bytes one packed request moves: a count beyond it is refused.
constexpr uint16_t PACK_COUNT_MAX = 4096;
constexpr int PACK_HEADER_BYTES = 3;  // the kind and the body's length
constexpr int PACK_CRC_BYTES = 4;     // the CRC-32 of the plain bytes after the body
constexpr int PACK_OVERHEAD = PACK_HEADER_BYTES + PACK_CRC_BYTES;
// A packed block's bytes at most: a raw body of PACK_COUNT_MAX bytes and the rest.
constexpr int PACK_BLOCK_MAX = PACK_COUNT_MAX + PACK_OVERHEAD;

enum : uint8_t {
    PACK_RAW = 0x00,   // the body is the plain bytes; its length is the count
    PACK_RUNS = 0x01,  // the body is runs and literals, shorter than the count
};

// The runs encoding: a byte c of 00..7F is followed by c + 1 literal bytes; a byte c of 80..FF
// by a byte n and a value, (c & 7F) * 256 + n + 1 copies of the value.
constexpr uint8_t PACK_LITERAL_MAX = 128;  // literal bytes after one control byte
constexpr uint16_t PACK_RUN_MAX = 32768;   // copies in one run
constexpr uint16_t PACK_RUN_MIN = 4;       // the encoder's shortest run
constexpr uint8_t PACK_RUN_FLAG = 0x80;

// Equal bytes from plain[at] on, at most limit of them.
inline uint16_t pack_run_at(const uint8_t *plain, uint16_t count, uint16_t at, uint16_t limit) {
    uint16_t n = 1;
    while (n < limit && at + n < count && plain[at + n] == plain[at]) n++;
    return n;
}

// The runs body of count plain bytes in body (room for count bytes), the encoder every end
// uses: a run of PACK_RUN_MIN or more equal bytes is one run, anything else goes as literals
// of up to PACK_LITERAL_MAX bytes that end where such a run starts. Its length, or 0 when it
// would not be shorter than count (the block then goes raw).
inline uint16_t pack_runs(const uint8_t *plain, uint16_t count, uint8_t *body) {
    uint32_t out = 0;
    uint16_t at = 0;
    while (at < count) {
        uint16_t run = pack_run_at(plain, count, at, PACK_RUN_MAX);
        if (run >= PACK_RUN_MIN) {
            if (out + 3 >= count) return 0;
            body[out++] = static_cast<uint8_t>(PACK_RUN_FLAG | (run - 1) >> 8);
            body[out++] = static_cast<uint8_t>(run - 1);
            body[out++] = plain[at];
            at = static_cast<uint16_t>(at + run);
            continue;
        }
        uint16_t end = at;
        while (end < count && end - at < PACK_LITERAL_MAX &&
               pack_run_at(plain, count, end, PACK_RUN_MIN) < PACK_RUN_MIN)
            end++;
        if (out + 1 + (end - at) >= count) return 0;
        body[out++] = static_cast<uint8_t>(end - at - 1);
        for (uint16_t i = at; i < end; i++) body[out++] = plain[i];
        at = end;
    }
    return static_cast<uint16_t>(out);
}

// 1 when a header's kind and body length can belong to a block of count plain bytes: raw with
// the count as its length, or runs shorter than the count; count at most PACK_COUNT_MAX.
inline int pack_header_fits(uint8_t kind, uint16_t length, uint16_t count) {
    if (count > PACK_COUNT_MAX) return 0;
    if (kind == PACK_RAW) return length == count;
    return kind == PACK_RUNS && length < count;
}

// Decodes a body of the kind into exactly count plain bytes; 0 when it does not make exactly
// that many (a run or literal past the end, or a body that ends early). Nothing is written past
// plain[count - 1].
inline int unpack_body(uint8_t kind, const uint8_t *body, uint16_t length, uint8_t *plain,
                       uint16_t count) {
    if (!pack_header_fits(kind, length, count)) return 0;
    if (kind == PACK_RAW) {
        for (uint16_t i = 0; i < count; i++) plain[i] = body[i];
        return 1;
    }
    uint32_t in = 0, out = 0;
    while (in < length) {
        uint8_t c = body[in++];
        if (c & PACK_RUN_FLAG) {
            if (in + 2 > length) return 0;
            uint32_t n = ((c & 0x7Fu) << 8 | body[in]) + 1;
            uint8_t value = body[in + 1];
            in += 2;
            if (out + n > count) return 0;
            while (n--) plain[out++] = value;
        } else {
            uint32_t n = c + 1u;
            if (in + n > length || out + n > count) return 0;
            while (n--) plain[out++] = body[in++];
        }
    }
    return out == count;
}

// Lays out the packed block of count plain bytes (at most PACK_COUNT_MAX) whose CRC-32 is crc:
// runs when they are shorter, raw otherwise. block needs room for PACK_BLOCK_MAX bytes. Its
// length in bytes.
inline uint16_t pack_block(const uint8_t *plain, uint16_t count, uint32_t crc, uint8_t *block) {
    uint8_t *body = block + PACK_HEADER_BYTES;
    uint16_t length = pack_runs(plain, count, body);
    block[0] = length ? PACK_RUNS : PACK_RAW;
    if (!length) {
        length = count;
        for (uint16_t i = 0; i < count; i++) body[i] = plain[i];
    }
    block[1] = static_cast<uint8_t>(length);
    block[2] = static_cast<uint8_t>(length >> 8);
    for (int i = 0; i < PACK_CRC_BYTES; i++)
        body[length + i] = static_cast<uint8_t>(crc >> (8 * i));
    return static_cast<uint16_t>(PACK_OVERHEAD + length);
}

// The body length a packed block's header names.
inline uint16_t pack_body_length(const uint8_t *block) {
    return static_cast<uint16_t>(block[1] | block[2] << 8);
}

// The CRC-32 a packed block of body length length carries after its body.
inline uint32_t pack_crc(const uint8_t *block, uint16_t length) {
    const uint8_t *c = block + PACK_HEADER_BYTES + length;
    return static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
           static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24;
}
