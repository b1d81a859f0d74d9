// The recorder's hook-up at the seam (a Line decorator, a Keyboard decorator, the port and
// mask observers) and its file.
#include "trace/trace.h"

#include <cerrno>
#include <cstring>

#include "console/console_input.h"
#include "platform/ports.h"
#include "trace/trace_format.h"

// What the recorder puts into the seam; a friend of LinkTrace, so that only these report to it.
struct TraceTaps {
    // Passes everything to the line behind it and tells the recorder what crossed.
    class TraceLine : public Line {
      public:
        TraceLine(Line *inner, LinkTrace *trace) : inner_(inner), trace_(trace) {}
        void tick(bool rx_full) override {
            if (inner_) inner_->tick(rx_full);
        }
        bool receive(uint8_t &byte, uint8_t &errors) override {
            if (!inner_ || !inner_->receive(byte, errors)) return false;
            trace_->arrived(byte, errors);
            return true;
        }
        bool can_send() override { return !inner_ || inner_->can_send(); }
        uint64_t take_quiet_ticks() override { return inner_ ? inner_->take_quiet_ticks() : 0; }
        // No runs: every byte that arrives is recorded through receive().
        void passed(uint64_t reads, size_t taken) override {
            if (inner_) inner_->passed(reads, taken);
        }
        void send(uint8_t byte) override {
            trace_->sent(byte);
            if (inner_) inner_->send(byte);
        }
        void set_format(uint16_t divisor, uint8_t lcr) override {
            trace_->format(divisor, lcr);
            if (inner_) inner_->set_format(divisor, lcr);
        }
        void set_modem(uint8_t mcr) override {
            if (inner_) inner_->set_modem(mcr);
        }

      private:
        Line *inner_;
        LinkTrace *trace_;
    };

    // Asks the keyboard behind it and tells the recorder the answer.
    class TraceKeyboard : public Keyboard {
      public:
        TraceKeyboard(Keyboard *inner, LinkTrace *trace) : inner_(inner), trace_(trace) {}
        bool waiting() override {
            bool answer = inner_->waiting();
            trace_->key_answer(answer);
            return answer;
        }

      private:
        Keyboard *inner_;
        LinkTrace *trace_;
    };
};

LinkTrace::LinkTrace(FILE *out) : out_(out), start_ns_(now_ns()) {}

LinkTrace::~LinkTrace() {
    detach();
    if (out_) std::fclose(out_);
}

std::unique_ptr<LinkTrace> LinkTrace::create(const std::string &path, std::string &error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto trace = std::make_unique<LinkTrace>(f);
    trace->path_ = path;
    trace->buffer_.resize(1 << 16);
    setvbuf(f, trace->buffer_.data(), _IOFBF, trace->buffer_.size());
    std::fputs(trace::HEADER, f);
    std::fputc('\n', f);
    if (std::fflush(f) != 0 || std::ferror(f)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return trace;
}

// The observers the recorder replaced still see everything while it is attached.
void LinkTrace::attach(Line *line, Keyboard *keyboard) {
    inner_line_ = line;
    line_ = std::make_unique<TraceTaps::TraceLine>(line, this);
    platform_uart().attach(line_.get());
    outer_port_observer_ =
        platform_set_port_observer([this](uint16_t port, uint8_t value, bool write) {
            port_access(port, value, write);
            if (outer_port_observer_) outer_port_observer_(port, value, write);
        });
    outer_mask_observer_ = platform_set_mask_observer([this](bool on) {
        masked(on);
        if (outer_mask_observer_) outer_mask_observer_(on);
    });
    if (keyboard) {
        inner_keyboard_ = keyboard;
        keyboard_ = std::make_unique<TraceTaps::TraceKeyboard>(keyboard, this);
        platform_set_keyboard(keyboard_.get());
    }
}

void LinkTrace::detach() {
    if (!line_) return;
    platform_uart().attach(inner_line_);
    platform_set_port_observer(std::move(outer_port_observer_));
    platform_set_mask_observer(std::move(outer_mask_observer_));
    outer_port_observer_ = nullptr;
    outer_mask_observer_ = nullptr;
    if (keyboard_) platform_set_keyboard(inner_keyboard_);
    line_.reset();
    keyboard_.reset();
}

void LinkTrace::flush() {
    if (out_) std::fflush(out_);
}

bool LinkTrace::finish(std::string &error) {
    if (!out_) return true;
    bool ok = std::fflush(out_) == 0 && !std::ferror(out_);
    int saved = errno;
    ok = std::fclose(out_) == 0 && ok;
    if (!ok && !saved) saved = errno;
    out_ = nullptr;
    if (!ok) error = "cannot write " + path_ + ": " + std::strerror(saved ? saved : EIO);
    return ok;
}

namespace {

LinkTrace *session_trace = nullptr;
void (*previous_hook)(int) = nullptr;

// The trace is flushed whenever the console waits for the operator.
void session_hook(int reading) {
    if (previous_hook) previous_hook(reading);
    if (reading) session_trace->flush();
}

}  // namespace

void trace_operator_session(LinkTrace &trace, Line *line) {
    session_trace = &trace;
    previous_hook = console_reading_hook;
    console_reading_hook = session_hook;
    trace.attach(line, platform_keyboard());
}
