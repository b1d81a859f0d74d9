// The simulated monitor: frame parser, request handlers, data phases and target state.
#include "simulator/sim_target.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.h"
#include "simulator/channel.h"
#include "wire/packing.h"

using namespace simtarget;

namespace {

using protocol::describe_request;
using protocol::payload_length;

// The named field of a well-formed payload, laid out as the request table says.
uint16_t field(const std::vector<uint8_t> &p, const char *name) {
    return field_value(*find_request(p[0]), p.data(), name);
}

// Puts "?" in place of a null name, so the log lines can build a std::string from the result.
const char *request_name(uint8_t code) {
    const char *name = protocol::request_name(code);
    return name ? name : "?";
}

using protocol::hex;
using protocol::LOG_ACK;
using protocol::LOG_AFTER;
using protocol::LOG_BAD_BLOCK;
using protocol::LOG_DETAIL;
using protocol::LOG_INJECTED_NAK;
using protocol::LOG_KIND;
using protocol::LOG_LENGTH;
using protocol::LOG_REFUSED;
using protocol::LOG_STOP;
using protocol::LOG_SUM;
using protocol::LOG_VALUE;

}  // namespace

namespace simtarget {

void fill_default_main(uint8_t *memory) {
    // The pattern goes in first and covers everything; the vectors, stubs and BIOS data below
    // overwrite parts of it, so this loop has to stay ahead of them.
    for (uint32_t a = 0; a < MAIN_SIZE; ++a) memory[a] = main_pattern(a);
    // Interrupt vectors: vector n -> F000:E000+n, an IRET stub.
    for (uint32_t n = 0; n < 256; ++n) {
        // Each vector is stored as offset, then segment, both low byte first. Vector 0x21 sits at
        // 0x84 and points to F000:E021, so its bytes are 21 E0 00 F0.
        uint16_t off = static_cast<uint16_t>(STUB_OFFSET + n);
        memory[n * 4 + 0] = static_cast<uint8_t>(off);
        memory[n * 4 + 1] = static_cast<uint8_t>(off >> 8);
        memory[n * 4 + 2] = static_cast<uint8_t>(STUB_SEGMENT);
        memory[n * 4 + 3] = static_cast<uint8_t>(STUB_SEGMENT >> 8);
    }
    uint32_t stubs = main_linear(STUB_SEGMENT, STUB_OFFSET);
    // One IRET opcode for each vector: every interrupt has an entry address of its own and returns
    // at once.
    std::memset(memory + stubs, 0xCF, 256);
    memory[main_linear(RETURN_SEGMENT, RETURN_OFFSET)] = 0xF4;  // HLT, never reached
    // BIOS data area at 0040:0000.
    uint8_t *bda = memory + 0x400;
    // Starts right behind the vector table, whose 256 entries of 4 bytes end at 0x3FF, so clearing
    // these 256 bytes leaves the vectors alone.
    std::memset(bda, 0, 256);
    auto put = [&](uint32_t at, uint16_t w) {
        bda[at] = static_cast<uint8_t>(w);
        bda[at + 1] = static_cast<uint8_t>(w >> 8);
    };
    put(0x00, 0x03F8);  // COM1
    put(0x02, 0x02F8);  // COM2
    put(0x08, 0x0378);  // LPT1
    put(0x10, 0x4061);  // equipment: one serial port, one floppy, colour display
    put(0x13, 0x0280);  // 640 KB of conventional memory
    // BIOS date and model byte at the top of the F000 segment.
    std::memcpy(memory + 0xFFFF5, "01/01/90", 8);
    // The eight characters of the date end at 0xFFFFC, so this byte does not touch them.
    memory[0xFFFFE] = 0xFC;
}

void fill_default_card(uint8_t *memory) {
    for (uint32_t a = 0; a < CARD_SIZE; ++a) memory[a] = card_pattern(a);
}

// How long the line must be quiet before a half-received request is given up. The floor of 250 ms
// decides while a character takes less than 15,625 us (250,000 / 16); at slower rates the sixteen
// character times are longer and take over.
uint64_t frame_silence_us(uint16_t divisor) {
    constexpr uint64_t SILENCE_CHARS = 16;
    constexpr uint64_t SILENCE_MIN_US = 250000;
    return std::max(SILENCE_CHARS * char_ticks(divisor), SILENCE_MIN_US);
}

void default_registers(uint16_t regs[REG_COUNT]) {
    static const uint16_t start[REG_COUNT] = {
        0x0000, 0x0000, 0x0000, 0x0000,  // AX BX CX DX
        0x1F00, 0x0000, 0x1F00, 0x0000,  // DS SI ES DI
        0x1F00, 0x0100, 0x1F00, 0xFFFE,  // CS IP SS SP
        0x0000, 0x0202,                  // BP FL
    };
    // The size comes from start because regs is really a pointer here: sizeof regs would copy only
    // a pointer's worth of bytes.
    std::memcpy(regs, start, sizeof start);
}

}  // namespace simtarget

namespace {

// zlib's CRC-32 of count bytes.
uint32_t crc_of(const uint8_t *bytes, size_t count) {
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), bytes, static_cast<uInt>(count)));
}

// What the log says of a packed block: ", kind=runs, length=0003".
std::string pack_text(const uint8_t *block) {
    return LOG_KIND + protocol::packed_kind_text(block[0]) + LOG_LENGTH +
           hex(pack_body_length(block), 4);
}

// The start-up contents of both memories, made once per process.
struct DefaultImages {
    // Never changed after construction: the SimTarget constructor copies them whole, and restart()
    // takes single pages from them.
    std::vector<uint8_t> main, card;
    DefaultImages() : main(MAIN_SIZE), card(CARD_SIZE) {
        fill_default_main(main.data());
        fill_default_card(card.data());
    }
};

// Built on the first call and shared by all targets, so later targets and restarts do not compute
// the patterns again.
const DefaultImages &default_images() {
    static const DefaultImages images;
    return images;
}

// Copies the pages marked in dirty back from image and clears the marks.
void restore_pages(uint8_t *memory, const uint8_t *image, uint8_t *dirty, size_t pages,
                   uint32_t page_size) {
    for (size_t i = 0; i < pages; ++i) {
        // An unmarked page is taken to equal the image still. Any code that writes memory without
        // setting the mark would therefore leave its bytes behind after a restart.
        if (!dirty[i]) continue;
        std::memcpy(memory + i * page_size, image + i * page_size, page_size);
        dirty[i] = 0;
    }
}

}  // namespace

SimTarget::SimTarget() : main_(default_images().main), card_(default_images().card) {
    reset_state();
}

// Brings a used target back to its start-up state at the cost of the pages written since, not of
// both whole memories. The marks are one byte each, so sizeof gives the number of pages.
void SimTarget::restart() {
    const DefaultImages &images = default_images();
    restore_pages(main_.data(), images.main.data(), main_dirty_, sizeof main_dirty_,
                  1u << PAGE_SHIFT);
    restore_pages(card_.data(), images.card.data(), card_dirty_, sizeof card_dirty_,
                  1u << PAGE_SHIFT);
    reset_state();
}

// Everything but memory, the sink, the log and the limit, as at start-up.
void SimTarget::reset_state() {
    default_registers(regs_);
    latch_ = 0;
    cmos_index_ = 0;
    std::memset(cmos_, 0, sizeof cmos_);
    // A clock stopped at 12:34:56 on Saturday 2000-01-01, in BCD.
    static const uint8_t clock[14] = {0x56, 0x00, 0x34, 0x00, 0x12, 0x00, 0x07,
                                      0x01, 0x01, 0x00, 0x26, 0x02, 0x00, 0x80};
    std::memcpy(cmos_, clock, sizeof clock);
    cmos_[0x32] = 0x20;  // century
    scratch_[0] = scratch_[1] = 0;
    divisor_ = START_DIVISOR;
    pending_divisor_ = 0;
    parser_.reset();
    data_in_ = false;
    output_.clear();
    out_head_ = 0;
    set_faults(LineFaults{}, 1);
    last_instructions_ = 0;
    call_segment_ = RETURN_SEGMENT;
    call_offset_ = RETURN_OFFSET;
    program_.reset();
}

// Needs a waiting byte; SimLine asks output_ready() first. The byte is copied out before
// consume_output(), which may empty the buffer.
uint8_t SimTarget::take_output() {
    uint8_t byte = output_[out_head_];
    consume_output(1);
    return byte;
}

// Taking bytes only moves the head forward; the buffer is emptied when the last one goes. That is
// also the moment a pending BAUD takes effect, so the ACK still leaves at the old rate. Callers
// that need the rate a byte was sent at must read divisor() before taking it.
void SimTarget::consume_output(size_t count) {
    out_head_ += count;
    if (out_head_ < output_.size()) return;
    output_.clear();
    out_head_ = 0;
    if (pending_divisor_) {
        divisor_ = pending_divisor_;
        pending_divisor_ = 0;
    }
}

// Bytes already taken leave the buffer once they are most of it, so a host that never
// lets the queue run empty does not make it grow for ever.
void SimTarget::compact_output() {
    // With 5,000 bytes taken out of 8,000 the remaining 3,000 move to the front; out of 12,000
    // they stay, as 5,000 is less than half. The move thus never copies more bytes than it drops,
    // and the 4,096 floor spares small queues.
    if (out_head_ < 4096 || out_head_ < output_.size() / 2) return;
    output_.erase(output_.begin(), output_.begin() + (ptrdiff_t)out_head_);
    out_head_ = 0;
}

// Copies count bytes of a memory space from segment:offset on into into; a stretch that
// does not wrap is copied in one piece.
void SimTarget::read_space(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                           uint8_t *into) const {
    if (count == 0) return;  // into may be no buffer at all
    bool card = space == Card_memory;
    const uint8_t *memory = card ? card_.data() : main_.data();
    uint32_t size = card ? CARD_SIZE : MAIN_SIZE;
    uint32_t start = card ? card_linear(segment, offset) : main_linear(segment, offset);
    uint32_t first = std::min<uint32_t>(count, size - start);
    std::memcpy(into, memory + start, first);
    std::memcpy(into + first, memory, count - first);
}

// Sends count bytes of a memory space from segment:offset on and returns their sum.
uint16_t SimTarget::emit_memory(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count) {
    size_t at = output_.size();
    output_.resize(at + count);
    uint8_t *out = output_.data() + at;
    read_space(space, segment, offset, count, out);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + out[i]);
    return sum;
}

// Ports not listed read as 0xFF, and so does 0x70, which can only be written. Reading changes no
// state.
uint8_t SimTarget::in_port(uint16_t port) const {
    switch (port) {
        case 0x80:
            return latch_;
        case 0x71:
            return cmos_[cmos_index_];
        case 0x300:
        case 0x301:
            return scratch_[port - 0x300];
    }
    return 0xFF;
}

// Writes to other ports are ignored. CMOS takes two steps, the index through 0x70 and then the
// data through 0x71; the index stays where it is between accesses.
void SimTarget::out_port(uint16_t port, uint8_t value) {
    switch (port) {
        case 0x80:
            latch_ = value;
            break;
        case 0x70:
            cmos_index_ = value & 0x7F;  // bit 7 (NMI mask) is ignored
            break;
        case 0x71:
            cmos_[cmos_index_] = value;
            break;
        case 0x300:
        case 0x301:
            scratch_[port - 0x300] = value;
            break;
    }
}

// The generator is replaced along with the faults, so the draws start over from the given seed.
void SimTarget::set_faults(const LineFaults &faults, uint64_t seed) {
    faults_ = faults;
    rng_ = FaultRng(seed);
}

void SimTarget::log(const std::string &line) {
    // An empty std::function throws when called, hence the test.
    if (log_) log_(line);
}

void SimTarget::emit_word(uint16_t word) {
    emit(static_cast<uint8_t>(word));
    emit(static_cast<uint8_t>(word >> 8));
}

// Every space other than Card_memory means main memory. The page mark set with each write is what
// lets restart() find the changed pages.
void SimTarget::write_space(uint8_t space, uint16_t segment, uint16_t offset, uint32_t index,
                            uint8_t value) {
    if (space == Card_memory) {
        uint32_t at = card_linear(segment, offset, index);
        card_[at] = value;
        card_dirty_[at >> PAGE_SHIFT] = 1;
    } else {
        uint32_t at = main_linear(segment, offset, index);
        main_[at] = value;
        main_dirty_[at >> PAGE_SHIFT] = 1;
    }
}

bool SimTarget::under_way() const {
    return data_in_ || !parser_.idle();
}

// Sends nothing to the host. Bytes of a main memory write that have already arrived stay written.
void SimTarget::drop_unfinished() {
    if (data_in_) {
        log(data_log_ + " dropped after " + std::to_string(data_done_) + " of " +
            std::to_string(data_count_) + " data bytes: the line went quiet");
    } else {
        log("unfinished frame dropped: the line went quiet");
    }
    parser_.reset();
    data_in_ = false;
}

void SimTarget::receive(uint8_t byte, uint64_t quiet_us) {
    compact_output();
    if (running()) {
        program_stopped({STOP_BREAK_IN, 0x00});  // the byte itself is no frame's
        return;
    }
    if (quiet_us >= frame_silence_us(divisor_) && under_way()) drop_unfinished();
    if (data_in_) {
        data_byte(byte);
        return;
    }
    switch (parser_.feed(byte)) {
        case protocol::FrameParser::MORE:
            break;
        case protocol::FrameParser::BAD_LENGTH:
            // No request is that long: reject now and look for the next lead-in.
            emit(NAK);
            log("bad frame: length " + hex(parser_.length(), 2) + std::string(LOG_REFUSED));
            break;
        case protocol::FrameParser::FRAME: {
            const std::vector<uint8_t> &payload = parser_.payload();
            uint16_t check = parser_.received_checksum();
            uint16_t want = checksum(payload.data(), payload.size());
            uint8_t code = payload[0];
            if (check != want) {
                emit(NAK);
                log("bad frame: checksum " + hex(check, 4) + ", expected " + hex(want, 4) +
                    std::string(LOG_REFUSED));
            } else if (payload_length(code) < 0) {
                emit(NAK);
                log("bad frame: unknown request " + hex(code, 2) + std::string(LOG_REFUSED));
            } else if (payload_length(code) != static_cast<int>(payload.size())) {
                emit(NAK);
                log(std::string("bad frame: ") + request_name(code) + " with length " +
                    hex(parser_.length(), 2) + std::string(LOG_REFUSED));
            } else if (faults_.nak > 0 && rng_.chance(faults_.nak)) {
                emit(NAK);
                log(std::string(request_name(code)) + LOG_REFUSED + LOG_INJECTED_NAK);
            } else {
                serve(payload);
            }
            break;
        }
    }
}

const SimTarget::Handler SimTarget::HANDLERS[] = {
    {XREQ, &SimTarget::serve_xreq},   {SYNC, &SimTarget::serve_sync},
    {INB, &SimTarget::serve_inb},     {INW, &SimTarget::serve_inw},
    {OUTB, &SimTarget::serve_outb},   {OUTW, &SimTarget::serve_outw},
    {WMEM, &SimTarget::serve_wmem},   {RMEM, &SimTarget::serve_rmem},
    {BAUD, &SimTarget::serve_baud},   {CALL, &SimTarget::serve_call},
    {RREG, &SimTarget::serve_rreg},   {WREG, &SimTarget::serve_wreg},
    {QUERY, &SimTarget::serve_query}, {DIGEST, &SimTarget::serve_digest},
    {RPACK, &SimTarget::serve_rpack}, {WPACK, &SimTarget::serve_wpack},
    {RUN, &SimTarget::serve_run},     {STEP, &SimTarget::serve_run},
};

void SimTarget::serve(const std::vector<uint8_t> &p) {
    // Catches a request added without a row in the table, though not a code listed twice.
    static_assert(sizeof HANDLERS / sizeof HANDLERS[0] == REQUEST_COUNT, "one for each request");
    for (const Handler &handler : HANDLERS) {
        if (handler.code == p[0]) {
            (this->*handler.serve)(p);
            return;
        }
    }
}

void SimTarget::serve_xreq(const std::vector<uint8_t> &) {
    emit(ACK);
    default_registers(regs_);
    log(std::string("XREQ") + LOG_ACK + ", registers reset");
}

void SimTarget::serve_sync(const std::vector<uint8_t> &) {
    emit(ACK);
    log(std::string("SYNC") + LOG_ACK);
}

void SimTarget::serve_inb(const std::vector<uint8_t> &p) {
    uint8_t value = in_port(field(p, "port"));
    emit(ACK);
    emit(value);
    log(describe_request(p.data(), p.size()) + LOG_ACK + LOG_VALUE + hex(value, 2));
}

void SimTarget::serve_inw(const std::vector<uint8_t> &p) {
    uint16_t port = field(p, "port");
    uint16_t value =
        static_cast<uint16_t>(in_port(port) | in_port(static_cast<uint16_t>(port + 1)) << 8);
    emit(ACK);
    emit_word(value);
    log(describe_request(p.data(), p.size()) + LOG_ACK + LOG_VALUE + hex(value, 4));
}

void SimTarget::serve_outb(const std::vector<uint8_t> &p) {
    emit(ACK);
    out_port(field(p, "port"), static_cast<uint8_t>(field(p, "value")));
    log(describe_request(p.data(), p.size()) + LOG_ACK);
}

void SimTarget::serve_outw(const std::vector<uint8_t> &p) {
    uint16_t port = field(p, "port");
    uint16_t value = field(p, "value");
    emit(ACK);
    out_port(port, static_cast<uint8_t>(value));
    out_port(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
    log(describe_request(p.data(), p.size()) + LOG_ACK);
}

void SimTarget::serve_wmem(const std::vector<uint8_t> &p) {
    uint16_t count = field(p, "count");
    std::string fields = describe_request(p.data(), p.size());
    emit(ACK);
    if (count == 0) {
        emit_word(0xFFFF);
        log(fields + LOG_ACK + LOG_SUM + "FFFF");
        return;
    }
    data_space_ = static_cast<uint8_t>(field(p, "space"));
    data_offset_ = field(p, "off");
    data_segment_ = field(p, "seg");
    if (data_space_ == Card_memory) card_block_.resize(count);
    begin_data(WMEM, count, fields);
}

void SimTarget::serve_rmem(const std::vector<uint8_t> &p) {
    emit(ACK);
    uint16_t sum =
        static_cast<uint16_t>(~emit_memory(static_cast<uint8_t>(field(p, "space")), field(p, "seg"),
                                           field(p, "off"), field(p, "count")));
    emit_word(sum);
    log(describe_request(p.data(), p.size()) + LOG_ACK + LOG_SUM + hex(sum, 4));
}

void SimTarget::serve_baud(const std::vector<uint8_t> &p) {
    uint16_t new_divisor = field(p, "divisor");
    std::string fields = describe_request(p.data(), p.size());
    if (field(p, "format") != LINE_8N1 || field(p, "tail") != 0x00 || new_divisor == 0) {
        // Only 8N1 and a real divisor can be set.
        emit(NAK);
        log(fields + LOG_REFUSED + " (unsupported)");
        return;
    }
    emit(ACK);
    pending_divisor_ = new_divisor;  // takes effect once the ACK has gone out
    log(fields + LOG_ACK);
}

void SimTarget::serve_call(const std::vector<uint8_t> &p) {
    uint16_t offset = field(p, "off");
    uint16_t segment = field(p, "seg");
    emit(ACK);
    uint8_t done = call(segment, offset);
    emit(done);
    log(describe_request(p.data(), p.size()) + LOG_ACK + ", completion=" + hex(done, 2) +
        LOG_AFTER + std::to_string(last_instructions_) + " instructions");
}

// A short block after the ACK and its checksum, as RREG sends the registers.
void SimTarget::emit_block(const uint8_t *block, size_t count) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        emit(block[i]);
        sum = static_cast<uint16_t>(sum + block[i]);
    }
    emit_word(static_cast<uint16_t>(~sum));
}

void SimTarget::serve_query(const std::vector<uint8_t> &) {
    const uint8_t block[QUERY_BYTES] = {EXTENSIONS_VERSION, 0, static_cast<uint8_t>(features_),
                                        static_cast<uint8_t>(features_ >> 8)};
    emit(ACK);
    emit_block(block, sizeof block);
    log(std::string("QUERY") + LOG_ACK + ", features=" + hex(features_, 4));
}

// A request of the extensions on a memory QUERY does not offer: true, and the 00 sent.
bool SimTarget::not_offered(const std::vector<uint8_t> &p, const std::string &fields) {
    if (features_ & feature_of(p[0], static_cast<uint8_t>(field(p, "space")))) return false;
    emit(NAK);
    log(fields + LOG_REFUSED + " (not offered)");
    return true;
}

void SimTarget::serve_digest(const std::vector<uint8_t> &p) {
    if (not_offered(p, describe_request(p.data(), p.size()))) return;
    uint16_t count = field(p, "count");
    std::vector<uint8_t> plain(count);
    read_space(static_cast<uint8_t>(field(p, "space")), field(p, "seg"), field(p, "off"), count,
               plain.data());
    uint32_t crc = crc_of(plain.data(), count);
    const uint8_t block[DIGEST_BYTES] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                         static_cast<uint8_t>(crc >> 16),
                                         static_cast<uint8_t>(crc >> 24)};
    emit(ACK);
    emit_block(block, sizeof block);
    log(describe_request(p.data(), p.size()) + LOG_ACK + ", crc=" + hex(crc, 8));
}

// RUN and STEP resume the program from the saved registers, the trap flag clear. A step stops
// at once; RUN's program runs on in slices (run_for) until it stops or the host breaks in.
void SimTarget::serve_run(const std::vector<uint8_t> &p) {
    if (not_offered(p, describe_request(p.data(), p.size()))) return;
    emit(ACK);
    regs_[REG_FL] &= static_cast<uint16_t>(~TRAP_FLAG);
    program_ = std::make_unique<CpuProgram>(regs_);
    program_code_ = p[0];
    if (p[0] == STEP) program_stopped(program_->run(cpu_bus(), 1, true, regs_));
}

void SimTarget::run_for(uint64_t instructions) {
    if (!busy() || instructions == 0) return;
    CpuStop stop = program_->run(cpu_bus(), instructions, false, regs_);
    if (stop.reason) program_stopped(stop);
}

// The program stopped (a reason of 0 is no stop yet): its registers are saved, those of a
// return into the monitor with CS:IP at the call's address; the stop block goes out.
void SimTarget::program_stopped(CpuStop stop) {
    if (!stop.reason) return;
    if (stop.reason == STOP_RETURN) {
        regs_[REG_CS] = call_segment_;
        regs_[REG_IP] = call_offset_;
    }
    uint64_t ran = program_->instructions();
    program_.reset();
    const uint8_t block[STOP_BYTES] = {stop.reason, stop.detail};
    emit_block(block, sizeof block);
    log(std::string(request_name(program_code_)) + LOG_ACK + LOG_STOP + hex(stop.reason, 2) +
        LOG_DETAIL + hex(stop.detail, 2) + LOG_AFTER + std::to_string(ran) + " instructions");
}

// RPACK and WPACK move at most PACK_COUNT_MAX plain bytes; the card is all there, so no card
// range reaches beyond it. True (and the 00 sent) for a count above that, or a memory not
// offered.
bool SimTarget::pack_refused(const std::vector<uint8_t> &p, const std::string &fields) {
    if (not_offered(p, fields)) return true;
    if (field(p, "count") <= PACK_COUNT_MAX) return false;
    emit(NAK);
    log(fields + LOG_REFUSED + " (count above " + std::to_string(PACK_COUNT_MAX) + ")");
    return true;
}

// The packed block of the bytes as they are now, and the checksum of the block's bytes.
void SimTarget::serve_rpack(const std::vector<uint8_t> &p) {
    std::string fields = describe_request(p.data(), p.size());
    if (pack_refused(p, fields)) return;
    uint16_t count = field(p, "count");
    std::vector<uint8_t> plain(count), block(PACK_BLOCK_MAX);
    read_space(static_cast<uint8_t>(field(p, "space")), field(p, "seg"), field(p, "off"), count,
               plain.data());
    uint16_t length = pack_block(plain.data(), count, crc_of(plain.data(), count), block.data());
    emit(ACK);
    emit_block(block.data(), length);
    uint16_t sum = checksum(block.data(), length);
    log(fields + LOG_ACK + pack_text(block.data()) + LOG_SUM + hex(sum, 4));
}

// The block's 3 header bytes come first; the rest follows once they fit the count.
void SimTarget::serve_wpack(const std::vector<uint8_t> &p) {
    std::string fields = describe_request(p.data(), p.size());
    if (pack_refused(p, fields)) return;
    emit(ACK);
    data_space_ = static_cast<uint8_t>(field(p, "space"));
    data_offset_ = field(p, "off");
    data_segment_ = field(p, "seg");
    pack_count_ = field(p, "count");
    pack_block_.resize(PACK_BLOCK_MAX);
    begin_data(WPACK, PACK_HEADER_BYTES, fields);
}

// The header is in: a block it cannot belong to is dropped unanswered, as a block whose bytes
// stop coming is; otherwise the body and the CRC-32 are awaited.
void SimTarget::wpack_header() {
    const uint8_t *block = pack_block_.data();
    uint16_t length = pack_body_length(block);
    if (!pack_header_fits(block[0], length, pack_count_)) {
        log(data_log_ + " dropped: its header (kind " + hex(block[0], 2) + ", length " +
            hex(length, 4) + ") cannot belong to the count");
        data_in_ = false;
        return;
    }
    data_count_ = PACK_HEADER_BYTES + protocol::packed_bytes_left(block, PACK_HEADER_BYTES);
}

// The whole block is in. Main memory takes what the body decodes to (all or part of it) and
// the CRC-32 is that of memory after the write; a card block is written only when it decoded
// and its CRC-32 matched. The checksum of the block's bytes answers a good block, its
// complement a bad one.
void SimTarget::wpack_done() {
    const uint8_t *block = pack_block_.data();
    uint16_t length = pack_body_length(block), count = pack_count_;
    std::vector<uint8_t> plain(count);
    read_space(data_space_, data_segment_, data_offset_, count, plain.data());
    bool decoded = unpack_body(block[0], block + PACK_HEADER_BYTES, length, plain.data(), count);
    bool card = data_space_ == Card_memory;
    bool good = decoded && crc_of(plain.data(), count) == pack_crc(block, length);
    if (!card || good) {
        for (uint32_t i = 0; i < count; ++i)
            write_space(data_space_, data_segment_, data_offset_, i, plain[i]);
    }
    uint16_t sum = checksum(block, data_count_);
    if (!good) sum = static_cast<uint16_t>(~sum);
    emit_word(sum);
    log(data_log_ + LOG_ACK + pack_text(block) + LOG_SUM + hex(sum, 4) +
        (good ? "" : LOG_BAD_BLOCK));
    data_in_ = false;
}

void SimTarget::serve_rreg(const std::vector<uint8_t> &) {
    uint16_t sum = 0;
    emit(ACK);
    for (int i = 0; i < REG_COUNT; ++i) {
        emit_word(regs_[i]);
        sum = static_cast<uint16_t>(sum + (regs_[i] & 0xFF) + (regs_[i] >> 8));
    }
    emit_word(static_cast<uint16_t>(~sum));
    log(std::string("RREG") + LOG_ACK + LOG_SUM + hex(static_cast<uint16_t>(~sum), 4));
}

void SimTarget::serve_wreg(const std::vector<uint8_t> &) {
    emit(ACK);
    begin_data(WREG, REGISTER_BYTES, "WREG");
}

// The bytes that come in from now on are the count bytes of the data phase of code.
void SimTarget::begin_data(uint8_t code, uint32_t count, const std::string &fields) {
    data_code_ = code;
    data_count_ = count;
    data_done_ = 0;
    data_sum_ = 0;
    data_log_ = fields;
    data_in_ = true;
}

// Main memory takes each byte as it comes; a card block and the register block are kept
// until the last byte, so one cut off leaves them as they were. A packed block is kept until
// it is whole.
void SimTarget::data_byte(uint8_t byte) {
    if (data_code_ == WPACK) {
        pack_block_[data_done_] = byte;
        if (++data_done_ == PACK_HEADER_BYTES) wpack_header();
        if (data_in_ && data_done_ == data_count_) wpack_done();
        return;
    }
    if (data_code_ == WREG) {
        reg_bytes_[data_done_] = byte;
    } else if (data_space_ == Card_memory) {
        card_block_[data_done_] = byte;
    } else {
        write_space(data_space_, data_segment_, data_offset_, data_done_, byte);
    }
    data_sum_ = static_cast<uint16_t>(data_sum_ + byte);
    if (++data_done_ < data_count_) return;
    if (data_code_ == WMEM && data_space_ == Card_memory) {
        for (uint32_t i = 0; i < data_count_; ++i) {
            write_space(data_space_, data_segment_, data_offset_, i, card_block_[i]);
        }
    }
    if (data_code_ == WREG) {
        for (int i = 0; i < REG_COUNT; ++i) {
            regs_[i] = static_cast<uint16_t>(reg_bytes_[2 * i] | reg_bytes_[2 * i + 1] << 8);
        }
    }
    uint16_t sum = static_cast<uint16_t>(~data_sum_);
    emit_word(sum);
    log(data_log_ + LOG_ACK + LOG_SUM + hex(sum, 4));
    data_in_ = false;
}

uint8_t SimTarget::call(uint16_t segment, uint16_t offset) {
    call_segment_ = segment;
    call_offset_ = offset;
    CpuOutcome outcome = cpu_far_call(cpu_bus(), regs_, segment, offset, limit_);
    last_instructions_ = outcome.instructions;
    return outcome.completion;
}

// Main memory (its writes marked for restart()), the ports and the output sink, as target code
// reaches them.
CpuBus SimTarget::cpu_bus() {
    CpuBus bus;
    bus.memory = main_.data();
    bus.dirty = main_dirty_;
    bus.page_shift = PAGE_SHIFT;
    bus.in = [this](uint16_t port) { return in_port(port); };
    bus.out = [this](uint16_t port, uint8_t value) { out_port(port, value); };
    bus.print = [this](char c) {
        if (sink_) sink_(c);
    };
    return bus;
}
