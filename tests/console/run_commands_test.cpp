// T and V against the simulated target with the extensions on: steps with the register table
// and the next instruction, a run to a stop (a breakpoint in the code, one V plants and takes
// out again, the program's exit, a key's break-in), and the texts where there is no run
// control.
#include <cstring>
#include <string>

#include "console/parse.h"
#include "console/verified.h"
#include "platform/ports.h"
#include "simulator/sim_target.h"
#include "tests/support/sim_fixture.h"

namespace {

const char *HEADER = " AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n";

// The register table with AX BX CX DX and IP as given, the rest the simulated start values.
std::string table(unsigned ax, unsigned bx, unsigned cx, unsigned dx, unsigned ip) {
    char values[100];
    snprintf(values, sizeof values,
             "%4.4X %4.4X %4.4X %4.4X 1F00 0000 1F00 0000 1F00 %4.4X 1F00 FFFE 0000 0202 \n", ax,
             bx, cx, dx, ip);
    return std::string(HEADER) + values;
}

// At 1F00:0100: INC AX, INC BX, INC CX, INT 3, INC DX, MOV AX,4C07, INT 21h, NOP.
const uint8_t PROGRAM[] = {0x40, 0x43, 0x41, 0xCC, 0x42, 0xB8, 0x07, 0x4C, 0xCD, 0x21, 0x90};

class RunCommands : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        last_seg = 0;
        memcpy(main_memory() + 0x1F100, PROGRAM, sizeof PROGRAM);
        use_extensions = 1;
    }
    void TearDown() override {
        use_extensions = 0;
        SimFixture::TearDown();
    }
};

struct Case {
    const char *what;
    std::string input;
    std::string output;
};

TEST_F(RunCommands, StepsAndRunsShowWhereTheProgramStopped) {
    const Case cases[] = {
        {"one step", "T\n", "-" + table(1, 0, 0, 0, 0x101) + "1F00:0101  43  inc bx\n-"},
        {"two more", "T 2\n",
         "-" + table(1, 1, 0, 0, 0x102) + "1F00:0102  41  inc cx\n" + table(1, 1, 1, 0, 0x103) +
             "1F00:0103  CC  int3\n-"},
        {"a run into the program's own breakpoint", "V\n",
         "-stopped at a breakpoint\n" + table(1, 1, 1, 0, 0x103) + "1F00:0103  CC  int3\n-"},
        {"past it to the program's exit", "R IP 104\nV\n",
         "-" + table(1, 1, 1, 0, 0x104) + "-the program ended, exit code 07\n" +
             table(0x4C07, 1, 1, 1, 0x10A) + "1F00:010A  90  nop\n-"},
        {"a breakpoint V plants, taken out again", "R IP 100\nV 1F00:102\nU 1F00:102 1\n",
         "-" + table(0x4C07, 1, 1, 1, 0x100) + "-stopped at a breakpoint\n" +
             table(0x4C08, 2, 1, 1, 0x102) + "1F00:0102  41  inc cx\n-1F00:0102  41  inc cx\n-"},
        {"V from a breakpoint's own address steps off it first", "V 102 103\n",
         "-stopped at a breakpoint\n" + table(0x4C08, 2, 2, 1, 0x103) + "1F00:0103  CC  int3\n-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_console(c.input), c.output);
        EXPECT_EQ(exit_status, 0);
    }
    EXPECT_EQ(main_memory()[0x1F102], 0x41);
}

// A key pressed once the target runs a program (or, so that no test hangs, after a million
// looks), until the console takes it.
class KeyWhileRunning : public Keyboard {
  public:
    explicit KeyWhileRunning(const SimTarget &target) : target_(target) {}
    bool waiting() override {
        if (!pressed_ && !taken_ && (target_.running() || ++looks_ > 1000000)) pressed_ = true;
        return pressed_;
    }
    bool take() override {
        taken_ = pressed_;
        pressed_ = false;
        return taken_;
    }

  private:
    const SimTarget &target_;
    bool pressed_ = false, taken_ = false;
    long looks_ = 0;
};

TEST_F(RunCommands, AKeyBreaksARunningProgramIn) {
    const uint8_t loop[] = {0xEB, 0xFE};  // JMP $
    memcpy(main_memory() + 0x1F200, loop, sizeof loop);
    run_console("R IP 200\n");
    KeyWhileRunning key(*target);
    platform_set_keyboard(&key);
    std::string output = run_console("V\n");
    platform_set_keyboard(&keyboard);
    EXPECT_EQ(output,
              "-stopped by a key\n" + table(0, 0, 0, 0, 0x200) + "1F00:0200  EB FE  jmp 0x200\n-");
    EXPECT_EQ(exit_status, 0);
}

TEST_F(RunCommands, WithoutRunControlTheCommandsSaySo) {
    use_extensions = 0;
    EXPECT_EQ(run_console("T\n"),
              "-  run control needs the monitor's extensions (rmon --extensions)\n-");
    use_extensions = 1;
    target->offer(FEATURE_DIGEST_MAIN | FEATURE_PACK_MAIN);
    EXPECT_EQ(run_console("V\n"), "-  the monitor has no run control\n-");
    EXPECT_EQ(run_console("T 0\n"), "-  cmd error\n-");
    EXPECT_EQ(run_console("V 1 2 3 4 5 6 7 8 9\n"), "-  at most 8 breakpoints\n-");
}

}  // namespace
