// CALL runs real x86 code: the example program, and the ways a call can end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "simulator/sim_target.h"
#include "tests/simulator/wire.h"

using namespace simtarget;

namespace {

enum { AX, BX, CX, DX, DS, SI, ES, DI, CS, IP, SS, SP, BP, FL };

Bytes call_frame(uint16_t segment, uint16_t offset) {
    return frame({0x09, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                  static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8)});
}

TEST(Call, ExampleProgramPrintsWritesAndReturns) {
    std::ifstream file(RMON_HELLO_BIN, std::ios::binary);
    ASSERT_TRUE(file) << RMON_HELLO_BIN;
    Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SimTarget target;
    std::string printed;
    target.set_output_sink([&](char c) { printed += c; });
    // Loaded the way the host's C command does: WMEM at DS+0x80:0000, then CALL there.
    Bytes load = frame({0x06, 0xFF, 0x00, 0x00, 0x80, 0x1F, static_cast<uint8_t>(image.size()),
                        static_cast<uint8_t>(image.size() >> 8)}) +
                 image;
    ASSERT_EQ(converse(target, load).size(), 3u);
    EXPECT_EQ(hex(converse(target, call_frame(0x1F80, 0x0000))), "33 33");
    EXPECT_EQ(printed, "Hello from the target!\r\n");
    EXPECT_EQ(target.regs()[AX], 0x1234);
    EXPECT_EQ(target.regs()[DS], 0x1F00);
    EXPECT_EQ(target.regs()[SP], 0xFFFE);
    EXPECT_EQ(target.regs()[CS], 0x1F80);  // the call's address, as the firmware records it
    EXPECT_EQ(target.regs()[IP], 0x0000);
    EXPECT_EQ(target.in_port(0x80), 0xA5);
    EXPECT_EQ(hex(Bytes(target.main_memory() + 0x1F000, target.main_memory() + 0x1F002)), "4F 4B");
}

struct Program {
    const char *name;
    Bytes code;          // placed at 1F80:0000
    uint8_t completion;  // the byte after the ACK
    std::string printed;
    uint16_t ax;  // AX afterwards
    uint16_t ip;  // IP afterwards: the call's offset (0000) after 33, else where it stopped
};

const Program programs[] = {
    {"retf", {0xB8, 0x77, 0x77, 0xCB}, 0x33, "", 0x7777, 0x0000},
    {"print a character and terminate",
     {0xB4, 0x02, 0xB2, 0x41, 0xCD, 0x21, 0xB4, 0x4C, 0xCD, 0x21, 0xEB, 0xFE},
     0x33,
     "A",
     0x4C00,
     0x000A},  // the registers at the INT that ended it, as the firmware keeps them
    {"print a string from DS:DX",
     {0x0E, 0x1F, 0xBA, 0x0A, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xCB, 'h', 'i', '$'},
     0x33,
     "hi",
     0x0924,
     0x0000},
    {"CMOS seconds through IN and OUT",
     {0xB0, 0x00, 0xE6, 0x70, 0xE4, 0x71, 0xCB},
     0x33,
     "",
     0x0056,
     0x0000},
    {"word OUT and IN on the scratch port",
     {0xB8, 0x34, 0x12, 0xBA, 0x00, 0x03, 0xEF, 0x31, 0xC0, 0xED, 0xCB},
     0x33,
     "",
     0x1234,
     0x0000},
    {"runaway loop stops at the limit", {0xEB, 0xFE}, 0x4C, "", 0x0000, 0x0000},
    {"invalid opcode", {0x90, 0x0F, 0x0B}, 0x45, "", 0x0000, 0x0001},
    {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1}, 0x45, "", 0x0000, 0x0002},
    // Quotients too large for the destination are divide errors too, the smallest dividend
    // divided by -1 among them (which would trap the emulator's own division).
    {"signed word quotient overflow",
     {0xBA, 0x00, 0x80, 0xB8, 0x00, 0x00, 0xBB, 0xFF, 0xFF, 0xF7, 0xFB, 0xCB},
     0x45,
     "",
     0x0000,
     0x0009},
    {"signed word quotient overflow, divisor in memory behind a segment prefix",
     {0xBA, 0x00, 0x80, 0x31, 0xC0, 0x2E, 0xF7, 0x3E, 0x0A, 0x00, 0xFF, 0xFF},
     0x45,
     "",
     0x0000,
     0x0005},
    {"signed doubleword quotient overflow",
     {0x66, 0xBA, 0x00, 0x00, 0x00, 0x80, 0x66, 0x31, 0xC0, 0x66, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF,
      0x66, 0xF7, 0xFB, 0xCB},
     0x45,
     "",
     0x0000,
     0x000F},
    {"signed byte quotient overflow",
     {0xB8, 0x00, 0x80, 0xB3, 0xFF, 0xF6, 0xFB, 0xCB},
     0x45,
     "",
     0x8000,
     0x0005},
    {"unsigned word quotient overflow",
     {0xBA, 0x01, 0x00, 0x31, 0xC0, 0xBB, 0x01, 0x00, 0xF7, 0xF3, 0xCB},
     0x45,
     "",
     0x0000,
     0x0008},
    {"signed word division that fits",
     {0xBA, 0xFF, 0xFF, 0xB8, 0x01, 0x80, 0xBB, 0xFF, 0xFF, 0xF7, 0xFB, 0xCB},
     0x33,
     "",
     0x7FFF,
     0x0000},
    {"AAM by zero", {0xB8, 0x07, 0x00, 0xD4, 0x00, 0xCB}, 0x45, "", 0x0007, 0x0003},
    // An x86 instruction is at most 15 bytes; a longer one faults (before the emulator's
    // disassembly of its prefixes ran past its buffer).
    {"instruction of 16 bytes", Bytes{0xB8, 0x34, 0x12} + Bytes(15, 0xF3) + Bytes{0x90, 0xCB}, 0x45,
     "", 0x1234, 0x0003},
    {"instruction of 61 bytes", Bytes{0xB8, 0x34, 0x12} + Bytes(60, 0xF3) + Bytes{0x90, 0xCB}, 0x45,
     "", 0x1234, 0x0003},
    {"instruction of 15 bytes runs", Bytes{0xB8, 0x34, 0x12} + Bytes(14, 0xF3) + Bytes{0x90, 0xCB},
     0x33, "", 0x1234, 0x0000},
    {"halt", {0xF4}, 0x48, "", 0x0000, 0x0001},
    {"interrupt without a handler", {0xCD, 0x60, 0xCB}, 0x49, "", 0x0000, 0x0002},
    // An INT 3 is a breakpoint: IP back on it, the far return still on the stack.
    {"breakpoint", {0xB8, 0x77, 0x77, 0xCC, 0xCB}, 0x42, "", 0x7777, 0x0003},
    {"DOS function the monitor lacks returns unchanged",
     {0xB4, 0x30, 0xCD, 0x21, 0xCB},
     0x33,
     "",
     0x3000,
     0x0000},
};

void PrintTo(const Program &p, std::ostream *os) {
    *os << p.name;
}

class Programs : public testing::TestWithParam<Program> {};

TEST_P(Programs, EndWithTheirCompletionByte) {
    const Program &p = GetParam();
    SimTarget target;
    target.set_instruction_limit(10000);
    std::string printed;
    target.set_output_sink([&](char c) { printed += c; });
    std::memcpy(target.main_memory() + 0x1F800, p.code.data(), p.code.size());
    Bytes expected = {0x33, p.completion};
    EXPECT_EQ(hex(converse(target, call_frame(0x1F80, 0x0000))), hex(expected));
    EXPECT_EQ(printed, p.printed);
    EXPECT_EQ(target.regs()[AX], p.ax);
    EXPECT_EQ(target.regs()[IP], p.ip);
    if (p.completion == 0x4C) {
        EXPECT_EQ(target.last_call_instructions(), 10000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Programs, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<Program> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Every call starts from the processor's power-on state, whatever the call before it left:
// protected mode, a halt, a count of instructions.
TEST(Call, StartsAfreshAfterACallThatChangedTheProcessor) {
    const Bytes program = {0xB8, 0x77, 0x77, 0xCB};  // mov ax, 7777h; retf
    const Bytes left_behind = {0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0xF4};
    SimTarget target;
    std::memcpy(target.main_memory() + 0x1F800, program.data(), program.size());
    EXPECT_EQ(hex(converse(target, call_frame(0x1F80, 0x0000))), "33 33");
    uint64_t first = target.last_call_instructions();
    std::memcpy(target.main_memory() + 0x1F900, left_behind.data(), left_behind.size());
    EXPECT_EQ(hex(converse(target, call_frame(0x1F90, 0x0000))), "33 48");
    EXPECT_EQ(hex(converse(target, call_frame(0x1F80, 0x0000))), "33 33");
    EXPECT_EQ(target.last_call_instructions(), first);
    EXPECT_EQ(target.regs()[AX], 0x7777);
}

// A vector the code installed is followed, INT 21h's too for a function the monitor lacks.
TEST(Call, InstalledVectorIsFollowed) {
    for (uint8_t n : {0x60, 0x21}) {
        SCOPED_TRACE(n);
        SimTarget target;
        uint8_t *m = target.main_memory();
        const uint8_t code[] = {0xB4, 0x30, 0xCD, n, 0xCB};  // mov ah, 30h; int n; retf
        const uint8_t handler[] = {0xBB, 0x09, 0x00, 0xCF};  // mov bx, 9; iret
        std::memcpy(m + 0x1F800, code, sizeof code);
        std::memcpy(m + 0x1F810, handler, sizeof handler);
        const uint8_t vector[] = {0x10, 0x00, 0x80, 0x1F};  // 1F80:0010
        std::memcpy(m + n * 4, vector, sizeof vector);
        EXPECT_EQ(hex(converse(target, call_frame(0x1F80, 0x0000))), "33 33");
        EXPECT_EQ(target.regs()[BX], 0x0009);
    }
}

TEST(Call, StartsFromTheSavedRegisters) {
    SimTarget target;
    const uint8_t code[] = {0x01, 0xD8, 0xCB};  // add ax, bx; retf
    std::memcpy(target.main_memory() + 0x20000, code, sizeof code);
    target.regs()[AX] = 0x1000;
    target.regs()[BX] = 0x0234;
    target.regs()[SS] = 0x3000;
    target.regs()[SP] = 0x0100;
    EXPECT_EQ(target.call(0x2000, 0x0000), 0x33);
    EXPECT_EQ(target.regs()[AX], 0x1234);
    EXPECT_EQ(target.regs()[SP], 0x0100);
    // The far return address was pushed below SS:SP: offset E100, segment F000.
    EXPECT_EQ(hex(Bytes(target.main_memory() + 0x300FC, target.main_memory() + 0x30100)),
              "00 E1 00 F0");
}

}  // namespace
