// The x86 emulation behind CALL. This is the only file that sees <x86emu.h>, whose short
// macro names (u8, R_AX, ...) must not leak into the rest of the target.
#include "simulator/cpu.h"

#include <x86emu.h>

namespace simtarget {

namespace {

constexpr uint32_t MEMORY_MASK = 0xFFFFF;
constexpr uint32_t STRING_LIMIT = 0x10000;  // longest $-terminated string printed

// How a handler ended the code's run.
enum class End {
    NONE,        // not by a handler: the instruction count, HLT, or the emulator's own stop
    RETURNED,    // reached the far return address
    EXIT,        // INT 21h AH=4Ch
    BREAKPOINT,  // INT 3, IP back on the instruction
    FAULT,       // a CPU exception, IP at the faulting instruction
    NO_HANDLER,  // a software interrupt whose vector is the default one, IP after the INT
};

constexpr uint8_t VECTOR_DIVIDE = 0x00;
constexpr uint8_t VECTOR_BREAKPOINT = 0x03;
constexpr uint8_t VECTOR_INVALID_OPCODE = 0x06;
constexpr uint8_t VECTOR_GENERAL_PROTECTION = 0x0D;  // an instruction longer than 15 bytes
constexpr uint16_t RESERVED_FLAG = 0x0002;           // bit 1 of FLAGS, always set

struct Run {
    const CpuBus *bus;
    End end = End::NONE;
    uint8_t vector = 0;  // FAULT and NO_HANDLER: the interrupt's; EXIT: AL
};

Run *run_of(x86emu_t *emu) {
    return static_cast<Run *>(emu->_private);
}

uint8_t read8(const CpuBus &bus, uint32_t addr) {
    return bus.memory[addr & MEMORY_MASK];
}

void write8(const CpuBus &bus, uint32_t addr, uint8_t value) {
    addr &= MEMORY_MASK;
    bus.memory[addr] = value;
    if (bus.dirty) bus.dirty[addr >> bus.page_shift] = 1;
}

unsigned memio(x86emu_t *emu, u32 addr, u32 *val, unsigned type) {
    const CpuBus &bus = *run_of(emu)->bus;
    if (type == (X86EMU_MEMIO_X | X86EMU_MEMIO_8) || type == (X86EMU_MEMIO_R | X86EMU_MEMIO_8)) {
        *val = read8(bus, addr);  // most accesses: instruction bytes one at a time
        return 0;
    }
    unsigned width = type & 0xFF;
    unsigned bytes = width == X86EMU_MEMIO_16 ? 2 : width == X86EMU_MEMIO_32 ? 4 : 1;
    switch (type & ~0xFFu) {
        case X86EMU_MEMIO_R:
        case X86EMU_MEMIO_X: {
            u32 v = 0;
            for (unsigned i = 0; i < bytes; ++i) v |= u32{read8(bus, addr + i)} << (8 * i);
            *val = v;
            return 0;
        }
        case X86EMU_MEMIO_W:
            for (unsigned i = 0; i < bytes; ++i) {
                write8(bus, addr + i, static_cast<uint8_t>(*val >> (8 * i)));
            }
            return 0;
        case X86EMU_MEMIO_I: {
            // Wider port accesses read consecutive byte ports, low byte first.
            u32 v = 0;
            for (unsigned i = 0; i < bytes; ++i) {
                v |= u32{bus.in(static_cast<uint16_t>(addr + i))} << (8 * i);
            }
            *val = v;
            return 0;
        }
        case X86EMU_MEMIO_O:
            for (unsigned i = 0; i < bytes; ++i) {
                bus.out(static_cast<uint16_t>(addr + i), static_cast<uint8_t>(*val >> (8 * i)));
            }
            return 0;
    }
    return 1;
}

void stop(x86emu_t *emu, End end, uint8_t vector = 0) {
    Run *run = run_of(emu);
    run->end = end;
    run->vector = vector;
    x86emu_stop(emu);
}

// True when vector n still holds its default, handler-less value.
bool default_vector(const CpuBus &bus, uint8_t n) {
    uint32_t at = uint32_t{n} * 4;
    uint16_t off = static_cast<uint16_t>(read8(bus, at) | read8(bus, at + 1) << 8);
    uint16_t seg = static_cast<uint16_t>(read8(bus, at + 2) | read8(bus, at + 3) << 8);
    return seg == STUB_SEGMENT && off == STUB_OFFSET + n;
}

// The monitor's own DOS services, whatever the INT 21h vector holds (target code loaded over
// the vectors still prints): 02h print DL, 09h print DS:DX up to '$' (AL = '$' after it, as
// DOS leaves it), 4Ch end the program. False for any other function.
bool dos_service(x86emu_t *emu) {
    const CpuBus &bus = *run_of(emu)->bus;
    switch (emu->x86.R_AH) {
        case 0x02:
            if (bus.print) bus.print(static_cast<char>(emu->x86.R_DL));
            return true;
        case 0x09: {
            uint32_t base = emu->x86.R_DS_BASE;
            uint16_t off = emu->x86.R_DX;
            for (uint32_t n = 0; n < STRING_LIMIT; ++n, ++off) {
                char c = static_cast<char>(read8(bus, base + off));
                if (c == '$') break;
                if (bus.print) bus.print(c);
            }
            emu->x86.R_AL = '$';
            return true;
        }
        case 0x4C:
            stop(emu, End::EXIT, emu->x86.R_AL);
            return true;
    }
    return false;
}

int intr(x86emu_t *emu, u8 num, unsigned type) {
    const CpuBus &bus = *run_of(emu)->bus;
    if (type & (INTR_TYPE_FAULT | INTR_MODE_RESTART)) {
        // A CPU exception: report the faulting instruction's address.
        emu->x86.R_IP = static_cast<u16>(emu->x86.saved_eip);
        stop(emu, End::FAULT, num);
        return 1;
    }
    if (num == VECTOR_BREAKPOINT) {
        // The monitor's breakpoint, whatever the vector holds: IP back on the INT 3 (CC, or
        // CD 03), where the instruction began.
        emu->x86.R_IP = static_cast<u16>(emu->x86.saved_eip);
        stop(emu, End::BREAKPOINT, num);
        return 1;
    }
    if (num == 0x21 && dos_service(emu)) return 1;
    bool no_handler = default_vector(bus, num);  // the code did not install one
    if (num == 0x21 && no_handler) return 1;     // as the firmware's handler: nothing changes
    if (no_handler) {
        stop(emu, End::NO_HANDLER, num);
        return 1;
    }
    return 0;  // the code installed a handler: go through the vector table
}

constexpr int LONGEST_INSTRUCTION = 15;  // bytes; a longer one faults on the 386 and later

// True for the prefix bytes: segment overrides, operand and address size, LOCK, REP.
bool is_prefix(uint8_t byte) {
    switch (byte) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3:
            return true;
    }
    return false;
}

// The instruction at CS:IP as its prefixes leave it.
struct Opcode {
    uint16_t ip;   // where the opcode is, past the prefixes
    int prefixes;  // counted up to LONGEST_INSTRUCTION
    bool wide;     // one is the operand-size prefix: EDX:EAX for a division
};

Opcode opcode_at(x86emu_t *emu) {
    const CpuBus &bus = *run_of(emu)->bus;
    uint32_t base = emu->x86.R_CS_BASE;
    Opcode op{emu->x86.R_IP, 0, false};
    while (op.prefixes < LONGEST_INSTRUCTION) {
        uint8_t byte = read8(bus, base + op.ip);
        if (!is_prefix(byte)) break;
        op.wide |= byte == 0x66;
        op.prefixes++;
        op.ip++;
    }
    return op;
}

// True when the instruction at CS:IP is a divide error that the emulator's own division
// would trap on instead of raising: IDIV of the smallest dividend (no divisor gives a
// quotient that fits, and -1 overflows the host's division) and AAM by zero.
bool host_division_trap(x86emu_t *emu, const Opcode &op) {
    const CpuBus &bus = *run_of(emu)->bus;
    uint32_t base = emu->x86.R_CS_BASE;
    switch (read8(bus, base + op.ip)) {
        case 0xF7: {
            uint8_t modrm = read8(bus, base + static_cast<uint16_t>(op.ip + 1));
            if ((modrm >> 3 & 7) != 7) return false;
            if (op.wide) return emu->x86.R_EDX == 0x80000000u && emu->x86.R_EAX == 0;
            return emu->x86.R_DX == 0x8000 && emu->x86.R_AX == 0;
        }
        case 0xD4:
            return read8(bus, base + static_cast<uint16_t>(op.ip + 1)) == 0;
    }
    return false;
}

// Before each instruction: the far return that ends the call, and the faults the emulator
// would not raise itself: the divisions above, and an instruction longer than any x86 takes
// (whose prefixes the emulator's disassembly would write past the end of its buffer).
int code_check(x86emu_t *emu) {
    if (emu->x86.R_CS == RETURN_SEGMENT && emu->x86.R_IP == RETURN_OFFSET) {
        stop(emu, End::RETURNED);
        return 1;
    }
    // CS:IP stays at the instruction, as for other faults.
    Opcode op = opcode_at(emu);
    if (op.prefixes == LONGEST_INSTRUCTION) {
        stop(emu, End::FAULT, VECTOR_GENERAL_PROTECTION);
        return 1;
    }
    if (host_division_trap(emu, op)) {
        stop(emu, End::FAULT, VECTOR_DIVIDE);
        return 1;
    }
    return 0;
}

x86emu_t *new_emulator() {
    x86emu_t *emu = x86emu_new(X86EMU_PERM_RWX, 0);
    x86emu_set_memio_handler(emu, memio);
    x86emu_set_intr_handler(emu, intr);
    x86emu_set_code_handler(emu, code_check);
    return emu;
}

// The thread's emulator, back in its power-on state: making one allocates and clears its
// port maps and counters, which costs more than most calls.
x86emu_t *fresh_emulator() {
    struct Holder {
        x86emu_t *emu = nullptr;
        ~Holder() {
            if (emu) x86emu_done(emu);
        }
    };
    thread_local Holder holder;
    if (!holder.emu) holder.emu = new_emulator();
    x86emu_reset(holder.emu);
    return holder.emu;
}

void push_word(const CpuBus &bus, uint16_t ss, uint16_t &sp, uint16_t value) {
    sp = static_cast<uint16_t>(sp - 2);
    uint32_t at = uint32_t{ss} * 16;
    write8(bus, at + sp, static_cast<uint8_t>(value));
    write8(bus, at + static_cast<uint16_t>(sp + 1), static_cast<uint8_t>(value >> 8));
}

enum { AX, BX, CX, DX, DS, SI, ES, DI, CS, IP, SS, SP, BP, FL };

// The saved registers into the emulator, CS:IP and SP as given, the trap flag clear.
void load_registers(x86emu_t *emu, const uint16_t regs[14], uint16_t cs, uint16_t ip, uint16_t sp) {
    x86emu_set_seg_register(emu, emu->x86.R_CS_SEL, cs);
    x86emu_set_seg_register(emu, emu->x86.R_DS_SEL, regs[DS]);
    x86emu_set_seg_register(emu, emu->x86.R_ES_SEL, regs[ES]);
    x86emu_set_seg_register(emu, emu->x86.R_SS_SEL, regs[SS]);
    emu->x86.R_EAX = regs[AX];
    emu->x86.R_EBX = regs[BX];
    emu->x86.R_ECX = regs[CX];
    emu->x86.R_EDX = regs[DX];
    emu->x86.R_ESI = regs[SI];
    emu->x86.R_EDI = regs[DI];
    emu->x86.R_EBP = regs[BP];
    emu->x86.R_ESP = sp;
    emu->x86.R_EIP = ip;
    emu->x86.R_EFLG = (regs[FL] & ~TRAP_FLAG) | RESERVED_FLAG;
}

// The emulator's registers into the saved block.
void save_registers(const x86emu_t *emu, uint16_t regs[14]) {
    regs[AX] = emu->x86.R_AX;
    regs[BX] = emu->x86.R_BX;
    regs[CX] = emu->x86.R_CX;
    regs[DX] = emu->x86.R_DX;
    regs[DS] = emu->x86.R_DS;
    regs[SI] = emu->x86.R_SI;
    regs[ES] = emu->x86.R_ES;
    regs[DI] = emu->x86.R_DI;
    regs[CS] = emu->x86.R_CS;
    regs[IP] = emu->x86.R_IP;
    regs[SS] = emu->x86.R_SS;
    regs[SP] = emu->x86.R_SP;
    regs[BP] = emu->x86.R_BP;
    regs[FL] = static_cast<uint16_t>(emu->x86.R_FLG & ~TRAP_FLAG);
}

// CALL's completion byte for a run that ended as run says, why being x86emu_run's result.
uint8_t call_completion(const Run &run, unsigned why, const x86emu_t *emu) {
    switch (run.end) {
        case End::RETURNED:
        case End::EXIT:
            return COMPLETION_OK;
        case End::BREAKPOINT:
            return COMPLETION_BREAKPOINT;
        case End::FAULT:
            return COMPLETION_FAULT;
        case End::NO_HANDLER:
            return COMPLETION_INTERRUPT;
        case End::NONE:
            break;
    }
    if (why & X86EMU_RUN_MAX_INSTR) return COMPLETION_LIMIT;
    if (emu->x86.mode & _MODE_HALTED) return COMPLETION_HALT;
    return COMPLETION_FAULT;
}

}  // namespace

CpuOutcome cpu_far_call(const CpuBus &bus, uint16_t regs[14], uint16_t segment, uint16_t offset,
                        uint64_t limit) {
    Run run{&bus};
    uint16_t sp = regs[SP];
    push_word(bus, regs[SS], sp, RETURN_SEGMENT);
    push_word(bus, regs[SS], sp, RETURN_OFFSET);

    x86emu_t *emu = fresh_emulator();
    emu->_private = &run;
    load_registers(emu, regs, segment, offset, sp);
    emu->max_instr = limit;
    unsigned why = x86emu_run(emu, X86EMU_RUN_MAX_INSTR);

    CpuOutcome outcome;
    outcome.completion = call_completion(run, why, emu);
    outcome.instructions = emu->x86.R_TSC;
    save_registers(emu, regs);
    if (run.end == End::RETURNED) {
        // A call that returned records its own address, as the firmware does; one that ended
        // with INT 21h AH=4Ch keeps the registers at the INT.
        regs[CS] = segment;
        regs[IP] = offset;
    }
    emu->_private = nullptr;
    return outcome;
}

CpuProgram::CpuProgram(const uint16_t regs[14]) : emu_(new_emulator()) {
    load_registers(emu_, regs, regs[CS], regs[IP], regs[SP]);
}

CpuProgram::~CpuProgram() {
    x86emu_done(emu_);
}

uint64_t CpuProgram::instructions() const {
    return emu_->x86.R_TSC;
}

namespace {

// The stop block of a program that a handler ended as run says.
CpuStop stop_of(const Run &run) {
    switch (run.end) {
        case End::RETURNED:
            return {STOP_RETURN, 0x00};
        case End::EXIT:
            return {STOP_EXIT, run.vector};
        case End::BREAKPOINT:
            return {STOP_BREAKPOINT, VECTOR_BREAKPOINT};
        case End::FAULT:
        case End::NO_HANDLER:
            return {STOP_FAULT, run.vector};
        case End::NONE:
            break;
    }
    return {};
}

}  // namespace

// A step ends after its one instruction, however it ended (HLT included), unless a handler
// stopped it or it reached the far return; a slice of RUN that ran out stops nothing.
CpuStop CpuProgram::run(const CpuBus &bus, uint64_t instructions, bool step, uint16_t regs[14]) {
    Run state{&bus};
    emu_->_private = &state;
    emu_->max_instr = emu_->x86.R_TSC + (step ? 1 : instructions);
    unsigned why = x86emu_run(emu_, X86EMU_RUN_MAX_INSTR);
    emu_->_private = nullptr;
    save_registers(emu_, regs);
    CpuStop stop = stop_of(state);
    if (stop.reason) return stop;
    if (emu_->x86.R_CS == RETURN_SEGMENT && emu_->x86.R_IP == RETURN_OFFSET)
        return {STOP_RETURN, 0};
    if (step) return {STOP_STEP, 0x01};
    if (emu_->x86.mode & _MODE_HALTED) {
        halted_ = true;
        return {};
    }
    if (why & X86EMU_RUN_MAX_INSTR) return {};
    return {STOP_FAULT, VECTOR_INVALID_OPCODE};  // the emulator stopped on its own
}

}  // namespace simtarget
