// rmon --line against rmon-target on a pseudo-terminal: memory, registers and both file
// transfers end to end, and the saved image equals what the target itself saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/e2e/rig.h"
#include "tests/support/progress.h"

namespace {

TEST(AgainstRmonTarget, MemoryRegistersAndFilesEndToEnd) {
    TempDir temp("rmon-e2e");
    ASSERT_FALSE(temp.path().empty());
    const std::string &dir = temp.path();
    std::string saved = dir + "/saved-main.bin", image = dir + "/main.img",
                card = dir + "/card.bin";
    std::ofstream(card, std::ios::binary) << "ABCDEFGHIJ";

    TargetProgram target(RMON_TARGET_BIN, {"--save-main", saved});
    ASSERT_FALSE(target.path.empty());
    std::string script =
        "E 1000:0 hello\n"
        "D 1000:0 5\n"
        "R AX 1234\n"
        "KM " +
        image +
        "\n"
        "P " +
        card +
        "\n"
        "D 4)0 A\n"
        "q\n";
    Finished run = run_program(RMON_BIN, {"--line", target.path}, script, {}, 30000);
    EXPECT_EQ(target.stop(), 0);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "-"
              "-68 65 6c 6c 6f  hello\n"
              "- AX   BX   CX   DX   DS   SI   ES   DI   CS   IP   SS   SP   BP   FL\n"
              "1234 0000 0000 0000 1F00 0000 1F00 0000 1F00 0100 1F00 FFFE 0000 0202 \n"
              "-" +
                  main_progress() +
                  "-\rwriting to address 0\n"
                  "-41 42 43 44 45 46 47 48 49 4a  ABCDEFGHIJ\n"
                  "-");
    std::string main_image = read_text(image), target_main = read_text(saved);
    ASSERT_EQ(main_image.size(), 512u * 1024);
    ASSERT_EQ(target_main.size(), 1024u * 1024);
    EXPECT_TRUE(main_image == target_main.substr(0, main_image.size()));
    EXPECT_EQ(main_image.substr(0x10000, 5), "hello");
}

// The workbench commands over the line: W writes code that U shows and G calls, F fills a
// range that D and N show, L loads a file into the card that N saves again, ? lists them.
TEST(AgainstRmonTarget, WorkbenchCommandsEndToEnd) {
    TempDir dir("rmon-e2e-workbench");
    std::string card = dir / "card.bin", back = dir / "back.bin", filled = dir / "filled.bin";
    std::ofstream(card, std::ios::binary) << "card image";
    TargetProgram target(RMON_TARGET_BIN, {});
    ASSERT_FALSE(target.path.empty());
    std::string script =
        "W 2000:0 B0 A5 E6 80 CB\n"
        "U 2000:0 5\n"
        "G 2000:0\n"
        "F 3000:0 1000 'ab'\n"
        "D 3000:0 10\n"
        "L 4)00040000 " +
        card +
        "\n"
        "N 4)00040000 A " +
        back +
        "\n"
        "N 3000:0 1001 " +
        filled +
        "\n"
        "?\n"
        "q\n";
    Finished run = run_program(RMON_BIN, {"--line", target.path}, script, {}, 30000);
    EXPECT_EQ(target.stop(), 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string help = run.out.substr(std::min(run.out.size(), run.out.rfind("-?") + 1));
    EXPECT_EQ(run.out.substr(0, run.out.size() - help.size()),
              "-"
              "-2000:0000  B0 A5  mov al, 0xa5\n"
              "2000:0002  E6 80  out 0x80, al\n"
              "2000:0004  CB  retf\n"
              "-Cmd OK\n"
              "-"
              "-61 62 61 62 61 62 61 62 61 62 61 62 61 62 61 62  abababababababab\n"
              "-\rwriting to address 65536\n"
              "-\rreading address 65536\n"
              "-\rreading address 196608\rreading address 200704\n"
              "-");
    EXPECT_EQ(help.substr(0, 7), "? or H ");
    EXPECT_NE(help.find("\nU [addr [count]]  "), std::string::npos);
    EXPECT_EQ(help.substr(help.size() - 2), "\n-");
    EXPECT_EQ(read_text(back), "card image");
    std::string abab;
    while (abab.size() < 0x1000) abab += "ab";
    EXPECT_EQ(read_text(filled).substr(0, 0x1000), abab);
    EXPECT_EQ(read_text(filled).size(), 0x1001u);
}

// A target left at 115200 by one run answers the next only when that run starts at 115200;
// from there B 9600 brings both ends back to the usual start. --strict-speed makes the target
// garble what the host sends at another speed, as a real line does.
TEST(AgainstRmonTarget, ATargetLeftAtAnotherRateIsReachedWithRate) {
    TargetProgram target(RMON_TARGET_BIN, {"--strict-speed"});
    ASSERT_FALSE(target.path.empty());
    struct Run {
        std::vector<std::string> args;
        std::string script, output;
        int status;
    };
    for (const Run &r : std::vector<Run>{
             {{}, "B 115200\nS\n", "--ok\n-", 0},
             {{}, "S\n", "-no sync\n-", 1},
             {{"--rate", "115200"}, "S\nB 9600\n", "-ok\n--", 0},
             {{}, "S\n", "-ok\n-", 0},
         }) {
        std::vector<std::string> args{"--line", target.path, "--timeout", "2"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Finished run = run_program(RMON_BIN, args, r.script, {}, 20000);
        EXPECT_EQ(run.status, r.status) << r.script;
        EXPECT_EQ(run.err, "") << r.script;
        EXPECT_EQ(run.out, r.output) << r.script;
    }
}

}  // namespace
