// gdb's batch output read back, and the run control session.
#include "tests/gdb/gdb_batch.h"

#include <gtest/gtest.h>

#include <sstream>

// The part of gdb's output between "echo @name" and the next marker.
std::string section(const std::string &out, const std::string &name) {
    std::string mark = "@" + name + "\n";
    size_t at = out.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    size_t end = out.find("\n@", at - 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

std::string marker(const std::string &name) {
    return "echo @" + name + "\\n";
}

// The registers of "info registers": name to value.
std::map<std::string, unsigned long> gdb_registers(const std::string &text) {
    std::map<std::string, unsigned long> regs;
    std::istringstream in(text);
    std::string name, value, line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> name >> value && value.rfind("0x", 0) == 0)
            regs[name] = std::stoul(value, nullptr, 16);
    }
    return regs;
}

// The bytes of x/Nxb.
std::vector<int> gdb_bytes(const std::string &text) {
    std::vector<int> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        if (word.rfind("0x", 0) == 0 && word.back() != ':')
            bytes.push_back(std::stoi(word, nullptr, 16));
    return bytes;
}

// gdb with no "set architecture": the target description makes it i8086. It writes a small
// program at 2000:0000 (MOV AX,1234; INC BX; INC CX; NOP; JMP $), sets a breakpoint on the
// INC CX, continues to it, shows the instruction at CS:IP, steps one instruction, shows the
// registers, lets the JMP $ run until an interrupt (a SIGINT to gdb half a second in), and
// detaches. Returns gdb's output; target is the operand of target remote.
Finished run_control_session(const std::string &target) {
    const unsigned char program[] = {0xB8, 0x34, 0x12, 0x43, 0x41, 0x90, 0xEB, 0xFE};
    std::vector<std::string> commands{"set confirm off"};
    for (unsigned i = 0; i < sizeof program; i++)
        commands.push_back("set {unsigned char}" + std::to_string(0x20000 + i) + " = " +
                           std::to_string(program[i]));
    for (const char *c : {"set $cs = 0x2000", "set $pc = 0x20000", "break *0x20004", "continue"})
        commands.push_back(c);
    commands.insert(commands.end(),
                    {marker("x"), "x/i $pc", marker("step"), "stepi", marker("regs"),
                     "info registers eax ebx ecx eip", marker("interrupt"),
                     "python import threading, os, signal; "
                     "threading.Timer(0.5, lambda: os.kill(os.getpid(), "
                     "signal.SIGINT)).start()",
                     "continue", marker("pc"), "p/x $pc", marker("end"), "detach"});
    return run_gdb_native(target, commands);
}

// What the run control session must show.
void expect_run_control(const Finished &gdb) {
    EXPECT_EQ(gdb.status, 0) << gdb.err;
    const std::string &out = gdb.out;
    EXPECT_NE(out.find("Breakpoint 1, 0x00020004 in ?? ()"), std::string::npos) << out;
    EXPECT_NE(section(out, "x").find("=> 0x20004:\tinc    %cx"), std::string::npos)
        << section(out, "x");
    EXPECT_NE(section(out, "step").find("0x00020005 in ?? ()"), std::string::npos)
        << section(out, "step");
    std::map<std::string, unsigned long> regs = gdb_registers(section(out, "regs"));
    EXPECT_EQ(regs["eax"], 0x1234u);
    EXPECT_EQ(regs["eip"], 0x20005u);
    EXPECT_NE(section(out, "interrupt").find("received signal SIGINT"), std::string::npos)
        << section(out, "interrupt");
    EXPECT_EQ(section(out, "pc"), "$1 = 0x20006\n");
}
