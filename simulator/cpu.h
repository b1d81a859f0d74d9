// Runs target code on an emulated 16-bit x86 for the CALL request: a far call into main
// memory with the saved registers, ended by the code's RETF, by DOS function 4Ch, by a CPU
// exception, HLT, an unhandled interrupt or the instruction limit.
#pragma once

#include <cstdint>
#include <functional>

#include "wire/wire.h"

namespace simtarget {

// Completion bytes sent after CALL besides COMPLETION_OK.
constexpr uint8_t COMPLETION_FAULT = 0x45;      // CPU exception (divide error, bad opcode, ...)
constexpr uint8_t COMPLETION_HALT = 0x48;       // HLT executed
constexpr uint8_t COMPLETION_INTERRUPT = 0x49;  // interrupt with no handler
constexpr uint8_t COMPLETION_LIMIT = 0x4C;      // instruction limit reached

constexpr uint64_t DEFAULT_INSTRUCTION_LIMIT = 50'000'000;

// The far return address pushed for the call; reaching it ends the call.
constexpr uint16_t RETURN_SEGMENT = 0xF000;
constexpr uint16_t RETURN_OFFSET = 0xE100;

// Default interrupt vectors point here: vector n at F000:E000+n, each byte an IRET. A
// software interrupt whose vector still points at its default stub has no handler.
constexpr uint16_t STUB_SEGMENT = 0xF000;
constexpr uint16_t STUB_OFFSET = 0xE000;

// What the emulated CPU reaches: 1 MiB of memory (wrapping) and the I/O ports.
struct CpuBus {
    uint8_t *memory = nullptr;
    uint8_t *dirty = nullptr;  // when set: dirty[address >> page_shift] = 1 on every write
    unsigned page_shift = 12;
    std::function<uint8_t(uint16_t)> in;
    std::function<void(uint16_t, uint8_t)> out;
    std::function<void(char)> print;  // INT 21h text output
};

struct CpuOutcome {
    uint8_t completion = COMPLETION_OK;
    uint64_t instructions = 0;
};

// Far-calls segment:offset with regs (AX BX CX DX DS SI ES DI CS IP SS SP BP FL) as the
// starting state and leaves the final state in regs; the result says how the code ended.
CpuOutcome cpu_far_call(const CpuBus &bus, uint16_t regs[14], uint16_t segment, uint16_t offset,
                        uint64_t limit);

}  // namespace simtarget
