// The real gdb in batch mode against the bridge, on the simulated target and over
// rmon-target on a pseudo-terminal: registers, memory, a 64 KB dump and restore, and monitor
// commands, each compared with what the console commands show and what the target holds.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/gdb/bridge_rig.h"
#include "tests/gdb/gdb_batch.h"

namespace {

// A monitor command whose text gdb prints on its standard output (batch mode prints a
// target's console text on standard error).
std::string monitor(const std::string &command) {
    // With to_string=True gdb hands the command's text back to Python, and end="" adds no newline
    // to it, so a section holds the console's text byte for byte and can be compared with rmon's
    // own output. The command is pasted between double quotes in Python source, so it must not
    // contain a double quote or a backslash.
    return "python print(gdb.execute(\"monitor " + command + "\", to_string=True), end=\"\")";
}

// The registers of the console's R: name to value.
std::map<std::string, unsigned long> console_registers(const std::string &text) {
    std::map<std::string, unsigned long> regs;
    std::istringstream in(text);
    std::string header, values;
    // The first line holds the names and the second the values; lines after those are ignored.
    // With empty text both reads fail and the map comes back empty, which the callers' size check
    // or comparison then reports.
    std::getline(in, header);
    std::getline(in, values);
    // Names and numbers are paired by position, the third name with the third number, and pairing
    // stops at the shorter of the two lines.
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) regs[name] = std::stoul(number, nullptr, 16);
    return regs;
}

// The bytes of D ("01 00 ...  text").
std::vector<int> dump_bytes(const std::string &text) {
    std::vector<int> bytes;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Two spaces end the hex part of a row, while one space separates its pairs: "01 00 03 02
        // ...." is cut to "01 00 03 02". Without the cut, text that looks like hex digits could be
        // taken for bytes.
        std::istringstream fields(line.substr(0, line.find("  ")));
        std::string pair;
        while (fields >> pair) {
            // One word that is not two hex digits empties the whole result, so an error message
            // from the console cannot pass for a shorter dump.
            if (pair.size() != 2 || !isxdigit((unsigned char)pair[0]) ||
                !isxdigit((unsigned char)pair[1]))
                return {};  // not a row of D
            bytes.push_back(std::stoi(pair, nullptr, 16));
        }
    }
    return bytes;
}

// GDB's names of the registers the monitor saves, with the console's.
const std::vector<std::pair<std::string, std::string>> register_pairs{
    {"eax", "AX"}, {"ebx", "BX"}, {"ecx", "CX"}, {"edx", "DX"},    {"ds", "DS"},
    {"esi", "SI"}, {"es", "ES"},  {"edi", "DI"}, {"cs", "CS"},     {"eip", "IP"},
    {"ss", "SS"},  {"esp", "SP"}, {"ebp", "BP"}, {"eflags", "FL"},
};

// One gdb session that looks and changes; returns its output and checks what it can see by
// itself. The console's text of the same target comes through monitor commands.
std::string look_and_change(const std::string &target) {
    // The order matters: info, R1, x and D1 record the target before the three set commands, D2,
    // R2 and p after them. It is all one connection, so nothing else changes the target between
    // the two views.
    Finished gdb = run_gdb(target, {
                                       marker("info"),
                                       "info registers",
                                       marker("R1"),
                                       monitor("R"),
                                       marker("x"),
                                       "x/16xb 0x10000",
                                       marker("D1"),
                                       monitor("D 1000:0 10"),
                                       "set {char}0x10005 = 0x5a",
                                       "set $ax = 0x1234",
                                       "set $ds = 0x2345",
                                       marker("D2"),
                                       monitor("D 1000:0 10"),
                                       marker("R2"),
                                       monitor("R"),
                                       marker("p"),
                                       "p/x $ax",
                                       marker("end"),
                                   });
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The checks below therefore have to cope with missing output.
    EXPECT_EQ(gdb.status, 0) << gdb.err;
    std::string out = gdb.out;

    std::map<std::string, unsigned long> info = gdb_registers(section(out, "info"));
    std::map<std::string, unsigned long> r1 = console_registers(section(out, "R1"));
    // Counted before the loop, because operator[] would add a missing register as 0. Fourteen is
    // also the length of register_pairs.
    EXPECT_EQ(r1.size(), 14u) << section(out, "R1");
    // eip is the linear address of CS:IP.
    for (const auto &[gdb_name, console_name] : register_pairs)
        EXPECT_EQ(info[gdb_name], gdb_name == "eip" ? r1["CS"] * 16 + r1["IP"] : r1[console_name])
            << gdb_name;
    // The count has to come first: info["fs"] on the next line would create an absent entry with
    // the value 0 and so agree with the expectation.
    EXPECT_EQ(info.count("fs"), 1u);
    EXPECT_EQ(info["fs"], 0u);
    EXPECT_EQ(info["gs"], 0u);

    // Both commands read the same 16 bytes: 1000:0 is 0x1000 * 16 + 0 = 0x10000.
    std::vector<int> x = gdb_bytes(section(out, "x")), d1 = dump_bytes(section(out, "D1"));
    EXPECT_EQ(x.size(), 16u) << section(out, "x");
    EXPECT_EQ(x, d1);
    std::vector<int> changed = d1;
    // gdb wrote 0x5a at 0x10005, which is offset 5 of the dump at 0x10000. The size test keeps the
    // index in range when D1 was no dump.
    if (changed.size() == 16) changed[5] = 0x5a;
    EXPECT_EQ(dump_bytes(section(out, "D2")), changed);

    std::map<std::string, unsigned long> r2 = console_registers(section(out, "R2"));
    // Starting from all of R1 and changing just AX and DS makes the comparison fail as well if a
    // write disturbed another register.
    std::map<std::string, unsigned long> expected = r1;
    expected["AX"] = 0x1234;
    expected["DS"] = 0x2345;
    EXPECT_EQ(r2, expected);
    // $1 is the first entry of gdb's value history; neither x nor set adds one, so this print is
    // the first.
    EXPECT_EQ(section(out, "p"), "$1 = 0x1234\n");
    // The caller gets the whole output, so that it can compare sections D2 and R2 with other views
    // of the target.
    return out;
}

TEST(GdbSession, RegistersAndMemoryAgreeWithTheConsoleOnTheSimulatedTarget) {
    BridgeProgram bridge({"--sim"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    look_and_change(local_port(bridge.port));
    // A second client finds the target as the first one left it.
    Finished again = run_gdb(local_port(bridge.port), {marker("x"), "x/16xb 0x10000", marker("p"),
                                                       "p/x $ax", "p/x $ds", marker("end")});
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<int> x = gdb_bytes(section(again.out, "x"));
    // Fatal, because x[5] is read next.
    ASSERT_EQ(x.size(), 16u) << again.out;
    EXPECT_EQ(x[5], 0x5a);
    EXPECT_EQ(section(again.out, "p"), "$1 = 0x1234\n$2 = 0x2345\n");
}

TEST(GdbSession, RegistersAndMemoryAgreeWithTheConsoleOverRmonTarget) {
    TempDir dir("gdb-session");
    std::string saved = dir / "main.bin";
    TargetProgram target(RMON_TARGET_BIN, {"--save-main", saved});
    ASSERT_FALSE(target.path.empty());
    std::string out;
    {
        // The inner block ends the bridge before the console is started on the same line, so the
        // two never share it.
        BridgeProgram bridge({"--line", target.path});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        out = look_and_change(local_port(bridge.port));
        // 128 plus the signal's number: SIGTERM is 15, so the status is 143.
        EXPECT_EQ(bridge.stop(), 128 + SIGTERM);
    }
    // The console, run afterwards on the same target, shows what the monitor commands showed.
    Finished console = run_program(RMON_BIN, {"--line", target.path}, "D 1000:0 10\nR\n");
    EXPECT_EQ(console.status, 0) << console.err;
    // The console writes a "-" prompt before each of the two commands and one more at the end of
    // its input, which makes three. The sections keep their final newline, so they fit between the
    // prompts unchanged.
    EXPECT_EQ(console.out, "-" + section(out, "D2") + "-" + section(out, "R2") + "-");
    // And the target holds what gdb wrote.
    EXPECT_EQ(target.stop(), 0);
    std::string memory = read_text(saved);
    // 1 MiB is the whole real-mode address space, so a linear address is directly an index into
    // the saved file.
    ASSERT_EQ(memory.size(), 1024u * 1024);
    std::vector<int> d2 = dump_bytes(section(out, "D2"));
    ASSERT_EQ(d2.size(), 16u);
    // char may be signed, in which case a byte such as 0xFE would compare as -2 without the cast.
    for (int i = 0; i < 16; i++) EXPECT_EQ((uint8_t)memory[0x10000 + i], d2[i]) << i;
    EXPECT_EQ((uint8_t)memory[0x10005], 0x5a);
}

TEST(GdbSession, DumpAndRestoreOf64KBOverRmonTarget) {
    TempDir dir("gdb-dump");
    std::string saved = dir / "main.bin", image = dir / "image.bin", dump = dir / "dump.bin";
    std::vector<uint8_t> data = pattern(0x10000, 21);
    ASSERT_TRUE(write_file(image, data));
    // A string copy of the image, so that it can be compared with a substring of the saved memory.
    std::string restored(data.begin(), data.end());
    TargetProgram target(RMON_TARGET_BIN, {"--save-main", saved});
    ASSERT_FALSE(target.path.empty());
    std::string before_dump;
    {
        // The bridge starts at 9600 and the session's first command changes the rate, so both 64
        // KB transfers and the last D run after the change.
        BridgeProgram bridge({"--line", target.path, "--rate", "9600"});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        Finished gdb =
            run_gdb(local_port(bridge.port),
                    {"monitor B 115200", "dump binary memory " + dump + " 0x20000 0x30000",
                     "restore " + image + " binary 0x40000", monitor("D 4000:fff0 10")},
                    90000);
        EXPECT_EQ(gdb.status, 0) << gdb.err;
        // gdb's end address is exclusive: 0x40000 + 0x10000 = 0x50000. The dump's end, 0x30000, is
        // exclusive too, which gives 0x10000 bytes.
        EXPECT_NE(
            gdb.out.find("Restoring binary file " + image + " into memory (0x40000 to 0x50000)"),
            std::string::npos)
            << gdb.out;
        before_dump = gdb.out;
        bridge.stop();
    }
    EXPECT_EQ(target.stop(), 0);
    std::string memory = read_text(saved), dumped = read_text(dump);
    ASSERT_EQ(memory.size(), 1024u * 1024);
    ASSERT_EQ(dumped.size(), 0x10000u);
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing 64 KB of binary data.
    EXPECT_TRUE(dumped == memory.substr(0x20000, 0x10000));
    EXPECT_TRUE(memory.substr(0x40000, 0x10000) == restored);
    std::string last_row;
    // The monitor command showed 4000:fff0, linear 0x4fff0, which holds the last 16 bytes of the
    // image: offsets 0xfff0 to 0xffff.
    for (int i = 0xfff0; i < 0x10000; i++) {
        char pair[4];
        // %2.2x pads with a zero, so 5 becomes "05 "; two digits, a space and the terminating null
        // fill the four chars.
        snprintf(pair, sizeof pair, "%2.2x ", data[i]);
        last_row += pair;
    }
    EXPECT_NE(before_dump.find(last_row), std::string::npos) << before_dump;
}

TEST(GdbSession, WhatTheMonitorCannotDoIsRefusedAndTheSessionGoesOn) {
    BridgeProgram bridge({"--sim"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    struct Row {
        std::string command, err;  // and what gdb prints on its error output
    };
    // What the bridge says when run control is asked for without --extensions; gdb shows it ahead
    // of its own failure message.
    const std::string refusal =
        "rmon: the monitor has no run control: continue, step and breakpoints are not "
        "available\n";
    // The values lie just outside what the target has: 0x12345 needs 17 bits where eax holds 16,
    // and 0x100000 is the first address past 1 MiB.
    for (const Row &row : std::vector<Row>{
             {"continue", refusal + "warning: Remote failure reply: E02\n"},
             {"stepi", refusal + "warning: Remote failure reply: E02\n"},
             {"set $eax = 0x12345", "Could not write register \"eax\"; remote failure reply 'E04'"},
             {"set $fs = 1", "Could not write register \"fs\"; remote failure reply 'E02'"},
             {"x/2xb 0x100000", "Cannot access memory at address 0x100000"},
             {"monitor Z", "unknown command\n"},
         }) {
        // Each row is a new gdb on the same bridge. The x after the refused command shows that
        // this session still works, and the next row that the bridge still takes clients.
        Finished gdb = run_gdb(local_port(bridge.port), {row.command, "x/2xb 0x10000"});
        EXPECT_EQ(gdb.status, 0) << row.command << "\n" << gdb.err;
        EXPECT_NE(gdb.err.find(row.err), std::string::npos) << row.command << "\n" << gdb.err;
        EXPECT_NE(gdb.out.find("0x10000:\t0x01\t0x00\n"), std::string::npos) << row.command << "\n"
                                                                             << gdb.out;
    }
    EXPECT_TRUE(bridge.err_shows(
        "rmon: the monitor does not save fs: it reads as 0 and cannot be written\n", 1000));
    EXPECT_TRUE(bridge.err_shows("rmon: eax holds 16 bits on this target\n", 1000));
}

TEST(GdbSession, TargetRemoteThroughAPipe) {
    // A leading "|" makes target remote start the command and talk to it through its standard
    // input and output, so no port is involved here.
    Finished gdb = run_gdb(std::string("| ") + RMON_BIN + " --gdb - --sim",
                           {"x/4xb 0x10000", monitor("D 1000:0 4")});
    EXPECT_EQ(gdb.status, 0) << gdb.err;
    // The row of x must be followed directly by the row of D for the same four bytes; none of them
    // is printable, hence the four dots.
    EXPECT_NE(gdb.out.find("0x10000:\t0x01\t0x00\t0x03\t0x02\n01 00 03 02  ....\n"),
              std::string::npos)
        << gdb.out;
}

}  // namespace

TEST(GdbSession, RunControlOnTheSimulatedTarget) {
    BridgeProgram bridge({"--sim", "--extensions"});
    ASSERT_NE(bridge.port, 0) << bridge.err();
    expect_run_control(run_control_session(local_port(bridge.port)));
    // The breakpoint's byte is back: the next client reads the INC CX.
    Finished again =
        run_gdb_native(local_port(bridge.port), {marker("x"), "x/1xb 0x20004", marker("end")});
    // 0x20004 is offset 4 of the session's program, 0x41, the byte under its breakpoint. An INT 3
    // left there would read 0xCC.
    EXPECT_EQ(gdb_bytes(section(again.out, "x")), std::vector<int>{0x41}) << again.out;
}

TEST(GdbSession, RunControlOverRmonTarget) {
    TempDir dir("gdb-run");
    std::string saved = dir / "main.bin";
    TargetProgram target(RMON_TARGET_BIN, {"--save-main", saved});
    ASSERT_FALSE(target.path.empty());
    {
        BridgeProgram bridge({"--line", target.path, "--extensions"});
        ASSERT_NE(bridge.port, 0) << bridge.err();
        expect_run_control(run_control_session(local_port(bridge.port)));
        // The bridge is stopped before the target, so it is no longer using the line when the
        // target ends and its saved memory is read.
        bridge.stop();
    }
    EXPECT_EQ(target.stop(), 0);
    std::string memory = read_text(saved);
    ASSERT_EQ(memory.size(), 1024u * 1024);
    EXPECT_EQ((uint8_t)memory[0x20004], 0x41);  // no INT 3 left behind
}
