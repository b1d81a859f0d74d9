// The facts of the line that both ends and every tool share: the frame's lead-in and answers,
// the requests (code, mnemonic, payload length, fields, what follows the ACK), the memory
// spaces and sizes, the register block, the host's waits in status reads, the 8250's
// registers and bits, the link's start settings and the character time. Constants, one table
// and small pure functions only: no allocation, usable from link/ and monitor/.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Frames: 55 AA, a length byte (payload length + 2), the payload (first byte the request
// code), and the one's complement of the 16-bit sum of the payload, low byte first.

constexpr uint8_t LEAD_IN_1 = 0x55;      // first byte of every frame
constexpr uint8_t LEAD_IN_2 = 0xAA;      // second byte
constexpr uint8_t ACK = 0x33;            // the monitor's only positive answer to a frame
constexpr uint8_t NAK = 0x00;            // its answer to a frame it refuses
constexpr int LENGTH_EXTRA = 2;          // the length byte is the payload length plus this
constexpr uint8_t COMPLETION_OK = 0x33;  // CALL's completion byte after the code returned

// One's complement of the 16-bit sum of the bytes.
inline uint16_t checksum(const uint8_t *bytes, size_t count) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + bytes[i]);
    return static_cast<uint16_t>(~sum);
}

// The 16-bit little-endian word at bytes[at].
inline uint16_t word_at(const uint8_t *bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// ---- Requests.

// Request codes: the first payload byte of a frame.
enum : uint8_t {
    XREQ = 0x00,
    SYNC = 0x01,
    INB = 0x02,
    INW = 0x03,
    OUTB = 0x04,
    OUTW = 0x05,
    WMEM = 0x06,
    RMEM = 0x07,
    BAUD = 0x08,
    CALL = 0x09,
    RREG = 0x0A,
    WREG = 0x0B,
    // The monitor's extensions, which the host uses only once the operator has turned them on
    // and QUERY has said which there are; a monitor without them refuses these codes (00).
    QUERY = 0x0C,
    DIGEST = 0x0D,
    RPACK = 0x0E,
    WPACK = 0x0F,
    RUN = 0x10,
    STEP = 0x11,
};

// QUERY's answer block: version, 0, the feature bits (a word).
constexpr uint8_t QUERY_BYTES = 4;
constexpr uint8_t EXTENSIONS_VERSION = 1;
constexpr uint16_t FEATURE_DIGEST_MAIN = 0x0001;  // DIGEST of main memory
constexpr uint16_t FEATURE_DIGEST_CARD = 0x0002;  // DIGEST of card memory
constexpr uint16_t FEATURE_PACK_MAIN = 0x0004;    // RPACK and WPACK of main memory
constexpr uint16_t FEATURE_PACK_CARD = 0x0008;    // RPACK and WPACK of card memory
constexpr uint16_t FEATURE_RUN = 0x0010;          // RUN and STEP, with break-in
// DIGEST's answer block: the CRC-32 (zlib's: reflected, polynomial EDB88320, start FFFFFFFF,
// the result complemented) of the bytes an RMEM with the same fields would send.
constexpr uint8_t DIGEST_BYTES = 4;

// RUN's and STEP's stop block, sent once the program stopped: the reason and its detail.
constexpr uint8_t STOP_BYTES = 2;
enum : uint8_t {
    STOP_BREAKPOINT = 0x01,  // an INT 3 (detail 03); the saved IP is back on its CC byte
    STOP_STEP = 0x02,        // one instruction ran (detail 01)
    STOP_FAULT = 0x03,       // a CPU exception; detail the vector (00, 05, 06)
    STOP_EXIT = 0x04,        // INT 21h AH=4Ch; detail AL, the exit code
    STOP_RETURN = 0x05,      // the far return of code CALL started, into the monitor
    STOP_BREAK_IN = 0x06,    // a byte from the host while RUN's program ran
};
constexpr uint8_t BREAK_IN = 0x03;     // the byte rmon sends to stop a running program
constexpr uint8_t INT3_OPCODE = 0xCC;  // a breakpoint: the byte written into a program
// CALL's completion byte for code that reached an INT 3: stopped there as at a breakpoint.
constexpr uint8_t COMPLETION_BREAKPOINT = 0x42;

// The saved registers, in the order of the register block on the wire (one word each, low
// byte first).
enum : int {
    REG_AX,
    REG_BX,
    REG_CX,
    REG_DX,
    REG_DS,
    REG_SI,
    REG_ES,
    REG_DI,
    REG_CS,
    REG_IP,
    REG_SS,
    REG_SP,
    REG_BP,
    REG_FL,
    REG_COUNT
};
constexpr int REGISTER_BYTES = 2 * REG_COUNT;
inline constexpr char REG_NAMES[REG_COUNT][3] = {"AX", "BX", "CX", "DX", "DS", "SI", "ES",
                                                 "DI", "CS", "IP", "SS", "SP", "BP", "FL"};

// One field of a request's payload, as the trace and the logs name it.
struct RequestField {
    const char *name;  // "port"; nullptr ends the list
    uint8_t at;        // payload offset
    uint8_t bytes;     // 1: a byte, 2: a word, low byte first
};

// What a request is on the wire and what moves once its frame has been acknowledged.
struct Request {
    enum Data : uint8_t { NO_DATA, TO_TARGET, FROM_TARGET };
    uint8_t code;
    const char *name;        // mnemonic, "RMEM"
    uint8_t length;          // payload bytes, the code included
    RequestField fields[5];  // in the order they are written as text
    Data data;               // a data phase, closed by the receiver's 2-byte checksum
    uint8_t count_at;        // payload offset of the data phase's byte count; 0: block_bytes
    uint8_t block_bytes;     // bytes of a data phase of fixed size
    uint8_t reply;           // reply bytes after the ACK without a data phase (INB 1, INW 2)
    bool completion;         // one completion byte once the called code has run
    // The data phase is a packed block (wire/packing.h) of the count's plain bytes: its size is
    // in its header, at most the count and PACK_OVERHEAD.
    bool packed;
};

inline constexpr Request REQUESTS[] = {
    {XREQ, "XREQ", 1, {}, Request::NO_DATA, 0, 0, 0, false, false},
    {SYNC, "SYNC", 1, {}, Request::NO_DATA, 0, 0, 0, false, false},
    {INB, "INB", 3, {{"port", 1, 2}}, Request::NO_DATA, 0, 0, 1, false, false},
    {INW, "INW", 3, {{"port", 1, 2}}, Request::NO_DATA, 0, 0, 2, false, false},
    {OUTB, "OUTB", 4, {{"port", 1, 2}, {"value", 3, 1}}, Request::NO_DATA, 0, 0, 0, false, false},
    {OUTW, "OUTW", 5, {{"port", 1, 2}, {"value", 3, 2}}, Request::NO_DATA, 0, 0, 0, false, false},
    {WMEM,
     "WMEM",
     8,
     {{"space", 1, 1}, {"seg", 4, 2}, {"off", 2, 2}, {"count", 6, 2}},
     Request::TO_TARGET,
     6,
     0,
     0,
     false,
     false},
    {RMEM,
     "RMEM",
     8,
     {{"space", 1, 1}, {"seg", 4, 2}, {"off", 2, 2}, {"count", 6, 2}},
     Request::FROM_TARGET,
     6,
     0,
     0,
     false,
     false},
    {BAUD,
     "BAUD",
     5,
     {{"format", 1, 1}, {"divisor", 2, 2}, {"tail", 4, 1}},
     Request::NO_DATA,
     0,
     0,
     0,
     false,
     false},
    {CALL, "CALL", 5, {{"seg", 3, 2}, {"off", 1, 2}}, Request::NO_DATA, 0, 0, 0, true, false},
    {RREG, "RREG", 1, {}, Request::FROM_TARGET, 0, REGISTER_BYTES, 0, false, false},
    {WREG, "WREG", 1, {}, Request::TO_TARGET, 0, REGISTER_BYTES, 0, false, false},
    {QUERY, "QUERY", 1, {}, Request::FROM_TARGET, 0, QUERY_BYTES, 0, false, false},
    {DIGEST,
     "DIGEST",
     8,
     {{"space", 1, 1}, {"seg", 4, 2}, {"off", 2, 2}, {"count", 6, 2}},
     Request::FROM_TARGET,
     0,
     DIGEST_BYTES,
     0,
     false,
     false},
    {RPACK,
     "RPACK",
     8,
     {{"space", 1, 1}, {"seg", 4, 2}, {"off", 2, 2}, {"count", 6, 2}},
     Request::FROM_TARGET,
     6,
     0,
     0,
     false,
     true},
    {WPACK,
     "WPACK",
     8,
     {{"space", 1, 1}, {"seg", 4, 2}, {"off", 2, 2}, {"count", 6, 2}},
     Request::TO_TARGET,
     6,
     0,
     0,
     false,
     true},
    // The stop block comes once the program stopped, however long it runs.
    {RUN, "RUN", 1, {}, Request::FROM_TARGET, 0, STOP_BYTES, 0, false, false},
    {STEP, "STEP", 1, {}, Request::FROM_TARGET, 0, STOP_BYTES, 0, false, false},
};
constexpr size_t REQUEST_COUNT = sizeof REQUESTS / sizeof REQUESTS[0];
constexpr int REQ_PAYLOAD_MAX = 8;  // the longest payload, WMEM's and RMEM's

// The request with this code; nullptr for a code that is no request.
constexpr const Request *find_request(uint8_t code) {
    for (const Request &r : REQUESTS) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

// True when the two texts are equal.
constexpr bool same_name(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

// The field of request r named name; nullptr when r has none.
constexpr const RequestField *find_field(const Request &r, const char *name) {
    for (const RequestField &f : r.fields)
        if (f.name && same_name(f.name, name)) return &f;
    return nullptr;
}

// The value of the named field in a payload of request r (0 when r has no such field).
constexpr uint16_t field_value(const Request &r, const uint8_t *payload, const char *name) {
    const RequestField *f = find_field(r, name);
    if (!f) return 0;
    return f->bytes == 2 ? static_cast<uint16_t>(payload[f->at] | payload[f->at + 1] << 8)
                         : payload[f->at];
}

// Lays out the payload of request r: its code, then values[i] for the table's fields[i] at
// that field's offset (a byte field takes the low byte, a word goes low byte first). The
// payload's length.
constexpr int encode_payload(const Request &r, const uint16_t *values, uint8_t *payload) {
    payload[0] = r.code;
    for (int i = 0; i < 5 && r.fields[i].name; i++) {
        const RequestField &f = r.fields[i];
        payload[f.at] = static_cast<uint8_t>(values[i]);
        if (f.bytes == 2) payload[f.at + 1] = static_cast<uint8_t>(values[i] >> 8);
    }
    return r.length;
}

// True for a length byte (payload length + 2) that some request has.
constexpr bool possible_frame_length(uint8_t length) {
    for (const Request &r : REQUESTS) {
        if (r.length + LENGTH_EXTRA == length) return true;
    }
    return false;
}

// ---- Memory spaces of WMEM and RMEM. Any space byte other than the card's is main memory.
constexpr uint8_t Main_memory = 0xFF;
constexpr uint8_t Card_memory = 0x04;

// The feature bit of QUERY's answer that offers an extension's request on a memory: DIGEST,
// RPACK and WPACK, of main or card memory (space 04, anything else being main), and RUN and
// STEP (whatever space); 0 for a request that no feature bit offers.
constexpr uint16_t feature_of(uint8_t code, uint8_t space) {
    if (code == RUN || code == STEP) return FEATURE_RUN;
    bool card = space == Card_memory;
    if (code == DIGEST) return card ? FEATURE_DIGEST_CARD : FEATURE_DIGEST_MAIN;
    if (code == RPACK || code == WPACK) return card ? FEATURE_PACK_CARD : FEATURE_PACK_MAIN;
    return 0;
}
constexpr uint32_t MAIN_SIZE = 0x100000;  // 1 MiB, linear = segment * 16 + offset
constexpr uint32_t CARD_SIZE = 0x80000;   // 512 KiB, linear = segment * 16384 + offset
constexpr uint32_t CARD_SEGMENT_BYTES = 16384;
// A transfer of many blocks (KM, KC, N, P, L, F, GDB's memory packets) moves this much a block.
constexpr uint16_t BLOCK_BYTES = 0x1000;
// What KM and KC save: the low 512 KB of main memory, or the whole card.
constexpr uint32_t IMAGE_BYTES = 0x80000;

// ---- The 8250 UART at the first serial port.
constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint16_t UART_PORTS = 8;  // registers from the base

// Register offsets from the base.
constexpr uint16_t UART_DATA = 0;  // receive buffer / transmit holding / divisor latch low
constexpr uint16_t UART_IER = 1;   // interrupt enable / divisor latch high
constexpr uint16_t UART_FCR = 2;   // write: FIFO control; read: interrupt identification
constexpr uint16_t UART_LCR = 3;   // line control
constexpr uint16_t UART_MCR = 4;   // modem control
constexpr uint16_t UART_LSR = 5;   // line status
constexpr uint16_t UART_MSR = 6;   // modem status
constexpr uint16_t UART_SCR = 7;   // scratch

// Line-status bits.
constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t LSR_PARITY = 0x04;
constexpr uint8_t LSR_FRAMING = 0x08;
constexpr uint8_t LSR_BREAK = 0x10;
constexpr uint8_t LSR_ERRORS = LSR_OVERRUN | LSR_PARITY | LSR_FRAMING | LSR_BREAK;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t LSR_TX_EMPTY = 0x40;

// Line-control bits; bits 0..1 are the data bits less 5.
constexpr uint8_t LCR_DATA_BITS = 0x03;
constexpr uint8_t LCR_STOP2 = 0x04;   // two stop bits (1.5 with 5 data bits)
constexpr uint8_t LCR_PARITY = 0x08;  // a parity bit
constexpr uint8_t LCR_EVEN = 0x10;    // even parity
constexpr uint8_t LCR_STICK = 0x20;   // the parity bit stuck at the opposite of LCR_EVEN
constexpr uint8_t LCR_BREAK = 0x40;   // the line held at space
constexpr uint8_t LCR_DLAB = 0x80;    // the divisor latch in place of data and IER
constexpr uint8_t LCR_FORMAT = 0x1F;  // data, stop and parity bits

// Modem-control bits.
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;

// The link's start settings: 9600 baud, 8 data bits, no parity, 1 stop bit.
constexpr uint32_t UART_CLOCK = 115200;  // the baud rate is UART_CLOCK / divisor
constexpr uint16_t START_DIVISOR = 12;
constexpr uint8_t LINE_8N1 = 0x03;

// Half-bit times of one character in the line format lcr: the start bit, 5 to 8 data bits,
// the parity bit if any, and 1, 1.5 or 2 stop bits.
constexpr int char_half_bits(uint8_t lcr) {
    int data = 5 + (lcr & LCR_DATA_BITS);
    int half = 2 * (1 + data + ((lcr & LCR_PARITY) ? 1 : 0));
    return half + ((lcr & LCR_STOP2) ? (data == 5 ? 3 : 4) : 2);
}

// Nanoseconds one character takes at UART_CLOCK / divisor baud (divisor 0 counts as 65536)
// in the line format lcr, rounded down.
constexpr uint64_t char_time_ns(uint16_t divisor, uint8_t lcr) {
    uint64_t d = divisor ? divisor : 65536;
    return uint64_t(char_half_bits(lcr)) * 1000000000ull * d / (2 * UART_CLOCK);
}

// ---- The host's waits, in reads of the line-status register.
constexpr uint32_t PUT_POLLS = 65536;   // for an empty transmitter, before it tries again
constexpr uint32_t GET_POLLS = 65536;   // one pass of the wait for a received byte
constexpr uint32_t GET_PASSES = 5;      // passes of that wait before it gives up
constexpr uint32_t DATA_POLLS = 65536;  // one byte of a target-to-host data phase

// Line time one status read stands for, in whole microseconds, in the line format lcr: 1, or
// more at low rates, so that a data byte's wait of DATA_POLLS reads spans at least four
// character times. The in-process line counts in these; the serial device's reads are never
// longer.
constexpr uint64_t status_read_us(uint16_t divisor, uint8_t lcr) {
    uint64_t char_us = (char_time_ns(divisor, lcr) + 999) / 1000;
    uint64_t stretched = (4 * char_us + DATA_POLLS - 1) / DATA_POLLS;
    return stretched > 1 ? stretched : 1;
}

// Line time between the host's looks at the operator's key in any wait or data phase, at most.
constexpr uint64_t KEY_LOOK_NS = 100000000;
