// ?, H, W, F, G, U, MC and MM: exact frames and console text against a scripted monitor, and what
// the simulated target holds or runs afterwards. U's lines are checked against Capstone's own
// disassembly of the example program and of the firmware.
#include <capstone/capstone.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/commands.h"
#include "console/parse.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SYNC = "55 AA 03 01 FE FF";
const std::string RREG = "55 AA 03 0A F5 FF";
const std::string BAD = "-  cmd error\n-";

std::string wmem(const std::string &fields) {
    return frame_text("06 " + fields);
}
std::string rmem(const std::string &fields) {
    return frame_text("07 " + fields);
}

// n bytes of list repeated, starting at its byte number phase.
Bytes repeated(const Bytes &list, size_t phase, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; i++) out.push_back(list[(phase + i) % list.size()]);
    return out;
}

// What Capstone makes of code shown from segment:offset on (16-bit, bytes it cannot decode as
// .byte): one line per instruction in the form U prints, with the offset it starts at.
struct Listing {
    std::vector<uint16_t> starts;
    std::vector<std::string> lines;
    size_t ends = 0;  // the offset after the last instruction

    // The lines of the instructions that U from..(from + count) shows: those that start in it.
    std::string window(size_t from, size_t count, size_t *next = nullptr) const {
        std::string text;
        size_t after = from;
        for (size_t i = 0; i < lines.size(); i++) {
            if (starts[i] < from || starts[i] >= from + count) continue;
            text += lines[i];
            after = i + 1 < starts.size() ? starts[i + 1] : ends;
        }
        if (next) *next = after;
        return text;
    }
};

Listing capstone_listing(const Bytes &code, uint16_t segment, uint16_t offset) {
    Listing listing;
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &handle) != CS_ERR_OK) return listing;
    cs_option(handle, CS_OPT_SKIPDATA, CS_OPT_ON);
    cs_insn *insn = nullptr;
    size_t n = cs_disasm(handle, code.data(), code.size(), offset, 0, &insn);
    for (size_t i = 0; i < n; i++) {
        char line[200];
        int at = snprintf(line, sizeof line, "%4.4X:%4.4X ", segment, (unsigned)insn[i].address);
        for (int b = 0; b < insn[i].size; b++)
            at += snprintf(line + at, sizeof line - at, " %2.2X", insn[i].bytes[b]);
        listing.starts.push_back((uint16_t)insn[i].address);
        listing.lines.push_back(std::string(line) + "  " + insn[i].mnemonic +
                                (insn[i].op_str[0] ? " " : "") + insn[i].op_str + "\n");
        listing.ends = insn[i].address + insn[i].size;
    }
    cs_free(insn, n);
    cs_close(&handle);
    return listing;
}

const char *HELP =
    "? or H              lists the commands (hex numbers; addr: seg:off, off, space)addr)\n"
    "B rate              changes the link rate on both ends: 115200 ... 75\n"
    "C file              loads a program (up to 32 KB) at DS+80:0, calls it\n"
    "D addr count        dumps memory as hex and characters\n"
    "E addr text         writes text ('quoted' for blanks) into memory\n"
    "F addr count list   fills count bytes with the list repeated\n"
    "G addr              calls code at addr\n"
    "IB port, IW port    reads a port: byte, word\n"
    "KM file, KC file    saves 512 KB of main, card memory into a file\n"
    "L addr file         loads a file into memory (4)00040000: card byte 10000)\n"
    "MC addr count addr2 compares count bytes with those at addr2, a line per run that differs\n"
    "MC addr count file  compares them with the file's first count bytes\n"
    "MM addr count addr2 moves (copies) count bytes to addr2, overlapping or not\n"
    "N addr count file   saves count bytes from addr into a file\n"
    "OB port value       writes a port: OB byte, OW word\n"
    "P file              writes a file into card memory from address 0\n"
    "Q                   quits (so does the end of the input)\n"
    "R [name value]      shows the registers, after changing one\n"
    "S                   checks the link\n"
    "T [count]           steps the program at CS:IP, showing registers and next code\n"
    "U [addr [count]]    disassembles; U alone goes on after the last\n"
    "V [addr ...]        runs the program at CS:IP until a breakpoint at addr, or a key\n"
    "W addr list         writes a list of hex bytes and 'texts': 90 CC 'hi'\n"
    "X                   sends request 0\n";

class Workbench : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        last_seg = 0;
        unassemble_goes_on = 0;
    }

    struct Session {
        std::string input;
        std::vector<std::string> answers;
        std::vector<std::string> events;
        std::string output;
        uint64_t key = ScriptedKeyboard::NEVER;  // tick from which a key is waiting
        int status = -1;                         // the exit status, when the row gives one
    };

    // Each session on a fresh peer; U's place carries over from one to the next.
    void run_sessions(const std::vector<Session> &sessions) {
        for (const Session &s : sessions) {
            peer = ScriptedPeer();
            for (const std::string &a : s.answers) peer.answer({a});
            key_from(s.key);
            EXPECT_EQ(run_console(s.input), s.output) << s.input;
            EXPECT_EQ(peer.events, s.events) << s.input;
            if (s.status >= 0) {
                EXPECT_EQ(exit_status, s.status) << s.input;
            }
        }
    }
};

// A status read is a tick: a key from tick 7 on gives up what follows the first SYNC.
constexpr uint64_t AFTER_SYNC = 7;

TEST_F(Workbench, HelpListsEveryCommandAndSendsNothing) {
    run_sessions({
        {"?\n", {}, {}, std::string("-") + HELP + "-"},
        {"h\n H anything\n", {}, {}, std::string("-") + HELP + "-" + HELP + "-"},
    });
    EXPECT_EQ(exit_status, 0);
}

TEST_F(Workbench, WriteListSendsOneWmem) {
    Bytes list = {0x90, 0x90, 0xCC, 'h', 'i', 0x0D, 0x0A};
    Bytes quoted = {'i', 't', '\'', 's', 0x00};
    run_sessions({
        {"W 1000:0 90 90 CC 'hi' 0D 0A\n",
         {"33", "33", checksum_text(list)},
         {SYNC, wmem("FF 00 00 00 10 07 00"), hex_text(list)},
         "--"},
        {"w 4)00012000 \"it's\" 0\n",
         {"33", "33", checksum_text(quoted)},
         {SYNC, wmem("04 00 20 01 00 05 00"), hex_text(quoted)},
         "--"},
        // An offset alone takes the remembered segment; the list may follow a quote at once.
        {"W 1000:0 1\nW 20'a'\n",
         {"33", "33", checksum_text({1}), "33", "33", checksum_text({'a'})},
         {SYNC, wmem("FF 00 00 00 10 01 00"), "01", SYNC, wmem("FF 20 00 00 10 01 00"), "61"},
         "---"},
        {"W 1000:0 1\n", {}, {}, "-no sync.  cmd aborted\n-", 0},
        {"W 1000:0 1\n", {"33"}, {SYNC}, "-  cmd aborted\n-", AFTER_SYNC},
        {"W\n", {}, {}, BAD},
        {"W 1000:0\n", {}, {}, BAD},
        {"W 1000:0 ''\n", {}, {}, BAD},
        {"W 1000:0 123\n", {}, {}, BAD},
        {"W 1000:0 9g\n", {}, {}, BAD},
        {"W 1000:0 'open\n", {}, {}, BAD},
        {"W 1000:0 'a'b\n", {}, {}, BAD},
        {"W zz:0 1\n", {}, {}, BAD},
        {"W 12345:0 1\n", {}, {}, BAD},
    });
}

// F: the list repeated over count bytes, 4 KB a WMEM, each block at the list's phase; main
// memory blocks move the segment on, card blocks the card byte, as P counts.
TEST_F(Workbench, FillSendsTheListRepeatedIn4KBlocks) {
    Bytes list = {1, 2, 3};
    Bytes first = repeated(list, 0, 0x1000), second = repeated(list, 0x1000, 0x800);
    run_sessions({
        {"F 1000:0010 1800 1 2 3\n",
         {"33", "33", checksum_text(first), "33", checksum_text(second)},
         {SYNC, wmem("FF 10 00 00 10 00 10"), hex_text(first), wmem("FF 10 00 00 11 00 08"),
          hex_text(second)},
         "--"},
        {"f 4)001F3FFE 2 'A'\n",
         {"33", "33", checksum_text({'A', 'A'})},
         {SYNC, wmem("04 FE FF 1C 00 02 00"), "41 41"},
         "--"},
        {"F 1000:0 1 0\n", {}, {}, "-no sync.  cmd aborted\n-", 0},
        {"F 1000:0 1800 1\n", {"33"}, {SYNC}, "-  cmd aborted\n-", AFTER_SYNC},
        {"F\n", {}, {}, BAD},
        {"F 1000:0 10\n", {}, {}, BAD},
        {"F 1000:0 0 1\n", {}, {}, BAD},
        {"F 1000:0 1x 1\n", {}, {}, BAD},
        {"F 1000:0 10 1 x\n", {}, {}, BAD},
        {"F 4)001F3FFF 2 1\n", {}, {}, BAD},
        {"F 5)0 1 1\n", {}, {}, BAD},
        {"F FFFF:0010 1 1\n", {}, {}, BAD},
    });
}

TEST_F(Workbench, GoCallsTheAddress) {
    std::string call = frame_text("09 00 01 00 10");
    run_sessions({
        {"G 1000:0100\n", {"33", "33 33"}, {SYNC, call}, "-Cmd OK\n-"},
        {"g 1000:0100\n", {"33", "33 00"}, {SYNC, call}, "-Call failed\n-"},
        {"G 200\n", {"33", "33 33"}, {SYNC, frame_text("09 00 02 00 10")}, "-Cmd OK\n-"},
        {"G FF)10002345\n", {"33", "33 33"}, {SYNC, frame_text("09 45 23 00 10")}, "-Cmd OK\n-"},
        {"G 1000:0100\n", {}, {}, "-no sync\n-", 0},
        {"G 1000:0100\n", {"33"}, {SYNC}, "-Call failed\n-", AFTER_SYNC},
        {"G\n", {}, {}, BAD},
        {"G 1000:0 1\n", {}, {}, BAD},
        {"G 4)0\n", {}, {}, BAD},
        {"G 12345:0\n", {}, {}, BAD},
        {"G 1000:zz\n", {}, {}, BAD},
    });
}

// U reads its count and 15 bytes more, so that the last instruction that starts in the range
// is shown whole; U alone goes on after it, and the first U alone starts at CS:IP.
TEST_F(Workbench, UnassembleReadsAndShowsInstructions) {
    Bytes code = hex_bytes("B4 09 CD 21 C3 90 90 90 90 90 90 90 90 90 90 90 90 90");
    Bytes more = hex_bytes("CD 21 C3 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90");
    Bytes regs(28, 0);
    regs[16] = 0x00, regs[17] = 0x20, regs[18] = 0x04;  // CS 2000, IP 0004
    Bytes at_ip(0x2F, 0x90);
    std::string nops;
    for (unsigned i = 0; i < 0x20; i++) {
        char line[40];
        snprintf(line, sizeof line, "2000:%4.4X  90  nop\n", i + 4);
        nops += line;
    }
    run_sessions({
        {"U\n",
         {"33", ack_with_data(regs), ack_with_data(at_ip)},
         {SYNC, RREG, rmem("FF 04 00 00 20 2F 00")},
         "-" + nops + "-"},
        {"U 1000:0100 3\n",
         {"33", ack_with_data(code)},
         {SYNC, rmem("FF 00 01 00 10 12 00")},
         "-1000:0100  B4 09  mov ah, 9\n1000:0102  CD 21  int 0x21\n-"},
        {"u\n",
         {"33", ack_with_data(more)},
         {SYNC, rmem("FF 04 01 00 10 12 00")},
         "-1000:0104  CD 21  int 0x21\n1000:0106  C3  ret\n-"},
        {"U 4)00010000 1\n",
         {"33", ack_with_data(Bytes(more.begin(), more.begin() + 16))},
         {SYNC, rmem("04 00 00 01 00 10 00")},
         "-04)00010000  CD 21  int 0x21\n-"},
        {"U 1000:0 1\n", {}, {}, "-no sync.\n-", 0},
        {"U 1000:0 1\n", {"33"}, {SYNC}, "-\n-", AFTER_SYNC},
        {"U zz\n", {}, {}, BAD},
        {"U 1000:0 0\n", {}, {}, BAD},
        {"U 1000:0 10 x\n", {}, {}, BAD},
        {"U 1000:0 12345\n", {}, {}, BAD},
        {"U 1000:0 1g\n", {}, {}, BAD},
    });
}

// MC reads both sides 4 KB a block, the first then the second, and prints each run of bytes
// that differ (its two addresses, its length, up to 8 bytes of each side), at most 16 of them,
// then a summary; it fails when they differ. A run goes on across a block's end.
TEST_F(Workbench, CompareReadsBothSidesAndPrintsTheRunsThatDiffer) {
    TempDir dir("rmon-compare");
    Bytes four = {1, 2, 3, 4}, other = {1, 0xFF, 3, 0xEE};
    write_file(dir / "four.img", other);
    Bytes zeros(0x1000, 0), ones = zeros, tail = {0, 0}, tail_other = {1, 0};
    ones[0xFFE] = ones[0xFFF] = 1;
    Bytes even(0x28, 0), odd(0x28, 0);
    for (size_t i = 0; i < odd.size(); i += 2) odd[i] = 0x5A;
    std::string twenty;
    for (unsigned i = 0; i < 16; i++) {
        char line[80];
        snprintf(line, sizeof line, "1000:%4.4x 2000:%4.4x  1 byte: 00 | 5a\n", 2 * i, 2 * i);
        twenty += line;
    }
    std::string a = rmem("FF 00 00 00 10 04 00"), b = rmem("FF 00 00 00 20 04 00");
    run_sessions({
        {"MC 1000:0 4 2000:0\n",
         {"33", ack_with_data(four), ack_with_data(four)},
         {SYNC, a, b},
         "-same\n-",
         ScriptedKeyboard::NEVER,
         0},
        {"mc 1000:0 4 2000:0\n",
         {"33", ack_with_data(four), ack_with_data(other)},
         {SYNC, a, b},
         "-1000:0001 2000:0001  1 byte: 02 | ff\n1000:0003 2000:0003  1 byte: 04 | ee\n"
         "2 runs, 2 bytes differ\n-",
         ScriptedKeyboard::NEVER,
         1},
        {"MC 1000:0 1002 4)00040000\n",
         {"33", ack_with_data(zeros), ack_with_data(ones), ack_with_data(tail),
          ack_with_data(tail_other)},
         {SYNC, rmem("FF 00 00 00 10 00 10"), rmem("04 00 00 04 00 00 10"),
          rmem("FF 00 00 00 11 02 00"), rmem("04 00 10 04 00 02 00")},
         "-1000:0ffe 04)00040ffe  3 bytes: 00 00 00 | 01 01 01\n1 run, 3 bytes differ\n-",
         ScriptedKeyboard::NEVER,
         1},
        {"MC 1000:0 28 2000:0\n",
         {"33", ack_with_data(even), ack_with_data(odd)},
         {SYNC, rmem("FF 00 00 00 10 28 00"), rmem("FF 00 00 00 20 28 00")},
         "-" + twenty + "20 runs, 20 bytes differ\n-",
         ScriptedKeyboard::NEVER,
         1},
        // A file's bytes from its start; a file shorter than the count ends the compare there.
        {"MC 1000:0 4 " + dir / "four.img" + "\n",
         {"33", ack_with_data(four)},
         {SYNC, a},
         "-1000:0001 file+1  1 byte: 02 | ff\n1000:0003 file+3  1 byte: 04 | ee\n"
         "2 runs, 2 bytes differ\n-",
         ScriptedKeyboard::NEVER,
         1},
        {"MC 1000:0 6 " + dir / "four.img" + "\n",
         {"33", ack_with_data(other)},
         {SYNC, a},
         "-  the file ends after 4 of 6 bytes\nsame\n-",
         ScriptedKeyboard::NEVER,
         1},
        {"MC 1000:0 4 " + dir / "none.img" + "\n",
         {},
         {},
         "-error opening file\n-",
         ScriptedKeyboard::NEVER,
         1},
        {"MC 1000:0 4 2000:0\n", {}, {}, "-no sync\n-", 0, 1},
        {"MC 1000:0 4 2000:0\n", {"33"}, {SYNC}, "-  stopped after 0 of 4 bytes\n-", AFTER_SYNC, 1},
    });
}

// MM reads a block, then writes it to the second address, 4 KB a block; where the two ranges
// overlap with the second above the first, the last block goes first.
TEST_F(Workbench, MoveCopiesBlocksInTheDirectionThatOverlapAllows) {
    Bytes three = {7, 8, 9}, block(0x1000, 0x11), half(0x800, 0x22);
    auto moved = [](const Bytes &data) {
        return std::vector<std::string>{ack_with_data(data), "33", checksum_text(data)};
    };
    auto answers = [&](std::vector<Bytes> blocks) {
        std::vector<std::string> all = {"33"};
        for (const Bytes &b : blocks)
            for (const std::string &a : moved(b)) all.push_back(a);
        return all;
    };
    run_sessions({
        {"MM 1000:0 3 4)00000010\n",
         answers({three}),
         {SYNC, rmem("FF 00 00 00 10 03 00"), wmem("04 10 00 00 00 03 00"), "07 08 09"},
         "--",
         ScriptedKeyboard::NEVER,
         0},
        // Up by 100 over 1800 bytes: the block at 1000 first.
        {"MM 1000:0 1800 1000:0100\n",
         answers({half, block}),
         {SYNC, rmem("FF 00 00 00 11 00 08"), wmem("FF 00 01 00 11 00 08"), hex_text(half),
          rmem("FF 00 00 00 10 00 10"), wmem("FF 00 01 00 10 00 10"), hex_text(block)},
         "--",
         ScriptedKeyboard::NEVER,
         0},
        // Down by 100: the first block first.
        {"mm 1000:0100 1800 1000:0\n",
         answers({block, half}),
         {SYNC, rmem("FF 00 01 00 10 00 10"), wmem("FF 00 00 00 10 00 10"), hex_text(block),
          rmem("FF 00 01 00 11 00 08"), wmem("FF 00 00 00 11 00 08"), hex_text(half)},
         "--",
         ScriptedKeyboard::NEVER,
         0},
        {"MM 1000:0 3 2000:0\n", {}, {}, "-no sync\n-", 0, 1},
        {"MM 1000:0 3 2000:0\n", {"33"}, {SYNC}, "-  stopped after 0 of 3 bytes\n-", AFTER_SYNC, 1},
    });
}

TEST_F(Workbench, CompareAndMoveRefuseWhatTheyCannotDo) {
    const std::string USAGE = "-MC to compare memory, MM to move it\n-";
    run_sessions({
        {"M\n", {}, {}, USAGE, ScriptedKeyboard::NEVER, 1},
        {"MX 1000:0 1 2000:0\n", {}, {}, USAGE},
        {"M C 1000:0 1 2000:0\n", {}, {}, USAGE},
        {"MC\n", {}, {}, BAD, ScriptedKeyboard::NEVER, 1},
        {"MC 1000:0 1\n", {}, {}, BAD},
        {"MC 1000:0 0 2000:0\n", {}, {}, BAD},
        {"MC 1000:0 1x 2000:0\n", {}, {}, BAD},
        {"MC 1000:0 4 2000:0 1\n", {}, {}, BAD},
        {"MC FFFF:0010 1 0:0\n", {}, {}, BAD},
        {"MC F000:FFFF 2 0:0\n", {}, {}, BAD},
        {"MC 0:0 2 F000:FFFF\n", {}, {}, BAD},
        {"MC 4)001F3FFF 2 0:0\n", {}, {}, BAD},
        {"MM 1000:0 4 somefile\n", {}, {}, BAD},
        {"MM 1000:0 4 5)0\n", {}, {}, BAD},
    });
}

class SimWorkbench : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        last_seg = 0;
        unassemble_goes_on = 0;
    }
    Bytes main_slice(size_t at, size_t n) {
        return Bytes(main_memory() + at, main_memory() + at + n);
    }
};

TEST_F(SimWorkbench, WriteFillAndGoOnTheTarget) {
    uint8_t card_after = card_memory()[0x1FFF0 + 0x2010], main_after = main_memory()[0x30003];
    // MOV AL, A5; OUT 80, AL; RETF: the call writes the latch and comes back.
    EXPECT_EQ(run_console("W 2000:0 B0 A5 E6 80 CB\nG 2000:0\nD 2000:0 5\n"
                          "F 4)00073FF0 2010 'ab' 0\nF 3000:0 3 EE\n"),
              "--Cmd OK\n-b0 a5 e6 80 cb  .....\n---");
    EXPECT_EQ(target_port(0x80), 0xA5);
    Bytes fill = repeated({'a', 'b', 0}, 0, 0x2010);
    EXPECT_TRUE(Bytes(card_memory() + 0x1FFF0, card_memory() + 0x1FFF0 + 0x2010) == fill);
    EXPECT_EQ(card_memory()[0x1FFF0 + 0x2010], card_after);
    EXPECT_EQ(main_slice(0x30000, 4), Bytes({0xEE, 0xEE, 0xEE, main_after}));
}

// One typed address, one byte: W and D send its fields as typed, F, N and L start at the byte
// those fields name (card: segment field x 4000 + offset; main: segment x 10 + offset), and
// each command meets what the one before left there. A place outside the memory is refused
// by the commands that run over many blocks, before anything is sent.
TEST_F(SimWorkbench, OneTypedAddressReachesOneByteInEveryCommand) {
    constexpr uint32_t REFUSED = ~0u;
    TempDir dir("rmon-workbench-place");
    std::string in = dir / "in.img", out = dir / "out.img";
    write_file(in, {0xC3});
    struct Case {
        const char *typed;
        bool card;
        uint32_t at;  // the byte in that memory
    } cases[] = {
        {"4)00070000", true, 0x1C000},
        {"4)0004C000", true, 0x1C000},  // the fields KC and P send for it
        {"4)00040000", true, 0x10000},
        {"4)00012000", true, 0x6000},
        {"4)1", true, 0x1},
        {"4)0", true, 0x0},
        {"4)001F3FFF", true, 0x7FFFF},  // the card's last byte
        {"4)001CFFFF", true, 0x7FFFF},
        {"FF)10002345", false, 0x12345},
        {"1000:2345", false, 0x12345},
        {"FF)00012345", false, 0x2355},
        {"FF)F000FFFF", false, 0xFFFFF},  // main memory's last byte
        {"4)001F4000", true, REFUSED},    // one past the card
        {"4)00200000", true, REFUSED},
        {"FF)FFFF0010", false, REFUSED},  // one past main memory
        {"5)0", false, REFUSED},
    };
    for (const Case &c : cases) {
        std::string typed = c.typed;
        uint8_t *memory = c.card ? card_memory() : main_memory();
        size_t sent = requests.size();
        if (c.at == REFUSED) {
            EXPECT_EQ(run_console("F " + typed + " 1 A5\nN " + typed + " 1 " + out + "\nL " +
                                  typed + " " + in + "\n"),
                      BAD + std::string("  cmd error\n-  cmd error\n-"))
                << typed;
            EXPECT_EQ(requests.size(), sent) << typed;
            continue;
        }
        uint8_t before = memory[c.at ^ 1];
        char progress[80];
        snprintf(progress, sizeof progress, "-\rreading address %lu\n-\rwriting to address %lu\n-",
                 (unsigned long)c.at, (unsigned long)c.at);
        EXPECT_EQ(run_console("W " + typed + " 5A\nD " + typed + " 1\nF " + typed + " 1 A5\nD " +
                              typed + " 1\nN " + typed + " 1 " + out + "\nL " + typed + " " + in +
                              "\nD " + typed + " 1\n"),
                  "--5a  Z\n--a5  .\n" + std::string(progress) + "c3  .\n-")
            << typed;
        EXPECT_EQ(memory[c.at], 0xC3) << typed;
        EXPECT_EQ(memory[c.at ^ 1], before) << typed;
        EXPECT_EQ(read_bytes(out), Bytes({0xA5})) << typed;
    }
}

TEST_F(SimWorkbench, UnassembleMatchesCapstoneOnTheExampleProgram) {
    std::string program = example_program_path();
    ASSERT_FALSE(program.empty()) << "examples/hello.bin is not built";
    Bytes code = read_bytes(program);
    ASSERT_EQ(code.size(), 50u);
    std::string shown = run_console("L 1F80:0 " + program + "\nU 1F80:0 32\n");
    ASSERT_EQ(main_slice(0x1F800, code.size()), code);
    std::string lines = shown.substr(shown.find("\n-") + 2);
    EXPECT_EQ(lines,
              capstone_listing(main_slice(0x1F800, 0x32 + 15), 0x1F80, 0).window(0, 0x32) + "-");
    // The program's first lines, as written in its source.
    EXPECT_EQ(lines.rfind("1F80:0000  1E  push ds\n"
                          "1F80:0001  0E  push cs\n"
                          "1F80:0002  1F  pop ds\n"
                          "1F80:0003  BA 19 00  mov dx, 0x19\n"
                          "1F80:0006  B4 09  mov ah, 9\n"
                          "1F80:0008  CD 21  int 0x21\n",
                          0),
              0u)
        << lines;
}

// The whole monitor (its code and data are under 24 KB) in two U's: the second goes on where
// the first stopped.
TEST_F(SimWorkbench, UnassembleMatchesCapstoneOnTheFirmware) {
    Bytes image = read_bytes(RMON_FIRMWARE_IMAGE);
    ASSERT_GT(image.size(), 0x8100u);
    memcpy(main_memory() + 0x20000, image.data(), 0x8100);
    Listing listing = capstone_listing(main_slice(0x20000, 0x8100), 0x2000, 0);
    size_t next = 0;
    std::string first = listing.window(0, 0x4000, &next), second = listing.window(next, 0x4000);
    std::string shown = run_console("U 2000:0 4000\nU\n");
    EXPECT_TRUE(shown == "-" + first + "-" + second + "-");  // no page of text on a failure
    EXPECT_EQ(shown.substr(0, 400), ("-" + first).substr(0, 400));
    EXPECT_NE(first.find("  out dx, al\n"), std::string::npos);
    EXPECT_NE(first.find("  int 0x13\n"), std::string::npos);
}

}  // namespace
