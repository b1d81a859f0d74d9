// U: 16-bit x86 code read from the target, disassembled by Capstone. Capstone is opened and
// the disassembler set up at the first U and kept for the run; nothing is allocated after
// that. A program that never disassembles never loads it: its relocations alone cost more
// than the rest of the program's start.
#include <capstone/capstone.h>
#include <dlfcn.h>

#include "console/commands.h"
#include "console/console.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"

int unassemble_goes_on = 0;

namespace {

constexpr uint16_t UNASSEMBLE_COUNT = 0x20;   // bytes U shows when no count is given
constexpr uint16_t UNASSEMBLE_MAX = 0x4000;   // the most bytes one U shows
constexpr uint16_t LONGEST_INSTRUCTION = 15;  // bytes read beyond the range for its last one

csh disassembler = 0;
cs_insn *instruction = nullptr;

// The Capstone calls U makes, found in the library once it is open.
struct Capstone {
    decltype(&cs_open) open;
    decltype(&cs_option) option;
    decltype(&cs_malloc) malloc;
    decltype(&cs_close) close;
    decltype(&cs_disasm_iter) disasm_iter;
} capstone;

// 1 once Capstone is loaded and every call U makes is found.
int load_capstone() {
    if (capstone.disasm_iter) return 1;
    void *library = dlopen(CAPSTONE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return 0;
    Capstone found;
    found.open = (decltype(&cs_open))dlsym(library, "cs_open");
    found.option = (decltype(&cs_option))dlsym(library, "cs_option");
    found.malloc = (decltype(&cs_malloc))dlsym(library, "cs_malloc");
    found.close = (decltype(&cs_close))dlsym(library, "cs_close");
    found.disasm_iter = (decltype(&cs_disasm_iter))dlsym(library, "cs_disasm_iter");
    if (!found.open || !found.option || !found.malloc || !found.close || !found.disasm_iter) {
        dlclose(library);
        return 0;
    }
    capstone = found;
    return 1;
}

// Where the next U alone goes on: after the last instruction shown, with the same count.
uint8_t next_space;
uint16_t next_segment, next_offset, next_count = UNASSEMBLE_COUNT;

// 1 once the disassembler is open in 16-bit mode, with bytes it cannot decode shown as data.
int open_disassembler() {
    if (instruction) return 1;
    if (!load_capstone()) return 0;
    if (capstone.open(CS_ARCH_X86, CS_MODE_16, &disassembler) != CS_ERR_OK) return 0;
    capstone.option(disassembler, CS_OPT_SKIPDATA, CS_OPT_ON);
    instruction = capstone.malloc(disassembler);
    if (instruction) return 1;
    capstone.close(&disassembler);
    return 0;
}

// One line: the address, the instruction's bytes, its mnemonic and operands.
void print_instruction(uint8_t space, uint16_t segment, const cs_insn &insn) {
    uint16_t offset = (uint16_t)insn.address;
    char text[16 + 3 * sizeof insn.bytes];
    int n = space == Main_memory
                ? snprintf(text, sizeof text, "%4.4X:%4.4X ", segment, offset)
                : snprintf(text, sizeof text, "%2.2X)%4.4X%4.4X ", space, segment, offset);
    for (int i = 0; i < insn.size; i++) n += snprintf(text + n, 4, " %2.2X", insn.bytes[i]);
    con_printf("%s  %s%s%s\n", text, insn.mnemonic, insn.op_str[0] ? " " : "", insn.op_str);
}

// Reads the code at the address and shows the instructions that start in its first count
// bytes; U alone goes on after the last. 1 when it was read (a failure ends the line).
int show_code(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count) {
    uint16_t read = (uint16_t)(count + LONGEST_INSTRUCTION);
    if (!verified_rmem(space, segment, offset, read, xfer_buf)) {
        con_printf("\n");
        return 0;
    }
    const uint8_t *code = xfer_buf;
    size_t left = read;
    uint64_t address = offset;
    while (address - offset < count &&
           capstone.disasm_iter(disassembler, &code, &left, &address, instruction))
        print_instruction(space, segment, *instruction);
    unassemble_goes_on = 1;
    next_space = space;
    next_segment = segment;
    next_offset = (uint16_t)address;
    return 1;
}

}  // namespace

int cmd_unassemble(char *cursor) {
    uint8_t space = next_space;
    uint16_t segment = next_segment, offset = next_offset, count = next_count;
    int alone = at_line_end(cursor);
    if (!alone) {
        count = UNASSEMBLE_COUNT;
        int valid = parse_exact_address(cursor, space, segment, offset);
        char *count_at = cursor;
        valid = valid &&
                (at_line_end(cursor) || (parse_exact_hex16(cursor, count) &&
                                         (count > 0 || refuse(count_at, REFUSED_ZERO)))) &&
                line_ends(cursor);
        if (!valid) return refuse_arguments();
    }
    if (count > UNASSEMBLE_MAX) count = UNASSEMBLE_MAX;
    if (!open_disassembler()) {
        con_printf("%s", MSG_DISASSEMBLER_NOT_AVAILABLE);
        return 0;
    }
    if (!command_sync(MSG_NO_SYNC_DOT, "\n")) return 0;
    // The first U alone starts at the saved CS:IP.
    if (alone && !unassemble_goes_on) {
        if (!mon_getregs(reg_block)) {
            con_printf("\n");
            return 0;
        }
        space = Main_memory;
        segment = reg_block[REG_CS];
        offset = reg_block[REG_IP];
    }
    if (!show_code(space, segment, offset, count)) return 0;
    next_count = count;
    return 1;
}

int show_next_instruction() {
    if (!open_disassembler()) {
        con_printf("%s", MSG_DISASSEMBLER_NOT_AVAILABLE);
        return 0;
    }
    return show_code(Main_memory, reg_block[REG_CS], reg_block[REG_IP], 1);
}
