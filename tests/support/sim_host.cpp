// The console against the in-process simulated target.
#include "tests/support/sim_host.h"

#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "console/parse.h"
#include "link/link.h"
#include "platform/ports.h"

namespace {
// Lets the initialiser list restart a reused target before the line is built on it.
SimTarget &restarted(SimTarget &target) {
    target.restart();
    return target;
}
}  // namespace

SimHost::SimHost(const SimLineOptions &options, SimTarget *reused)
    : own_(reused ? nullptr : new SimTarget),
      target(reused ? restarted(*reused) : *own_),
      line(target, options),
      counter(line) {
    platform_uart().reset();
    platform_uart().attach(&counter);
    // The budget is measured on the counter's ticks, which include reads reported in bulk through
    // passed().
    keyboard.clock = &counter.ticks;
    platform_set_keyboard(&keyboard);
    link_settings_reset();
    last_seg = 0;
}

SimHost::~SimHost() {
    platform_uart().attach(nullptr);
    platform_set_keyboard(nullptr);
}

std::string SimHost::run(const std::string &input) {
    // fmemopen may refuse a size of 0, so empty input reads from /dev/null.
    FILE *in =
        input.empty() ? fopen("/dev/null", "r") : fmemopen((void *)input.data(), input.size(), "r");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    FILE *saved_in = console_in, *saved_out = console_out;
    console_in = in;
    console_out = out;
    console_loop();
    console_in = saved_in;
    console_out = saved_out;
    // Closing the stream flushes it and settles text and size, so it must come before they are
    // read.
    fclose(out);
    fclose(in);
    std::string result(text, size);
    free(text);
    return result;
}
