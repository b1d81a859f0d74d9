// The request protocol as both ends see it, over the wire's facts (wire/wire.h): a readable
// form of a request and its fields, what follows an acknowledged frame, bytes as hex text,
// and the frame parser. The simulated monitor, the line trace and the replay share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire/wire.h"

namespace protocol {

// The request's mnemonic ("RMEM"); nullptr for a code that is no request.
const char *request_name(uint8_t code);

// Payload length of the request, code byte included; -1 for a code that is no request.
int payload_length(uint8_t code);

// A request as text: name and fields, "RMEM space=FF seg=1000 off=0100 count=0020". A code
// that is no request reads "request 0C", a payload of the wrong length "RMEM length=5".
std::string describe_request(const uint8_t *payload, size_t length);

// The simulated monitor's request log, one line a frame: the request as describe_request
// writes it, then how it was answered, "RMEM space=FF seg=1000 off=0100 count=0020 -> ack,
// sum=FF87". Its parts are written with these texts and read back with read_log_line, so no
// reader parses the text on its own.
inline constexpr char LOG_ACK[] = " -> ack";     // acknowledged; ", name=value" may follow
inline constexpr char LOG_REFUSED[] = " -> 00";  // answered 00; " (why)" may follow
inline constexpr char LOG_SUM[] = ", sum=";      // the checksum the monitor sent with data
inline constexpr char LOG_VALUE[] = ", value=";  // the value an INB or INW read
inline constexpr char LOG_INJECTED_NAK[] = " (injected nak)";  // refused by the fault injector
// A packed block (RPACK, WPACK): its kind ("raw", "runs"), its body's length, and, for a WPACK
// answered with a checksum that cannot match, why.
inline constexpr char LOG_KIND[] = ", kind=";
inline constexpr char LOG_LENGTH[] = ", length=";
inline constexpr char LOG_BAD_BLOCK[] = " (bad block)";
// How a RUN's or STEP's program stopped: the stop block's reason and detail, written once it
// stopped, "RUN -> ack, stop=01 detail=03 after 3 instructions".
inline constexpr char LOG_STOP[] = ", stop=";
inline constexpr char LOG_DETAIL[] = " detail=";
inline constexpr char LOG_AFTER[] = " after ";  // then the instructions run, in decimal

// One log line read back.
struct LogRecord {
    std::string request;  // the mnemonic ("RMEM"); empty for a line about no request
    std::vector<std::pair<std::string, unsigned>> fields;  // "space" 0xFF, "seg" 0x1000, ...
    bool acked = false;                                    // the frame was acknowledged
    bool injected_nak = false;  // the frame was refused by an injected fault
    long sum = -1;              // the checksum sent with the data; -1 for none
    long value = -1;            // the value read; -1 for none
    std::string kind;           // a packed block's kind ("raw", "runs"); empty for none
    long length = -1;           // a packed block's body length; -1 for none
    bool bad_block = false;     // a WPACK's block did not decode or its CRC-32 did not match
    long stop = -1;             // RUN and STEP: the stop's reason; -1 for none
    long detail = -1;           // and its detail

    // The named field, or -1 when the request has none of that name.
    long field(const char *name) const;
};

// Reads one line of the log; false for a line about no request (a bad frame, a dropped block).
bool read_log_line(const std::string &line, LogRecord &record);

// What moves after the frame of a request is acknowledged.
struct Exchange {
    Request::Data data = Request::NO_DATA;  // a data phase, closed by a 2-byte checksum
    uint16_t count = 0;                     // bytes in the data phase
    int reply = 0;                          // reply bytes without a data phase (INB 1, INW 2)
    bool completion = false;                // CALL: one completion byte once the code has run
    // The data phase is a packed block of count plain bytes, its size in its header.
    bool packed = false;
    // RUN: the block (the stop block) comes once the program stopped, however long it runs,
    // and a byte the host sends before it stops the program (a break-in) and is no frame's.
    bool until_stop = false;
};

// The exchange a well-formed payload starts.
Exchange exchange_of(const uint8_t *payload, size_t length);

// Bytes of a packed block still to come once its first have bytes (block) are here: the rest
// of its header while that is incomplete (the body's length is not known before), then the
// rest of the body and the CRC-32; 0 once the block is whole.
uint32_t packed_bytes_left(const uint8_t *block, size_t have);

// A packed block's kind as the logs and the trace write it: "raw", "runs", or its hex value.
std::string packed_kind_text(uint8_t kind);

// A value as digits uppercase hex digits, zero-padded: hex(0x3F8, 4) is "03F8".
std::string hex(unsigned value, int digits);

// Bytes as "55 AA 03" (uppercase, one blank between).
std::string hex_text(const uint8_t *bytes, size_t count);

// Reads "55 AA 03" into bytes; false on anything but pairs of hex digits between blanks.
bool parse_hex_text(const std::string &text, std::vector<uint8_t> &bytes);

// Splits a byte stream into frames, as the monitor does: it hunts for 55 AA, takes the
// length byte (refusing one that no request has), the payload and the checksum.
class FrameParser {
  public:
    enum Result {
        MORE,        // the byte was taken; no frame is complete
        BAD_LENGTH,  // the length byte fits no request; the parser hunts again
        FRAME,       // a frame is complete (its checksum may still be wrong)
    };

    // Takes one byte.
    Result feed(uint8_t byte);

    // Forgets a frame under way and hunts for 55 AA.
    void reset();

    // True while no frame is under way (hunting, or a lone 55 seen).
    bool idle() const { return state_ == HUNT || state_ == LEAD; }

    // The length byte, the payload and the checksum of the last frame (FRAME or BAD_LENGTH).
    uint8_t length() const { return length_; }
    const std::vector<uint8_t> &payload() const { return payload_; }
    uint16_t received_checksum() const { return check_; }
    bool checksum_ok() const { return check_ == checksum(payload_.data(), payload_.size()); }

    // The bytes of the frame from its 55 AA on.
    const std::vector<uint8_t> &raw() const { return raw_; }

  private:
    enum State { HUNT, LEAD, LENGTH, PAYLOAD, CHECK_LOW, CHECK_HIGH };
    State state_ = HUNT;
    uint8_t length_ = 0;
    uint16_t check_ = 0;
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> raw_;
};

}  // namespace protocol
