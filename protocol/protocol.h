// The request protocol as both ends see it: request codes and names, payload lengths, the
// checksum, a readable form of a request and its fields, what follows an acknowledged frame,
// and the frame parser. The simulated monitor, the line trace and the replay share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace protocol {

// Request codes: the first payload byte of a frame.
enum : uint8_t {
    CODE_XREQ = 0x00,
    CODE_SYNC = 0x01,
    CODE_INB = 0x02,
    CODE_INW = 0x03,
    CODE_OUTB = 0x04,
    CODE_OUTW = 0x05,
    CODE_WMEM = 0x06,
    CODE_RMEM = 0x07,
    CODE_BAUD = 0x08,
    CODE_CALL = 0x09,
    CODE_RREG = 0x0A,
    CODE_WREG = 0x0B,
};

constexpr uint8_t LEAD_IN_1 = 0x55;  // first byte of every frame
constexpr uint8_t LEAD_IN_2 = 0xAA;  // second byte
constexpr uint8_t ACK_BYTE = 0x33;   // the only answer that accepts a frame
constexpr int REGISTER_BYTES = 28;   // the register block on the wire

// The host's waits, in reads of the line-status register: one received byte (answer, reply,
// checksum, completion), and one byte of a target-to-host data phase.
constexpr uint32_t BYTE_WAIT_READS = 5 * 65536;
constexpr uint32_t DATA_WAIT_READS = 65536;
// The host's wait for an empty transmitter before it tries the byte again.
constexpr uint32_t SEND_WAIT_READS = 65536;

// The request's mnemonic ("RMEM"); nullptr for a code that is no request.
const char *request_name(uint8_t code);

// Payload length of the request, code byte included; -1 for a code that is no request.
int payload_length(uint8_t code);

// True for a length byte (payload length + 2) that some request has.
bool possible_frame_length(uint8_t length);

// One's complement of the 16-bit sum of the bytes.
uint16_t checksum(const uint8_t *bytes, size_t count);

// The 16-bit little-endian word at bytes[at].
inline uint16_t word_at(const uint8_t *bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A request as text: name and fields, "RMEM space=FF seg=1000 off=0100 count=0020". A code
// that is no request reads "request 0C", a payload of the wrong length "RMEM length=5".
std::string describe_request(const uint8_t *payload, size_t length);

// What moves after the frame of a request is acknowledged.
struct Exchange {
    enum Data { NONE, TO_TARGET, FROM_TARGET };
    Data data = NONE;         // a data phase and its direction, closed by a 2-byte checksum
    uint16_t count = 0;       // bytes in the data phase
    int reply = 0;            // reply bytes without a data phase (INB 1, INW 2)
    bool completion = false;  // CALL: one completion byte once the code has run
};

// The exchange a well-formed payload starts.
Exchange exchange_of(const uint8_t *payload, size_t length);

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
