// Arbitrary target answers on the host's receive side. The first two bytes pick which commands
// run (and whether they run verified with the monitor's extensions); every later byte is the next
// byte the host receives, except that F5 x y delivers y with the line-status error bits of x. When
// the input is used up, the line goes quiet and a key is waiting, so every command comes to its
// end.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/file_commands.h"
#include "console/parse.h"
#include "console/verified.h"
#include "fuzz/fuzz_targets.h"
#include "link/link.h"
#include "platform/ports.h"

namespace {

constexpr uint64_t BUDGET = 20'000'000;  // status reads before the key is waiting anyway

// The input as the line's bytes: a run up to the next F5, one byte at a time through
// receive() with its error bits after it, and a quiet line for good once it is used up.
class AnswerLine : public Line, public Keyboard {
  public:
    AnswerLine(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    void tick(bool) override { ticks_++; }
    uint64_t take_quiet_ticks() override { return pos_ >= size_ ? UINT64_MAX : 0; }
    size_t take_run(const uint8_t *&bytes) override {
        if (pos_ < run_from_ || pos_ > run_end_) {  // where the run ends, looked for once a run
            run_from_ = pos_;
            run_end_ = pos_;
            while (run_end_ < size_ && !(data_[run_end_] == 0xF5 && run_end_ + 2 < size_))
                run_end_++;
        }
        bytes = data_ + pos_;
        return run_end_ - pos_;
    }
    void passed(uint64_t reads, size_t taken) override {
        ticks_ += reads;
        pos_ += taken;
    }
    bool receive(uint8_t &byte, uint8_t &errors) override {
        if (pos_ >= size_) return false;
        errors = 0;
        if (data_[pos_] == 0xF5 && pos_ + 2 < size_) {
            errors = data_[pos_ + 1] & LSR_ERRORS;
            pos_ += 2;
        }
        byte = data_[pos_++];
        return true;
    }
    bool can_send() override { return true; }
    void send(uint8_t) override {}
    bool waiting() override { return pos_ >= size_ || ticks_ >= BUDGET; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    size_t run_from_ = SIZE_MAX, run_end_ = 0;  // the run last looked at
    uint64_t ticks_ = 0;
};

const char *const commands[] = {
    "S\n",           "D 1000:0 40\n",      "R\n", "R AX 1234\n", "IB 80\n", "IW 70\n",
    "OW 300 1234\n", "E 1000:0 'hello'\n", "X\n", "B 115200\n",
};

// A one-byte program (RETF) for the C command in a folder of its own (on a memory file
// system where there is one), made once and removed when the process ends.
struct Program {
    std::string dir, path, line;
    Program() {
        char shm[] = "/dev/shm/rmon-fuzz-answers-XXXXXX", tmp[] = "/tmp/rmon-fuzz-answers-XXXXXX";
        if (mkdtemp(shm)) {
            dir = shm;
        } else if (mkdtemp(tmp)) {
            dir = tmp;
        } else {
            abort();
        }
        path = dir + "/retf.bin";
        if (FILE *f = fopen(path.c_str(), "wb")) {
            fputc(0xCB, f);
            fclose(f);
        }
        line = "C " + path + "\n";
    }
    ~Program() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

const std::string &program_line() {
    static Program program;
    return program.line;
}

// A stream for the console's output that discards it without a system call.
FILE *open_sink() {
    cookie_io_functions_t discard = {};
    discard.write = [](void *, const char *, size_t size) { return (ssize_t)size; };
    return fopencookie(nullptr, "w", discard);
}

}  // namespace

int fuzz_answers(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned pick = data[0] | (size > 1 ? data[1] << 8 : 0);
    std::string input;
    for (unsigned i = 0; i < sizeof commands / sizeof *commands; i++) {
        if (pick & (1u << i)) input += commands[i];
    }
    if (pick & 0x8000) input += program_line();
    // Verified, with the extensions: the answers to QUERY and DIGEST come from the input too.
    verify_transfers = use_extensions = (pick & 0x4000) != 0;
    if (input.empty()) input = "D 0:0 10\n";
    size_t skip = size > 1 ? 2 : 1;
    AnswerLine line(data + skip, size - skip);
    platform_uart().reset();
    platform_uart().attach(&line);
    platform_set_keyboard(&line);
    link_settings_reset();
    last_seg = 0;
    FILE *in = fmemopen((void *)input.data(), input.size(), "r");
    FILE *out = open_sink();
    FILE *saved_in = console_in, *saved_out = console_out;
    console_in = in;
    console_out = out;
    console_loop();
    // Every command came to its end: the whole input was read, and no file is left open.
    FUZZ_CHECK(feof(in));
    FUZZ_CHECK(xfer_fd == -1);
    verify_transfers = use_extensions = 0;
    console_in = saved_in;
    console_out = saved_out;
    fclose(in);
    fclose(out);
    platform_uart().attach(nullptr);
    platform_set_keyboard(nullptr);
    return 0;
}
