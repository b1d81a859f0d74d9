// The line trace. A recorder at the platform seam sees every byte the 8250 model sends and
// receives, every line-status read, divisor write, interrupt-mask change and keyboard answer;
// it turns them into events (frames, answers, replies, data phases, resends, recovery SYNCs,
// time-outs, give-ups, rate changes), writes them as trace lines (trace/trace_format.h) and
// counts them (trace/link_figures.h). link/, monitor/ and console/ know nothing of it. The
// recorder is trace_recorder.cpp; its hook-up at the seam and its file are trace.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/line.h"
#include "platform/keyboard.h"
#include "protocol/protocol.h"
#include "trace/link_figures.h"
#include "wire/wire.h"

class LinkTrace {
  public:
    // Writes trace lines to out (nullptr: counts only); the clock starts now.
    explicit LinkTrace(FILE *out);
    ~LinkTrace();
    LinkTrace(const LinkTrace &) = delete;
    LinkTrace &operator=(const LinkTrace &) = delete;

    // A recorder writing to a new file at path, its header already written; nullptr with
    // "cannot write PATH: reason" in error.
    static std::unique_ptr<LinkTrace> create(const std::string &path, std::string &error);

    // Puts the recorder between the UART model and line, on the port and mask hooks, and in
    // front of keyboard (nullptr: leaves the keyboard alone).
    void attach(Line *line, Keyboard *keyboard);

    // Takes the recorder out again: the UART back on line, and the port and mask observers
    // and the keyboard that attach() found put back.
    void detach();

    // Writes buffered lines to the file.
    void flush();

    // Writes the rest and closes the file; false with "cannot write PATH: reason" when the
    // trace could not be written.
    bool finish(std::string &error);

    // The counts so far.
    const LinkFigures &figures() const { return figures_; }

    // The line moves bytes faster than its rate: the figures give no share of its limit.
    void line_not_paced() { figures_.paced = false; }

    // The figures as rmon prints them at exit.
    std::string figures_text() const { return link_figures_text(figures_); }

  private:
    // The decorators and hooks of the hook-up, which report what the seam sees.
    friend struct TraceTaps;
    void sent(uint8_t byte);
    void arrived(uint8_t byte, uint8_t errors);
    void port_access(uint16_t port, uint8_t value, bool write);
    void masked(bool on) { masked_ = on; }
    void key_answer(bool waiting);
    void format(uint16_t divisor, uint8_t lcr);

    enum class Wait { NONE, ANSWER, REPLY, DATA_IN, DATA_OUT, CHECKSUM, COMPLETION, STOP };
    enum Dir { NO_BYTES, HOST, TARGET };

    void emit(const char *kind, const std::string &fields, Dir dir,
              const std::vector<uint8_t> &bytes = {});
    void frame_done();
    void unframed();
    void taken(uint8_t byte, uint8_t errors);
    void status_read(uint8_t lsr);
    void timed_out();
    void exchange_starts();
    uint32_t data_bytes_left() const;
    void data_done();
    void stop_byte(uint8_t byte, uint8_t errors);
    void checksum_done();
    void abandon_wait();
    uint64_t now_ns() const;

    FILE *out_;
    std::string path_;
    std::vector<char> buffer_;  // the file's buffer
    uint64_t start_ns_;
    LinkFigures figures_;

    // Where the recorder sits, and what it replaced there.
    Line *inner_line_ = nullptr;
    Keyboard *inner_keyboard_ = nullptr;
    std::unique_ptr<Line> line_;
    std::unique_ptr<Keyboard> keyboard_;
    std::function<void(uint16_t, uint8_t, bool)> outer_port_observer_;
    std::function<void(bool)> outer_mask_observer_;

    // The UART as the host programmed it.
    bool dlab_ = false;
    bool rate_known_ = false;
    uint16_t divisor_ = START_DIVISOR;
    uint8_t lcr_ = LINE_8N1;
    bool masked_ = false;
    bool rx_present_ = false;  // a byte is in the receive buffer
    uint8_t rx_byte_ = 0, rx_errors_ = 0;

    // The host's bytes on their way to a frame (the platform reads them as frames).
    std::vector<uint8_t> pending_;

    // The exchange under way.
    std::vector<uint8_t> last_frame_;
    bool last_failed_ = false;  // its answer or reply was not good: a repeat is a resend
    std::vector<uint8_t> payload_;
    std::string name_;
    protocol::Exchange exchange_;
    Wait wait_ = Wait::NONE;
    uint32_t empty_reads_ = 0;    // status reads without a received byte, in a wait for one
    uint32_t busy_reads_ = 0;     // status reads with the transmitter busy, outside such a wait
    std::vector<uint8_t> block_;  // reply or data bytes so far
    uint32_t block_errors_ = 0;
    uint16_t expected_ = 0;  // the host's checksum of the data
    std::vector<uint8_t> check_bytes_;
    int check_index_ = 0;
    uint16_t check_value_ = 0;
    bool active_ = true;  // traffic or a "no key" answer since the last give-up

    // The block transfer under way, for the longest one.
    bool transfer_open_ = false;
    std::vector<uint8_t> transfer_frame_;
    uint64_t transfer_start_ns_ = 0;
};

// For rmon: records the operator's session on line, in front of the keyboard that
// terminal_start installed, and writes the trace out at every prompt. Call after
// terminal_start.
void trace_operator_session(LinkTrace &trace, Line *line);
