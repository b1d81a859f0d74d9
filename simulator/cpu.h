// Runs target code on an emulated 16-bit x86: for the CALL request, a far call into main
// memory with the saved registers, ended by the code's RETF, by DOS function 4Ch, by an INT 3,
// a CPU exception, HLT, an unhandled interrupt or the instruction limit; for RUN and STEP, a
// program resumed from the saved registers in slices until it stops, as the stop block says.
#pragma once

#include <cstdint>
#include <functional>

struct x86emu_s;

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

constexpr uint16_t TRAP_FLAG = 0x0100;  // in FL: single-step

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

// How a RUN or STEP program stopped: the stop block's reason (STOP_*) and detail; reason 0
// while it has not stopped.
struct CpuStop {
    uint8_t reason = 0;
    uint8_t detail = 0;
};

// The program of one RUN or STEP, resumed from the saved registers (nothing pushed, the trap
// flag cleared) on an emulator of its own, which keeps the whole processor state from one
// slice to the next. INT 3 stops it as a breakpoint (IP back on the instruction), INT 21h
// AH=4Ch as an exit (IP after the INT), a CPU exception or an interrupt whose vector is still
// the default one as a fault with the vector (IP at the faulting instruction, after the INT),
// the far return to RETURN_SEGMENT:RETURN_OFFSET as a return; HLT leaves it waiting.
class CpuProgram {
  public:
    explicit CpuProgram(const uint16_t regs[14]);
    ~CpuProgram();
    CpuProgram(const CpuProgram &) = delete;
    CpuProgram &operator=(const CpuProgram &) = delete;

    // Runs at most instructions more on bus (STEP: 1, which always stops) and leaves the
    // registers in regs, the trap flag clear; the stop, reason 0 when the slice ran out or
    // the program waits in HLT.
    CpuStop run(const CpuBus &bus, uint64_t instructions, bool step, uint16_t regs[14]);

    // True once the program executed HLT: it does nothing more until it is stopped.
    bool halted() const { return halted_; }

    // Instructions run so far.
    uint64_t instructions() const;

  private:
    x86emu_s *emu_;
    bool halted_ = false;
};

}  // namespace simtarget
