/*
 * Puts a simulated target and its line behind the platform's UART for a test and detaches them
 * afterwards. The target reports through two callbacks: handled requests go to a list whose length
 * also decides when the keyboard has a key, and printed characters go to a string. The line is
 * built on the target, so the target comes first, and line and keyboard are attached before the
 * link starts.
 */
#include "tests/support/sim_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "console/console.h"
#include "link/link.h"
#include "platform/ports.h"
#include "simulator/sim_line.h"
#include "simulator/sim_target.h"
#include "tests/support/harness.h"

// Constructor and destructor are defined here because unique_ptr needs the full SimTarget and
// SimLine types to destroy them, and the header only declares those.
SimFixture::SimFixture() = default;
SimFixture::~SimFixture() = default;

bool RequestKeyboard::take() {
    if (!log || log->size() < after) return false;
    after = NEVER;
    return true;
}

bool RequestKeyboard::waiting() {
    if (log && log->size() >= after) return true;
    if (!line || line->now() < give_up) return false;
    if (!gave_up_) {
        gave_up_ = true;
        ADD_FAILURE() << "the line's wait ran out: no key set to come after " << give_up
                      << " ticks (" << (log ? log->size() : 0)
                      << " requests handled), and the keyboard's give-up fired";
    }
    return true;
}

void SimFixture::SetUp() {
    target = std::make_unique<SimTarget>();
    target->set_log([this](const std::string &entry) { requests.push_back(entry); });
    target->set_output_sink([this](char c) { printed += c; });
    line = std::make_unique<SimLine>(*target, SimLineOptions{});
    platform_uart().reset();
    platform_uart().attach(line.get());
    keyboard.log = &requests;
    keyboard.line = line.get();
    platform_set_keyboard(&keyboard);
    link_settings_reset();
    link_start();  // the link's own state as at program start
}

void SimFixture::TearDown() {
    platform_uart().attach(nullptr);
    platform_set_keyboard(nullptr);
    console_in = stdin;
    console_out = stdout;
}

void SimFixture::use_faults(const char *faults, uint64_t seed) {
    SimLineOptions options;
    std::string error;
    // A failed parse returns from here with the old line still attached.
    ASSERT_TRUE(parse_faults(faults, options.faults, error)) << error;
    options.seed = seed;
    // The assignment below destroys the old line, so the UART must let go of it first. The target
    // stays, with its memory.
    platform_uart().attach(nullptr);
    line = std::make_unique<SimLine>(*target, options);
    platform_uart().attach(line.get());
    keyboard.line = line.get();
}

uint8_t *SimFixture::main_memory() {
    return target->main_memory();
}
uint8_t *SimFixture::card_memory() {
    return target->card_memory();
}
uint8_t SimFixture::target_port(uint16_t port) {
    return target->in_port(port);
}

std::string SimFixture::run_console(const std::string &input) {
    return console_session(input, &exit_status);
}

std::string example_program_path() {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    for (dir = dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::filesystem::path candidate = dir / "examples" / "hello.bin";
        if (std::filesystem::exists(candidate)) return candidate.string();
        // The root is its own parent, so without this the walk would not end.
        if (dir == dir.root_path()) break;
    }
    return "";
}
