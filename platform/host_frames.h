// The host's bytes read once, as they leave through the data register: which of them end a
// request frame (which request, what the monitor owes in answer, whether it repeats the last
// request), which are the host's own data phase after an acknowledged WMEM, WREG or WPACK (a
// packed block's size read from its header), and which form no frame. The platform feeds it at
// port_out and port_in; the serial line's gather, the time-out's request counts and the line
// trace all read it, so none of them parses on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/protocol.h"
#include "wire/packing.h"

// The well-formed request frames the host has sent so far, told apart by whether they move
// on or try again: a frame other than SYNC that differs from the last such frame is new; the
// same frame again, or a SYNC right after a SYNC, is a repeat.
struct RequestCounts {
    uint64_t fresh = 0;
    uint64_t repeats = 0;
};

class HostFrames {
  public:
    // What a byte the host sent was.
    enum Kind {
        PART,        // part of a frame under way, or a byte the hunt for 55 AA passed over
        BAD_LENGTH,  // a length byte no request has: the bytes since the hunt began form no frame
        FRAME,       // the last byte of a frame (its checksum may be wrong)
        DATA,        // a byte of the host's data phase
        DATA_END,    // the last byte of it: the monitor's checksum is owed
        BREAK_IN,    // a byte sent while a RUN's program runs: it stops it, and is no frame's
    };

    // Takes a byte the host wrote to the data register; what it was.
    Kind sent(uint8_t byte);

    // What the last byte sent was.
    Kind last() const { return last_; }

    // Takes a byte the host read from the data register: an ACK to a frame whose data phase
    // is the host's starts that phase.
    void taken(uint8_t byte);

    // The host found a key waiting: a data phase under way sends nothing more.
    void given_up();

    // The frame the last FRAME ended: its bytes, its payload, whether its checksum is right,
    // what follows its ACK, and whether it repeats the request before it (a frame with a wrong
    // checksum is no request: it repeats nothing and is not counted).
    const std::vector<uint8_t> &raw() const { return parser_.raw(); }
    const std::vector<uint8_t> &payload() const { return parser_.payload(); }
    bool checksum_ok() const { return parser_.checksum_ok(); }
    const protocol::Exchange &exchange() const { return exchange_; }
    bool repeat() const { return repeat_; }

    // The data bytes of the host's phase still to come (0 outside one): for a packed block,
    // the rest of its header until that is in, then the rest of the block.
    uint32_t data_left() const { return data_left_; }

    // True while the answer to a frame with a data phase of the host's is still to be taken.
    bool awaiting_ack() const { return awaiting_ack_; }

    // True while a RUN's program runs as far as the host can tell: the RUN was not refused and
    // no byte of its stop block has been taken, nor a break-in sent.
    bool running() const { return running_; }

    // True while the bytes the host takes tell what its next byte is (taken() wants them): the
    // answer to a frame with a data phase of the host's, a RUN's ACK and its stop block.
    bool watches_answers() const { return awaiting_ack_ || running_; }

    // True while no frame is under way: the hunt for 55 AA.
    bool hunting() const { return parser_.idle(); }

    // The request frames so far, new and repeated.
    RequestCounts counts() const { return counts_; }

    // Back to the start: no frame under way, no data phase, no counts.
    void reset();

  private:
    Kind classify(uint8_t byte);

    protocol::FrameParser parser_;
    Kind last_ = PART;
    protocol::Exchange exchange_;
    bool awaiting_ack_ = false;  // a frame with a host data phase waits for its answer
    bool running_ = false;       // a RUN's program runs
    bool run_acked_ = false;     // and its ACK has been taken
    uint32_t data_left_ = 0;
    uint8_t header_[PACK_HEADER_BYTES] = {};  // a packed block's header as it comes
    int header_have_ = 0;
    bool repeat_ = false;
    std::vector<uint8_t> last_request_;
    bool last_was_sync_ = false;
    RequestCounts counts_;
};
