// The register table, the linear program counter, and the target description built from the
// table.
#include "gdb/registers.h"

#include <cstdio>
#include <cstring>

namespace {

// Must equal the index of xmm0 in gdb_registers: 16 entries from eax to gs, 8 from st0 to st7 and
// 8 from fctrl to fop come before it. An entry added or removed ahead of xmm0 has to move this
// number too, or a register lands in the wrong feature.
constexpr int FIRST_SSE = 32;  // xmm0: the registers from here on are the sse feature's

// The types the description uses besides GDB's own: the flags of eflags and mxcsr, and the
// 128-bit vector of the xmm registers.
const char CORE_TYPES[] =
    "<flags id=\"i386_eflags\" size=\"4\">"
    "<field name=\"CF\" start=\"0\" end=\"0\"/><field name=\"\" start=\"1\" end=\"1\"/>"
    "<field name=\"PF\" start=\"2\" end=\"2\"/><field name=\"AF\" start=\"4\" end=\"4\"/>"
    "<field name=\"ZF\" start=\"6\" end=\"6\"/><field name=\"SF\" start=\"7\" end=\"7\"/>"
    "<field name=\"TF\" start=\"8\" end=\"8\"/><field name=\"IF\" start=\"9\" end=\"9\"/>"
    "<field name=\"DF\" start=\"10\" end=\"10\"/><field name=\"OF\" start=\"11\" end=\"11\"/>"
    "</flags>";
// The vectors stand before the union whose fields refer to them, since GDB resolves a type id only
// against types already defined.
const char SSE_TYPES[] =
    "<vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>"
    "<vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>"
    "<vector id=\"v16i8\" type=\"int8\" count=\"16\"/>"
    "<vector id=\"v8i16\" type=\"int16\" count=\"8\"/>"
    "<vector id=\"v4i32\" type=\"int32\" count=\"4\"/>"
    "<vector id=\"v2i64\" type=\"int64\" count=\"2\"/>"
    "<union id=\"vec128\"><field name=\"v4_float\" type=\"v4f\"/>"
    "<field name=\"v2_double\" type=\"v2d\"/><field name=\"v16_int8\" type=\"v16i8\"/>"
    "<field name=\"v8_int16\" type=\"v8i16\"/><field name=\"v4_int32\" type=\"v4i32\"/>"
    "<field name=\"v2_int64\" type=\"v2i64\"/><field name=\"uint128\" type=\"uint128\"/>"
    "</union>"
    "<flags id=\"i386_mxcsr\" size=\"4\">"
    "<field name=\"IE\" start=\"0\" end=\"0\"/><field name=\"DE\" start=\"1\" end=\"1\"/>"
    "<field name=\"ZE\" start=\"2\" end=\"2\"/><field name=\"OE\" start=\"3\" end=\"3\"/>"
    "<field name=\"UE\" start=\"4\" end=\"4\"/><field name=\"PE\" start=\"5\" end=\"5\"/>"
    "</flags>";

// Zero-filled at start, so an empty first byte means that the text has not been built yet.
char description[8192];

// The mask wraps at 1 MiB as the 8086 does and relies on MAIN_SIZE being a power of two: FFFF:0010
// gives 100000 hex, which becomes 0.
uint32_t linear(uint16_t segment, uint16_t offset) {
    return ((uint32_t)segment * 16 + offset) & (MAIN_SIZE - 1);
}

// Appends the registers first to end (exclusive) as <reg> elements.
int put_registers(char *out, int room, int first, int end) {
    // Counts what snprintf wanted to write, which can exceed room. Each append therefore tests n <
    // room first: a negative room - n cast to size_t would be a huge limit.
    int n = 0;
    for (int r = first; r < end && n < room; r++) {
        const GdbRegister &g = gdb_registers[r];
        // No regnum is given, so GDB numbers the registers in the order they appear; the table's
        // order is thus the numbering that GDB_REG_PC and GDB_REG_SP index.
        n += snprintf(out + n, (size_t)(room - n), "<reg name=\"%s\" bitsize=\"%d\" type=\"%s\"",
                      g.name, 8 * g.size, g.type);
        if (n < room && g.group)
            n += snprintf(out + n, (size_t)(room - n), " group=\"%s\"", g.group);
        if (n < room) n += snprintf(out + n, (size_t)(room - n), "/>");
    }
    return n;
}

}  // namespace

// GDB's i386 layout; the 16-bit values live in the low half of the 32-bit registers.
const GdbRegister gdb_registers[] = {
    {"eax", 4, REG_AX, "int32", nullptr},     {"ecx", 4, REG_CX, "int32", nullptr},
    {"edx", 4, REG_DX, "int32", nullptr},     {"ebx", 4, REG_BX, "int32", nullptr},
    {"esp", 4, REG_SP, "data_ptr", nullptr},  {"ebp", 4, REG_BP, "data_ptr", nullptr},
    {"esi", 4, REG_SI, "int32", nullptr},     {"edi", 4, REG_DI, "int32", nullptr},
    {"eip", 4, REG_IP, "code_ptr", nullptr},  {"eflags", 4, REG_FL, "i386_eflags", nullptr},
    {"cs", 4, REG_CS, "int32", nullptr},      {"ss", 4, REG_SS, "int32", nullptr},
    {"ds", 4, REG_DS, "int32", nullptr},      {"es", 4, REG_ES, "int32", nullptr},
    {"fs", 4, -1, "int32", nullptr},          {"gs", 4, -1, "int32", nullptr},
    {"st0", 10, -1, "i387_ext", nullptr},     {"st1", 10, -1, "i387_ext", nullptr},
    {"st2", 10, -1, "i387_ext", nullptr},     {"st3", 10, -1, "i387_ext", nullptr},
    {"st4", 10, -1, "i387_ext", nullptr},     {"st5", 10, -1, "i387_ext", nullptr},
    {"st6", 10, -1, "i387_ext", nullptr},     {"st7", 10, -1, "i387_ext", nullptr},
    {"fctrl", 4, -1, "int", "float"},         {"fstat", 4, -1, "int", "float"},
    {"ftag", 4, -1, "int", "float"},          {"fiseg", 4, -1, "int", "float"},
    {"fioff", 4, -1, "int", "float"},         {"foseg", 4, -1, "int", "float"},
    {"fooff", 4, -1, "int", "float"},         {"fop", 4, -1, "int", "float"},
    {"xmm0", 16, -1, "vec128", nullptr},      {"xmm1", 16, -1, "vec128", nullptr},
    {"xmm2", 16, -1, "vec128", nullptr},      {"xmm3", 16, -1, "vec128", nullptr},
    {"xmm4", 16, -1, "vec128", nullptr},      {"xmm5", 16, -1, "vec128", nullptr},
    {"xmm6", 16, -1, "vec128", nullptr},      {"xmm7", 16, -1, "vec128", nullptr},
    {"mxcsr", 4, -1, "i386_mxcsr", "vector"},
};
const int GDB_REG_COUNT = (int)(sizeof gdb_registers / sizeof gdb_registers[0]);

uint32_t gdb_pc(const uint16_t regs[REG_COUNT]) {
    return linear(regs[REG_CS], regs[REG_IP]);
}

uint32_t gdb_register_value(const uint16_t regs[REG_COUNT], int r) {
    // With CS 1234 and IP 0010 (hex) GDB sees 12350. The other registers go out as their bare 16
    // bits, so esp is SP without SS.
    if (r == GDB_REG_PC) return gdb_pc(regs);
    return gdb_registers[r].monitor >= 0 ? regs[gdb_registers[r].monitor] : 0;
}

// r must be a valid index into gdb_registers. unsaved is set on every call, and regs stays
// untouched when the result is 0.
int gdb_register_take(uint16_t regs[REG_COUNT], int r, uint32_t value, int &unsaved) {
    unsaved = gdb_registers[r].monitor < 0;
    // Zero is what gdb_register_value reports for such a register, so a client can write back the
    // values it read.
    if (unsaved) return value == 0;
    if (r == GDB_REG_PC) {
        if (value >= MAIN_SIZE) return 0;
        // The unsigned subtraction may wrap below zero and the mask brings it back: CS FFFF and
        // value 5 give offset 15 hex, and FFFF:0015 is linear 5 again.
        uint32_t offset = (value - (uint32_t)regs[REG_CS] * 16) & (MAIN_SIZE - 1);
        if (offset <= 0xFFFF) {
            regs[REG_IP] = (uint16_t)offset;
        } else {
            // With CS 1000 and value 25678 (hex) the offset 15678 is out of IP's reach, so the pc
            // becomes 2567:0008.
            regs[REG_CS] = (uint16_t)(value >> 4);
            regs[REG_IP] = (uint16_t)(value & 15);
        }
        return 1;
    }
    // Writing CS here leaves IP alone and so moves the linear pc; a pc taken earlier was split
    // with the old CS.
    if (value > 0xFFFF) return 0;
    regs[gdb_registers[r].monitor] = (uint16_t)value;
    return 1;
}

const char *gdb_target_description() {
    // Later calls return the same static buffer, which the caller must not free.
    if (description[0]) return description;
    int room = (int)sizeof description;
    int n = snprintf(description, (size_t)room,
                     "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                     "<target><architecture>i8086</architecture><osabi>none</osabi>"
                     "<feature name=\"org.gnu.gdb.i386.core\">%s",
                     CORE_TYPES);
    // Each piece starts at n, over the previous piece's terminating zero, and the types precede
    // the registers that name them.
    n += put_registers(description + n, room - n, 0, FIRST_SSE);
    n += snprintf(description + n, (size_t)(room - n),
                  "</feature><feature name=\"org.gnu.gdb.i386.sse\">%s", SSE_TYPES);
    n += put_registers(description + n, room - n, FIRST_SSE, GDB_REG_COUNT);
    snprintf(description + n, (size_t)(room - n), "</feature></target>");
    return description;
}
