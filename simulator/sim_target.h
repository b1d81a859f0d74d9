// The simulated resident monitor: parses request frames byte by byte, answers them, runs
// the data phases, and owns the target's state (main and card memory, saved registers, I/O
// devices, link divisor). It does no I/O of its own: bytes come in through receive() and
// leave through take_output(), so the same core serves a pty, a serial device or a test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "simulator/cpu.h"
#include "simulator/faults.h"

namespace simtarget {

// Default contents of main memory at linear address a (before the landmarks are laid).
inline uint8_t main_pattern(uint32_t a) {
    return static_cast<uint8_t>(a ^ (a >> 8) ^ (a >> 16));
}

// Default contents of card memory at linear address a: the complement of the main pattern.
inline uint8_t card_pattern(uint32_t a) {
    return static_cast<uint8_t>(~main_pattern(a));
}

// Fills memory (MAIN_SIZE bytes) with its start-up contents: the pattern plus landmarks.
void fill_default_main(uint8_t *memory);

// Fills card memory (CARD_SIZE bytes) with its start-up contents.
void fill_default_card(uint8_t *memory);

// The register block the monitor starts with (and XREQ restores).
void default_registers(uint16_t regs[REG_COUNT]);

// Linear main-memory address of segment:offset plus index, wrapping at 1 MiB.
inline uint32_t main_linear(uint16_t segment, uint16_t offset, uint32_t index = 0) {
    return (uint32_t{segment} * 16 + offset + index) & (MAIN_SIZE - 1);
}

// Linear card address of segment:offset plus index, wrapping at 512 KiB.
inline uint32_t card_linear(uint16_t segment, uint16_t offset, uint32_t index = 0) {
    return (uint32_t{segment} * CARD_SEGMENT_BYTES + offset + index) & (CARD_SIZE - 1);
}

// Line time (microseconds) without a byte after which the monitor drops an unfinished frame
// or host-to-target data block: 16 character times at the divisor, and at least 250 ms. The
// host sends a frame and its data block back to back, so it never pauses that long inside
// one; and it waits longer than that (5 x 65,536 status reads, at least 20 character times)
// for an answer before it sends again, so its next frame finds the monitor looking for 55 AA.
uint64_t frame_silence_us(uint16_t divisor);

// The simulated CPU's speed in line time while RUN's program runs: about the emulator's own
// speed here (some 33 million instructions a second), so that a program takes about as long
// on the in-process line as in rmon-target.
constexpr uint64_t RUN_INSTRUCTIONS_PER_US = 32;
// A running program gets the line's time in slices of at most this much line time; between
// them the line moves its bytes, and a byte from the host breaks in.
constexpr uint64_t RUN_SLICE_US = 2000;

}  // namespace simtarget

class SimTarget {
  public:
    SimTarget();

    // Back to the state the constructor gives, restoring only the memory pages that requests
    // and calls wrote since (bytes written straight through main_memory() or card_memory()
    // stay); the output sink, the log and the instruction limit are kept, faults are off.
    void restart();

    // One byte from the host, after quiet_us microseconds of line time without one. Answers
    // and data go to the output queue. A frame or data block still unfinished after a quiet
    // line of frame_silence_us() is dropped first (data already written to main memory
    // stays; a card block is written only once complete).
    void receive(uint8_t byte, uint64_t quiet_us = 0);

    // True while bytes wait to be sent to the host.
    bool output_ready() const { return out_head_ < output_.size(); }

    // The next byte for the host; call only when output_ready(). After a BAUD the target
    // switches to the new divisor once the last queued byte (the ACK) has been taken.
    uint8_t take_output();

    // The bytes waiting for the host, in one piece: valid until the next receive() or
    // consume_output().
    const uint8_t *output_data() const { return output_.data() + out_head_; }
    size_t output_size() const { return output_.size() - out_head_; }

    // Takes count waiting bytes at once, as count take_output() calls would.
    void consume_output(size_t count);

    // 1 MiB of main memory, linear address = segment * 16 + offset.
    uint8_t *main_memory() { return main_.data(); }

    // 512 KiB of card memory, linear address = segment * 16384 + offset, wrapping at 512 KiB.
    uint8_t *card_memory() { return card_.data(); }

    // The 14 saved registers: AX BX CX DX DS SI ES DI CS IP SS SP BP FL.
    uint16_t *regs() { return regs_; }

    // The value an IN of this byte port would read now (no side effects on any device).
    uint8_t in_port(uint16_t port) const;

    // Writes a byte port, as an OUT from the host or from target code does.
    void out_port(uint16_t port, uint8_t value);

    // The divisor the target's line runs at now (starts at 12, or at start_at's).
    uint16_t divisor() const { return divisor_; }

    // Starts the line at this divisor, as a target that an earlier BAUD left there.
    void start_at(uint16_t divisor) {
        divisor_ = divisor;
        pending_divisor_ = 0;
    }

    // Where text printed by target code (INT 21h functions 02h and 09h) goes.
    void set_output_sink(std::function<void(char)> sink) { sink_ = std::move(sink); }

    // Monitor-level faults (the nak probability) and the seed of their generator.
    void set_faults(const LineFaults &faults, uint64_t seed);

    // Receives one line per request handled or frame rejected: name, fields, result.
    void set_log(std::function<void(const std::string &)> log) { log_ = std::move(log); }

    // The extensions QUERY offers (FEATURE_ bits; all of them by default): a request of the
    // extensions on a memory not offered is refused, as by a monitor that lacks it.
    void offer(uint16_t features) { features_ = features; }

    // Instructions a CALL may run before it is stopped (default 50,000,000).
    void set_instruction_limit(uint64_t limit) { limit_ = limit; }

    // Runs the code at segment:offset as CALL does and returns its completion byte.
    uint8_t call(uint16_t segment, uint16_t offset);

    // Instructions the last CALL ran.
    uint64_t last_call_instructions() const { return last_instructions_; }

    // True while RUN's program runs: its stop block is still to come, and the next byte from
    // the host breaks in (receive() takes it as that, not as part of a frame).
    bool running() const { return program_ != nullptr; }

    // True while RUN's program runs and does not wait in HLT: it needs the line's time.
    bool busy() const { return program_ && !program_->halted(); }

    // Runs RUN's program on for at most instructions; once it stops, its stop block and the
    // block's checksum wait for the host.
    void run_for(uint64_t instructions);

  private:
    bool under_way() const;
    void drop_unfinished();
    void serve(const std::vector<uint8_t> &p);

    // The answer to each request, p its well-formed payload: the ACK or NAK, what follows it
    // (or the start of the data phase), and the log line.
    struct Handler {
        uint8_t code;
        void (SimTarget::*serve)(const std::vector<uint8_t> &p);
    };
    static const Handler HANDLERS[];
    void serve_xreq(const std::vector<uint8_t> &p);
    void serve_sync(const std::vector<uint8_t> &p);
    void serve_inb(const std::vector<uint8_t> &p);
    void serve_inw(const std::vector<uint8_t> &p);
    void serve_outb(const std::vector<uint8_t> &p);
    void serve_outw(const std::vector<uint8_t> &p);
    void serve_wmem(const std::vector<uint8_t> &p);
    void serve_rmem(const std::vector<uint8_t> &p);
    void serve_baud(const std::vector<uint8_t> &p);
    void serve_call(const std::vector<uint8_t> &p);
    void serve_rreg(const std::vector<uint8_t> &p);
    void serve_wreg(const std::vector<uint8_t> &p);
    void serve_query(const std::vector<uint8_t> &p);
    void serve_digest(const std::vector<uint8_t> &p);
    void serve_rpack(const std::vector<uint8_t> &p);
    void serve_wpack(const std::vector<uint8_t> &p);
    void serve_run(const std::vector<uint8_t> &p);
    simtarget::CpuBus cpu_bus();
    void program_stopped(simtarget::CpuStop stop);
    bool pack_refused(const std::vector<uint8_t> &p, const std::string &fields);
    bool not_offered(const std::vector<uint8_t> &p, const std::string &fields);
    void wpack_header();
    void wpack_done();
    void emit_block(const uint8_t *block, size_t count);
    void begin_data(uint8_t code, uint32_t count, const std::string &fields);
    void emit(uint8_t byte) { output_.push_back(byte); }
    void emit_word(uint16_t word);
    uint16_t emit_memory(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count);
    void read_space(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                    uint8_t *into) const;
    void compact_output();
    void log(const std::string &line);
    void write_space(uint8_t space, uint16_t segment, uint16_t offset, uint32_t index,
                     uint8_t value);
    void data_byte(uint8_t byte);

    void reset_state();

    static constexpr uint32_t PAGE_SHIFT = 12;  // memory restored by restart() in 4 KiB pages
    std::vector<uint8_t> main_;
    std::vector<uint8_t> card_;
    uint8_t main_dirty_[MAIN_SIZE >> PAGE_SHIFT] = {};  // 1: written since restart
    uint8_t card_dirty_[CARD_SIZE >> PAGE_SHIFT] = {};
    uint16_t regs_[REG_COUNT];
    uint8_t latch_ = 0;            // port 0x80
    uint8_t cmos_index_ = 0;       // port 0x70
    uint8_t cmos_[128];            // through port 0x71
    uint8_t scratch_[2] = {0, 0};  // ports 0x300-0x301
    uint16_t divisor_ = START_DIVISOR;
    uint16_t pending_divisor_ = 0;

    protocol::FrameParser parser_;
    bool data_in_ = false;         // the bytes now coming in are the data of WMEM / WREG / WPACK
    std::vector<uint8_t> output_;  // bytes for the host from out_head_ on
    size_t out_head_ = 0;

    // Data phase of WMEM / WREG / WPACK.
    uint8_t data_code_ = 0;
    uint8_t data_space_ = 0;
    uint16_t data_segment_ = 0, data_offset_ = 0;
    uint32_t data_count_ = 0, data_done_ = 0;
    uint16_t data_sum_ = 0;
    uint8_t reg_bytes_[2 * REG_COUNT];
    std::vector<uint8_t> card_block_;  // a card WMEM's data until the block is complete
    uint16_t pack_count_ = 0;          // a WPACK's plain bytes
    std::vector<uint8_t> pack_block_;  // a WPACK's packed block as it comes
    std::string data_log_;

    std::function<void(char)> sink_;
    std::function<void(const std::string &)> log_;
    LineFaults faults_;
    simtarget::FaultRng rng_;
    uint64_t limit_ = simtarget::DEFAULT_INSTRUCTION_LIMIT;
    uint16_t features_ = FEATURE_DIGEST_MAIN | FEATURE_DIGEST_CARD | FEATURE_PACK_MAIN |
                         FEATURE_PACK_CARD | FEATURE_RUN;
    uint64_t last_instructions_ = 0;
    // The last CALL's address, where a program's far return into the monitor stops (before
    // any CALL: the return address itself).
    uint16_t call_segment_ = simtarget::RETURN_SEGMENT, call_offset_ = simtarget::RETURN_OFFSET;
    std::unique_ptr<simtarget::CpuProgram> program_;  // RUN's program while it runs
    uint8_t program_code_ = 0;                        // RUN or STEP
};
