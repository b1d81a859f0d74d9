// C, KM, KC and P: exact frames and console text against a scripted monitor, and whole files
// against the simulated target. Files live in a temporary folder; every test also checks that
// the commands leave no file open.
#include "console/file_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "console/commands.h"
#include "platform/ports.h"
#include "tests/console/file_calls.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/progress.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SYNC = "55 AA 03 01 FE FF";
const std::string RREG = "55 AA 03 0A F5 FF";
const std::string USAGE = "KM for Main_memory, KC for Card_memory\n";
constexpr size_t IMAGE_SIZE = 0x80000;
constexpr size_t BLOCK = 0x1000;
constexpr size_t NEVER = ~size_t{0};

Bytes slice(const uint8_t *data, size_t from, size_t count) {
    return Bytes(data + from, data + from + count);
}

// The names in a folder.
std::set<std::string> names_in(const std::string &path) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const std::string &path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The closing line of a save that did not complete.
std::string incomplete(size_t bytes, const std::string &name, const char *state,
                       size_t size = IMAGE_SIZE) {
    return "  incomplete: " + std::to_string(bytes) + " of " + std::to_string(size) + " bytes in " +
           name + ".partial; " + name + " " + state + "\n";
}

// The register block as RREG sends it, all zero but DS.
Bytes registers_with_ds(uint16_t ds) {
    Bytes regs(2 * REG_COUNT, 0);
    regs[2 * REG_DS] = (uint8_t)ds;
    regs[2 * REG_DS + 1] = (uint8_t)(ds >> 8);
    return regs;
}

std::string wmem(const std::string &fields) {
    return frame_text("06 " + fields);
}
std::string rmem(const std::string &fields) {
    return frame_text("07 " + fields);
}

std::string printf_text(const char *format, unsigned long value) {
    char text[80];
    snprintf(text, sizeof text, format, value);
    return text;
}

// A key that is waiting once the peer has seen a given number of frames and data blocks, or
// once the keyboard has been looked at more than `looks` times.
class EventKeyboard : public Keyboard {
  public:
    size_t after = NEVER;
    size_t looks = NEVER;
    const ScriptedPeer *peer = nullptr;
    bool waiting() override { return peer->events.size() >= after || looked++ >= looks; }
    size_t looked = 0;
};

class FileFrames : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        keys.peer = &peer;
        platform_set_keyboard(&keys);
        fds = open_fds();
    }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(xfer_fd, -1);
        HostFixture::TearDown();
    }

    struct Session {
        std::string input;
        std::vector<std::string> answers;
        size_t key_after;  // frames and blocks before a key is waiting
        std::vector<std::string> events;
        std::string output;
    };

    void run_sessions(const std::vector<Session> &sessions) {
        for (const Session &s : sessions) {
            peer = ScriptedPeer();
            for (const std::string &a : s.answers) peer.answer({a});
            keys.after = s.key_after;
            EXPECT_EQ(run_console(s.input), s.output) << s.input;
            EXPECT_EQ(peer.events, s.events) << s.input;
        }
    }

    TempDir dir{"rmon-files"};
    EventKeyboard keys;
    size_t fds = 0;
};

TEST_F(FileFrames, LoadCallSendsTheFirst32KAtDsPlus80) {
    Bytes image = pattern(40000, 1);
    write_file(dir / "big.img", image);
    Bytes loaded(image.begin(), image.begin() + 32768);
    peer.answer(
        {"33", ack_with_data(registers_with_ds(0x1F00)), "33", checksum_text(loaded), "33 33"});
    EXPECT_EQ(run_console("c " + dir / "big.img" + " ignored\n"), "-Cmd OK\n-");
    ASSERT_EQ(peer.events.size(), 5u);
    EXPECT_EQ(peer.events[0], SYNC);
    EXPECT_EQ(peer.events[1], RREG);
    EXPECT_EQ(peer.events[2], wmem("FF 00 00 80 1F 00 80"));
    EXPECT_EQ(peer.events[3], hex_text(loaded));
    EXPECT_EQ(peer.events[4], frame_text("09 00 00 80 1F"));
    EXPECT_EQ(reg_block[REG_DS], 0x1F00);
}

TEST_F(FileFrames, LoadCallOutcomes) {
    Bytes code = hex_bytes("CB 90 90");
    write_file(dir / "code.bin", code);
    write_file(dir / "empty.bin", {});
    std::string load = "C " + dir / "code.bin" + "\n";
    std::string regs = ack_with_data(registers_with_ds(0xFFC0));
    std::vector<std::string> loaded = {SYNC, RREG, wmem("FF 00 00 40 00 03 00"), "CB 90 90"};
    std::vector<std::string> called = loaded;
    called.push_back(frame_text("09 00 00 40 00"));
    run_sessions({
        // The load segment wraps in 16 bits; a completion byte other than 33 is a failure.
        {load, {"33", regs, "33", checksum_text(code), "33 00"}, NEVER, called, "-Call failed\n-"},
        {load, {"33", regs, "33", checksum_text(code), "33 34"}, NEVER, called, "-Call failed\n-"},
        {load, {"33", regs, "33", checksum_text(code), "33 33"}, NEVER, called, "-Cmd OK\n-"},
        {"C " + dir / "empty.bin" + "\n", {}, NEVER, {}, "-error reading file\n-"},
        {"C " + dir.path() + "\n", {}, NEVER, {}, "-error reading file\n-"},
        {"C " + dir / "missing.bin" + "\n", {}, NEVER, {}, "-error opening file\n-"},
        {"C /etc/passwd/x\n", {}, NEVER, {}, "-error opening file\n-"},
        {"C\n", {}, NEVER, {}, "-error opening file\n-"},
        // A key given at the link check, at RREG, at WMEM.
        {load, {}, 0, {}, "-no sync\n-"},
        {load, {"33"}, 1, {SYNC}, "-no sync\n-"},
        {load, {"33", regs}, 2, {SYNC, RREG}, "-WMEM failed\n-"},
        // A key once the image is written: the CALL is given up before it goes out.
        {load, {"33", regs, "33", checksum_text(code)}, 4, loaded, "-Call failed\n-"},
    });
}

TEST_F(FileFrames, PutCardFrames) {
    Bytes file = pattern(5000, 2);
    Bytes first(file.begin(), file.begin() + 4096), rest(file.begin() + 4096, file.end());
    write_file(dir / "card.img", file);
    write_file(dir / "empty.img", {});
    write_file(dir / "two.img", pattern(9000, 3));
    std::string put = "P " + dir / "card.img" + "\n";
    run_sessions({
        {put,
         {"33", "33", checksum_text(first), "33", "33", checksum_text(rest)},
         NEVER,
         {SYNC, wmem("04 00 00 00 00 00 10"), hex_text(first), SYNC, wmem("04 00 10 00 00 88 03"),
          hex_text(rest)},
         "-\rwriting to address 0\rwriting to address 4096\n-"},
        {"p " + dir / "empty.img" + "\n", {}, NEVER, {}, "-\n-"},
        {"P " + dir / "missing.img" + "\n", {}, NEVER, {}, "-error opening file\n-"},
        {"P /etc/passwd/x\n", {}, NEVER, {}, "-error opening file\n-"},
        // A read that fails is reported once and ends the command.
        {"P " + dir.path() + "\n", {}, NEVER, {}, "-error reading file\n\n-"},
        // A key: the rest of the file is still read to its end, block by block.
        {"P " + dir / "two.img" + "\n", {}, 0, {}, "-no sync\nno sync\nno sync\n\n-"},
        {put, {"33"}, 1, {SYNC}, "-\rwriting to address 0WMEM failed\nno sync\n\n-"},
    });
}

// L: the file in 4 KB blocks from a main-memory segment:offset (the segment moves on, the
// offset stays) or a card address (the card byte moves on, as P counts), up to the end of that
// memory; a link check per block.
TEST_F(FileFrames, LoadFileFrames) {
    Bytes file = pattern(5000, 20);
    Bytes first(file.begin(), file.begin() + 4096), rest(file.begin() + 4096, file.end());
    Bytes half(file.begin(), file.begin() + 2048);
    write_file(dir / "f.img", file);
    write_file(dir / "three.img", {1, 2, 3});
    std::string f = " " + dir / "f.img" + "\n", three = " " + dir / "three.img" + "\n";
    std::string bad = "-  cmd error\n-";
    run_sessions({
        {"L 1000:0100" + f,
         {"33", "33", checksum_text(first), "33", "33", checksum_text(rest)},
         NEVER,
         {SYNC, wmem("FF 00 01 00 10 00 10"), hex_text(first), SYNC, wmem("FF 00 01 00 11 88 03"),
          hex_text(rest)},
         "-\rwriting to address 65792\rwriting to address 69888\n-"},
        // An offset alone takes the remembered segment; FF)address is main memory too.
        {"l 20" + three,
         {"33", "33", checksum_text({1, 2, 3})},
         NEVER,
         {SYNC, wmem("FF 20 00 00 10 03 00"), "01 02 03"},
         "-\rwriting to address 65568\n-"},
        {"L FF)10002345" + three,
         {"33", "33", checksum_text({1, 2, 3})},
         NEVER,
         {SYNC, wmem("FF 45 23 00 10 03 00"), "01 02 03"},
         "-\rwriting to address 74565\n-"},
        // The end of memory stops the load; nothing wraps round.
        {"L 4)001F3000" + f,
         {"33", "33", checksum_text(first)},
         NEVER,
         {SYNC, wmem("04 00 F0 1C 00 00 10"), hex_text(first)},
         "-\rwriting to address 520192  file larger than Card_memory: stopped at 4096 bytes\n\n-"},
        {"L F000:F800" + f,
         {"33", "33", checksum_text(half)},
         NEVER,
         {SYNC, wmem("FF 00 F8 00 F0 00 08"), hex_text(half)},
         "-\rwriting to address 1046528  file larger than Main_memory: stopped at 2048 bytes\n\n-"},
        {"L 1000:0 " + dir / "none" + "\n", {}, NEVER, {}, "-error opening file\n-"},
        {"L 1000:0 " + dir.path() + "\n", {}, NEVER, {}, "-error reading file\n\n-"},
        // A key: the rest of the file is still read, block by block.
        {"L 1000:0" + f, {}, 0, {}, "-no sync\nno sync\n\n-"},
        // Fields that do not parse, or a place outside the memory: nothing is sent.
        {"L\n", {}, NEVER, {}, bad},
        {"L 1000:0\n", {}, NEVER, {}, bad},
        {"L zz:0" + f, {}, NEVER, {}, bad},
        {"L 12345:0" + f, {}, NEVER, {}, bad},
        {"L 1000:0'x'\n", {}, NEVER, {}, bad},
        {"L FFFF:FFFF" + f, {}, NEVER, {}, bad},
        {"L FF)FFFF0010" + f, {}, NEVER, {}, bad},
        {"L 4)001F4000" + f, {}, NEVER, {}, bad},
        {"L 5)0" + f, {}, NEVER, {}, bad},
        {"L 4)1:0" + f, {}, NEVER, {}, bad},
    });
}

// N: count bytes from the place into a file, 4 KB a block, through NAME.partial as KM does.
TEST_F(FileFrames, SaveRangeFrames) {
    Bytes b0 = pattern(BLOCK, 21), b1 = pattern(0x800, 22), tail = pattern(16, 23);
    Bytes both = b0;
    both.insert(both.end(), b1.begin(), b1.end());
    std::string name = dir / "n.img";
    std::string bad = "-  cmd error\n-";
    run_sessions({
        {"N 1000:0100 1800 " + name + "\n",
         {"33", ack_with_data(b0), ack_with_data(b1)},
         NEVER,
         {SYNC, rmem("FF 00 01 00 10 00 10"), rmem("FF 00 01 00 11 00 08")},
         "-\rreading address 65792\rreading address 69888\n-"},
    });
    EXPECT_EQ(read_bytes(name), both);
    run_sessions({
        {"n 4)001F3FF0 10 " + name + "\n",
         {"33", ack_with_data(tail)},
         NEVER,
         {SYNC, rmem("04 F0 FF 1C 00 10 00")},
         "-\rreading address 524272\n-"},
    });
    EXPECT_EQ(read_bytes(name), tail);
    // A key after the first block, while the second comes: the old file stays, the block read
    // is in NAME.partial.
    run_sessions({
        {"N 1000:0100 1800 " + name + "\n",
         {"33", ack_with_data(b0), ack_with_data(b1)},
         3,
         {SYNC, rmem("FF 00 01 00 10 00 10"), rmem("FF 00 01 00 11 00 08")},
         "-\rreading address 65792\rreading address 69888RMEM failed\n\n" +
             incomplete(BLOCK, name, "unchanged", 0x1800) + "-"},
        {"N 1000:0 10 " + dir / "new.img" + "\n", {}, 0, {}, "-no sync\n-"},
        {"N 1000:0 10 /etc/passwd/x\n", {}, 0, {}, "-error opening file\n-"},
        {"N 4)001F3FF0 11 " + name + "\n", {}, NEVER, {}, bad},
        {"N FF)F000FFFF 2 " + name + "\n", {}, NEVER, {}, bad},
        {"N 1000:0 0 " + name + "\n", {}, NEVER, {}, bad},
        {"N 1000:0 " + name + "\n", {}, NEVER, {}, bad},
        {"N 1000:0 f\n", {}, NEVER, {}, bad},
        {"N 1000:0 10\n", {}, NEVER, {}, bad},
        {"N 1000:0 1g " + name + "\n", {}, NEVER, {}, bad},
        {"N 1000:0 123456789 " + name + "\n", {}, NEVER, {}, bad},
        {"N 5)0 10 " + name + "\n", {}, NEVER, {}, bad},
    });
    EXPECT_EQ(read_bytes(name), tail);
    EXPECT_EQ(read_bytes(name + ".partial"), b0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>({"n.img", "n.img.partial"}));
}

TEST_F(FileFrames, SaveNeedsMOrC) {
    std::string name = dir / "f";
    run_sessions({
        {"KX " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"K M " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"k\tc " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"K\n", {}, NEVER, {}, "-" + USAGE + "-"},
        // Files that cannot be created: nothing is sent (a key stops any wait for the link).
        {"KM\n", {}, 0, {}, "-error opening file\n-"},
        {"KM /etc/passwd/x\n", {}, 0, {}, "-error opening file\n-"},
        {"KC " + dir.path() + "\n", {}, 0, {}, "-error opening file\n-"},
        {"KM " + dir / "~/x.img" + "\n", {}, 0, {}, "-error opening file\n-"},
        {"kc /proc/version\n", {}, 0, {}, "-error opening file\n-"},
    });
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
}

TEST_F(FileFrames, FailedLinkCheckKeepsAnExistingFile) {
    Bytes precious = pattern(6000, 4);
    for (const char *command : {"KM", "km", "KC", "kc"}) {
        std::string old_file = dir / "old.img", new_file = dir / "new.img";
        write_file(old_file, precious);
        std::filesystem::remove(new_file);
        keys.after = 0;
        EXPECT_EQ(run_console(std::string(command) + " " + old_file + "\n" + command + " " +
                              new_file + "\n"),
                  "-no sync\n-no sync\n-")
            << command;
        EXPECT_EQ(read_bytes(old_file), precious) << command;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.img"}) << command;
        EXPECT_TRUE(peer.sent.empty()) << command;
    }
}

// The old file stays as it was; the blocks read are in the .partial file.
TEST_F(FileFrames, SaveCardMovesOnAfterAFailedBlock) {
    Bytes b0 = pattern(BLOCK, 5), b1 = pattern(BLOCK, 6);
    Bytes both = b0;
    both.insert(both.end(), b1.begin(), b1.end());
    std::string name = dir / "card.img";
    Bytes old = pattern(3 * IMAGE_SIZE / 2, 7);  // longer than an image
    write_file(name, old);
    run_sessions({
        {"KC " + name + "\n",
         {"33", ack_with_data(b0), ack_with_data(b1)},
         4,
         {SYNC, rmem("04 00 00 00 00 00 10"), rmem("04 00 10 00 00 00 10"),
          rmem("04 00 20 00 00 00 10")},
         "-" + card_progress(2, "RMEM failed\n") + incomplete(2 * BLOCK, name, "unchanged") + "-"},
    });
    EXPECT_EQ(read_bytes(name), old);
    EXPECT_EQ(read_bytes(name + ".partial"), both);
}

// A FIFO with nobody at its other end: the command waits until a key is waiting, then gives
// up with its own message; nothing is sent and the FIFO stays.
TEST_F(FileFrames, AFifoWithNobodyAtTheOtherEndIsGivenUpAtTheKey) {
    std::string fifo = dir / "ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string input, output;
    };
    for (const Case &c : std::vector<Case>{
             {"KM " + fifo + "\n", "-error opening file\n-"},
             {"KC " + fifo + "\n", "-error opening file\n-"},
             {"P " + fifo + "\n", "-error reading file\n\n-"},
             {"C " + fifo + "\n", "-error reading file\n-"},
         }) {
        peer = ScriptedPeer();
        keys.looked = 0;
        keys.looks = 3;  // the wait looks at the keyboard more than once
        EXPECT_EQ(run_console(c.input), c.output) << c.input;
        EXPECT_GT(keys.looked, 3u) << c.input;
        EXPECT_TRUE(peer.events.empty()) << c.input;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ff"}) << c.input;
    }
}

// N of 16 bytes at 1000:0000 into a file: the command, the answers, what is sent and printed.
const std::string SAVE16 = "N 1000:0 10 ";
const std::string SAVED16 = "-\rreading address 65536\n-";
const std::string REFUSED = "-error opening file\n-";
const std::vector<std::string> SAVE16_EVENTS = {SYNC, rmem("FF 00 00 00 10 10 00")};
constexpr uid_t NOBODY = 65534;

// While it lives, the process acts as the owner of the folder and its files: as itself, or,
// when the tests run as root, as nobody, who then owns them.
class AsOwner {
  public:
    explicit AsOwner(const std::string &folder) : root_(geteuid() == 0) {
        if (!root_) return;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
            EXPECT_EQ(lchown(entry.path().c_str(), NOBODY, (gid_t)-1), 0);
        EXPECT_EQ(chown(folder.c_str(), NOBODY, (gid_t)-1), 0);
        EXPECT_EQ(seteuid(NOBODY), 0);
    }
    ~AsOwner() {
        if (root_) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
    AsOwner(const AsOwner &) = delete;
    AsOwner &operator=(const AsOwner &) = delete;

  private:
    bool root_;
};

// A save replaces a file only where the save of old, which opened it for writing, would have
// written it: never a read-only file of its owner, never a running program (root included);
// root writes a read-only file, so its save replaces one as before, the mode kept.
TEST_F(FileFrames, ASaveReplacesOnlyAFileThatOpensForWriting) {
    Bytes old = pattern(100, 30), image = pattern(16, 31);
    std::string golden = dir / "golden.img", busy = dir / "busy";
    write_file(golden, old);
    chmod(golden.c_str(), 0444);
    std::filesystem::copy_file("/bin/sleep", busy);
    chmod(busy.c_str(), 0755);
    Bytes program = read_bytes(busy);
    char arg0[] = "busy", arg1[] = "10";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t running = -1;
    ASSERT_EQ(posix_spawn(&running, busy.c_str(), nullptr, nullptr, argv, environ), 0);
    struct Case {
        std::string name;
        bool as_owner;
        std::vector<std::string> events;
        std::string output;
        Bytes after;
    };
    std::vector<Case> cases = {
        {golden, true, {}, REFUSED, old},
        {busy, false, {}, REFUSED, program},
    };
    if (geteuid() == 0) cases.push_back({golden, false, SAVE16_EVENTS, SAVED16, image});
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.answer({"33", ack_with_data(image)});
        std::string output;
        if (c.as_owner) {
            AsOwner owner(dir.path());
            output = run_console(SAVE16 + c.name + "\n");
        } else {
            output = run_console(SAVE16 + c.name + "\n");
        }
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_EQ(peer.events, c.events) << c.name;
        EXPECT_EQ(read_bytes(c.name), c.after) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>({"busy", "golden.img"})) << c.name;
    }
    EXPECT_EQ(mode_of(golden), 0444u);
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

// The .partial file is as private as the file it replaces (0600 for a new name) while the save
// runs and after one that fails; a complete image has the old file's bits, or for a new name
// those of a plain create (0666 less the umask).
TEST_F(FileFrames, ASaveIsNoMoreReadableThanTheFileItReplaces) {
    Bytes b0 = pattern(BLOCK, 32), b1 = pattern(0x800, 37), image = pattern(16, 33);
    mode_t mask = umask(027);
    struct Case {
        std::string name;
        mode_t before;  // 0: a new name
        mode_t partial, after;
    };
    for (const Case &c : std::vector<Case>{
             {"private.img", 0600, 0600, 0600},
             {"group.img", 0640, 0640, 0640},
             {"open.img", 0644, 0644, 0644},
             {"new.img", 0, 0600, 0640},
         }) {
        std::string name = dir / c.name;
        if (c.before) {
            write_file(name, pattern(100, 34));
            chmod(name.c_str(), c.before);
        }
        // A key while the second block comes.
        run_sessions({
            {"N 1000:0 1800 " + name + "\n",
             {"33", ack_with_data(b0), ack_with_data(b1)},
             3,
             {SYNC, rmem("FF 00 00 00 10 00 10"), rmem("FF 00 00 00 11 00 08")},
             "-\rreading address 65536\rreading address 69632RMEM failed\n\n" +
                 incomplete(BLOCK, name, c.before ? "unchanged" : "not written", 0x1800) + "-"},
        });
        EXPECT_EQ(mode_of(name + ".partial"), c.partial) << c.name;
        run_sessions(
            {{SAVE16 + name + "\n", {"33", ack_with_data(image)}, NEVER, SAVE16_EVENTS, SAVED16}});
        EXPECT_EQ(read_bytes(name), image) << c.name;
        EXPECT_EQ(mode_of(name), c.after) << c.name;
    }
    umask(mask);
    EXPECT_EQ(names_in(dir.path()),
              std::set<std::string>({"group.img", "new.img", "open.img", "private.img"}));
}

// A name too long to take ".partial" (250 bytes; one of two-byte characters) is saved through
// a shorter name in the same folder: the name cut at a character's start, a tag of the whole
// name, ".partial". The closing line of a save that fails names it; the next save replaces it.
TEST_F(FileFrames, ALongNameIsSavedThroughAShorterTemporaryName) {
    Bytes b0 = pattern(BLOCK, 35), b1 = pattern(0x800, 38), image = pattern(16, 36);
    std::string two_byte;
    for (int i = 0; i < 124; i++) two_byte += "\xC3\xA9";
    const size_t tag = std::string("~12345678").size();
    for (const std::string &base : {std::string(250, 'n'), "x" + two_byte + "y"}) {
        std::string name = dir / base;
        peer = ScriptedPeer();
        peer.answer({"33", ack_with_data(b0), ack_with_data(b1)});
        keys.after = 3;  // while the second block comes
        std::string output = run_console("N 1000:0 1800 " + name + "\n");
        std::set<std::string> names = names_in(dir.path());
        ASSERT_EQ(names.size(), 1u) << output;
        std::string partial = *names.begin();
        ASSERT_LE(partial.size(), 255u);
        ASSERT_GT(partial.size(), tag + 8);
        size_t kept = partial.size() - tag - 8;
        EXPECT_EQ(partial.substr(0, kept), base.substr(0, kept));
        EXPECT_NE((uint8_t)base[kept] & 0xC0, 0x80) << "cut inside a character";
        EXPECT_EQ(partial.substr(kept + tag), ".partial");
        EXPECT_EQ(output,
                  "-\rreading address 65536\rreading address 69632RMEM failed\n\n"
                  "  incomplete: 4096 of 6144 bytes in " +
                      dir / partial + "; " + name + " not written\n-");
        EXPECT_EQ(read_bytes(dir / partial), b0);
        run_sessions(
            {{SAVE16 + name + "\n", {"33", ack_with_data(image)}, NEVER, SAVE16_EVENTS, SAVED16}});
        EXPECT_EQ(read_bytes(name), image);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{base});
        std::filesystem::remove(name);
    }
}

// A symbolic link stays a link and the file it leads to gets the image, through a chain and
// relative to each link's folder, created when it is not there yet; a loop is refused.
TEST_F(FileFrames, ASaveThroughASymbolicLinkWritesTheFileItLeadsTo) {
    Bytes image = pattern(16, 37);
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "old.img", pattern(100, 38));
    chmod((dir / "old.img").c_str(), 0640);
    mode_t mask = umask(022);
    struct Link {
        std::string name, target;
    };
    for (const Link &link : std::vector<Link>{{"dangling.img", "made.img"},
                                              {"chain.img", dir / "sub/hop"},
                                              {"sub/hop", "deep.img"},
                                              {"existing.img", "old.img"},
                                              {"loop.img", "loop.img"}})
        ASSERT_EQ(symlink(link.target.c_str(), (dir / link.name).c_str()), 0);
    struct Case {
        std::string name, file;  // file: where the image goes
        mode_t mode;
    };
    for (const Case &c : std::vector<Case>{{"dangling.img", "made.img", 0644},
                                           {"chain.img", "sub/deep.img", 0644},
                                           {"existing.img", "old.img", 0640}}) {
        run_sessions({{SAVE16 + dir / c.name + "\n",
                       {"33", ack_with_data(image)},
                       NEVER,
                       SAVE16_EVENTS,
                       SAVED16}});
        EXPECT_TRUE(std::filesystem::is_symlink(dir / c.name)) << c.name;
        EXPECT_EQ(read_bytes(dir / c.file), image) << c.name;
        EXPECT_EQ(mode_of(dir / c.file), c.mode) << c.name;
    }
    run_sessions({{SAVE16 + dir / "loop.img" + "\n", {}, 0, {}, REFUSED}});
    // In a sticky folder that anyone may write, someone else's link is not followed (as the
    // kernel's protection of such links refuses an open): only root can plant one here.
    if (geteuid() == 0) {
        std::string shared = dir / "sub/shared", planted = shared + "/planted.img";
        std::filesystem::create_directory(shared);
        chmod(shared.c_str(), 01777);
        ASSERT_EQ(symlink((dir / "sub/mine.img").c_str(), planted.c_str()), 0);
        ASSERT_EQ(lchown(planted.c_str(), NOBODY, NOBODY), 0);
        run_sessions({{SAVE16 + planted + "\n", {"33", ack_with_data(image)}, 0, {}, REFUSED}});
        EXPECT_TRUE(std::filesystem::is_symlink(planted));
        EXPECT_EQ(names_in(shared), std::set<std::string>{"planted.img"});
        std::filesystem::remove_all(shared);
    }
    umask(mask);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sub/hop"));
    EXPECT_EQ(names_in(dir.path()),
              std::set<std::string>({"chain.img", "dangling.img", "existing.img", "loop.img",
                                     "made.img", "old.img", "sub"}));
    EXPECT_EQ(names_in(dir / "sub"), std::set<std::string>({"deep.img", "hop"}));
}

class FileTransfers : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        fds = open_fds();
    }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(xfer_fd, -1);
        SimFixture::TearDown();
    }

    // The requests the target handled, each cut before " -> " (sums and counts vary).
    std::vector<std::string> request_fields() const {
        std::vector<std::string> fields;
        for (const std::string &r : requests) fields.push_back(r.substr(0, r.find(" -> ")));
        return fields;
    }

    TempDir dir{"rmon-files"};
    size_t fds = 0;
};

TEST_F(FileTransfers, LoadCallRunsTheExampleProgram) {
    std::string program = example_program_path();
    ASSERT_FALSE(program.empty()) << "examples/hello.bin is not built";
    Bytes code = read_bytes(program);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(run_console("C " + program + "\n"), "-Cmd OK\n-");
    EXPECT_EQ(printed, "Hello from the target!\r\n");
    EXPECT_EQ(slice(main_memory(), 0x1F800, code.size()), code);
    EXPECT_EQ(slice(main_memory(), 0x1F000, 2), Bytes({'O', 'K'}));
    EXPECT_EQ(target_port(0x80), 0xA5);
    EXPECT_EQ(request_fields(),
              std::vector<std::string>(
                  {"SYNC", "RREG",
                   printf_text("WMEM space=FF seg=1F80 off=0000 count=%4.4lX", code.size()),
                   "CALL seg=1F80 off=0000"}));
    EXPECT_NE(requests.back().find("completion=33"), std::string::npos);
}

// A divide error ends the call as the monitor's handler does, and the target serves on.
TEST_F(FileTransfers, LoadCallOfADivideOverflowFailsAndTheTargetServesOn) {
    write_file(dir / "idiv.bin",
               {0xBA, 0x00, 0x80, 0xB8, 0x00, 0x00, 0xBB, 0xFF, 0xFF, 0xF7, 0xFB, 0xCB});
    EXPECT_EQ(run_console("C " + dir / "idiv.bin" + "\nD 0040:0 2\n"),
              "-Call failed\n-f8 03  ..\n-");
    EXPECT_NE(requests[3].find("completion=45"), std::string::npos) << requests[3];
}

TEST_F(FileTransfers, LoadCallIgnoresAllBeyond32K) {
    Bytes image = pattern(40000, 8);
    image[0] = 0xCB;  // RETF: the call returns at once
    write_file(dir / "big.img", image);
    uint8_t after = main_memory()[0x1F800 + 32768];
    EXPECT_EQ(run_console("C " + dir / "big.img" + "\n"), "-Cmd OK\n-");
    EXPECT_EQ(slice(main_memory(), 0x1F800, 32768), Bytes(image.begin(), image.begin() + 32768));
    EXPECT_EQ(main_memory()[0x1F800 + 32768], after);
    EXPECT_EQ(request_fields()[2], "WMEM space=FF seg=1F80 off=0000 count=8000");
}

TEST_F(FileTransfers, SaveMainMemory) {
    std::string name = dir / "main.img";
    write_file(name, pattern(IMAGE_SIZE + 1000, 9));  // an old, longer file is replaced
    EXPECT_EQ(run_console("KM " + name + "\n"), "-" + main_progress(128, "") + "-");
    Bytes image = read_bytes(name);
    ASSERT_EQ(image.size(), IMAGE_SIZE);
    EXPECT_TRUE(image == slice(main_memory(), 0, IMAGE_SIZE));
    std::vector<std::string> expected = {"SYNC"};
    for (unsigned long seg = 0; seg <= 0x7F00; seg += 0x100)
        expected.push_back(printf_text("RMEM space=FF seg=%4.4lX off=0000 count=1000", seg));
    EXPECT_EQ(request_fields(), expected);
}

TEST_F(FileTransfers, SaveCardMemory) {
    std::string name = dir / "card.img";
    EXPECT_EQ(run_console("kc " + name + "\n"), "-" + card_progress(128, "") + "-");
    Bytes image = read_bytes(name);
    ASSERT_EQ(image.size(), IMAGE_SIZE);
    EXPECT_TRUE(image == slice(card_memory(), 0, IMAGE_SIZE));
    std::vector<std::string> fields = request_fields();
    ASSERT_EQ(fields.size(), 129u);
    EXPECT_EQ(fields[1], "RMEM space=04 seg=0000 off=0000 count=1000");
    EXPECT_EQ(fields[16], "RMEM space=04 seg=0000 off=F000 count=1000");
    EXPECT_EQ(fields[17], "RMEM space=04 seg=0004 off=0000 count=1000");
    EXPECT_EQ(fields[128], "RMEM space=04 seg=001C off=F000 count=1000");
}

TEST_F(FileTransfers, PutCardThenReadItBack) {
    Bytes file = pattern(0x10000 + 5000, 10);
    write_file(dir / "in.img", file);
    EXPECT_EQ(run_console("P " + dir / "in.img" + "\n"), "-" + put_progress(file.size()) + "\n-");
    EXPECT_EQ(slice(card_memory(), 0, file.size()), file);
    std::vector<std::string> fields = request_fields();
    ASSERT_EQ(fields.size(), 2u * 18);
    EXPECT_EQ(fields[33], "WMEM space=04 seg=0004 off=0000 count=1000");
    EXPECT_EQ(fields[35], "WMEM space=04 seg=0004 off=1000 count=0388");

    EXPECT_EQ(run_console("KC " + dir / "out.img" + "\n"), "-" + card_progress(128, "") + "-");
    Bytes image = read_bytes(dir / "out.img");
    ASSERT_EQ(image.size(), IMAGE_SIZE);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + (long)file.size()), file);
    EXPECT_TRUE(image == slice(card_memory(), 0, IMAGE_SIZE));
}

// L then N over more than 64 KB of main memory and of the card: what N saves is what L
// loaded, and the memory round it is untouched.
TEST_F(FileTransfers, LoadFileThenSaveItBack) {
    Bytes file = pattern(0x10000 + 5000, 24);
    write_file(dir / "in.img", file);
    struct Case {
        std::string place;
        const uint8_t *memory;
        size_t at;
    };
    for (const Case &c : std::vector<Case>{{"2000:0010", main_memory(), 0x20010},
                                           {"4)00073000", card_memory(), 0x1F000}}) {
        Bytes before = slice(c.memory, c.at - 16, 16),
              after = slice(c.memory, c.at + file.size(), 16);
        std::string progress;
        for (size_t done = 0; done < file.size(); done += BLOCK)
            progress += printf_text("\rwriting to address %lu", c.at + done);
        EXPECT_EQ(run_console("L " + c.place + " " + dir / "in.img" + "\n"), "-" + progress + "\n-")
            << c.place;
        EXPECT_TRUE(slice(c.memory, c.at, file.size()) == file) << c.place;
        EXPECT_EQ(slice(c.memory, c.at - 16, 16), before) << c.place;
        EXPECT_EQ(slice(c.memory, c.at + file.size(), 16), after) << c.place;
        std::string count = printf_text("%lX", file.size());
        std::string saved = "-" + progress + "\n-";
        for (size_t i = 0; (i = saved.find("writing to", i)) != std::string::npos;)
            saved.replace(i, 10, "reading");
        EXPECT_EQ(run_console("N " + c.place + " " + count + " " + dir / "out.img" + "\n"), saved)
            << c.place;
        EXPECT_TRUE(read_bytes(dir / "out.img") == file) << c.place;
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>({"in.img", "out.img"}));
}

TEST_F(FileTransfers, KeyDuringSaveMainEndsWithTheBlocksReadBefore) {
    std::string name = dir / "main.img";
    key_after_requests(1 + 4);  // SYNC and three blocks; the fourth is under way
    EXPECT_EQ(
        run_console("KM " + name + "\n"),
        "-" + main_progress(3, "RMEM failed\n") + incomplete(3 * BLOCK, name, "not written") + "-");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"main.img.partial"});
    EXPECT_EQ(read_bytes(name + ".partial"), slice(main_memory(), 0, 3 * BLOCK));
    EXPECT_EQ(requests.size(), 5u);
}

// A complete image takes the old file's place and its permission bits; a stale .partial, even
// a symbolic link, is replaced and never followed; a symbolic link to an image stays a link,
// and the file it names gets the new image.
TEST_F(FileTransfers, ACompleteSaveReplacesTheFileAndKeepsItsMode) {
    std::string victim = dir / "victim";
    Bytes untouched = pattern(100, 11);
    write_file(victim, untouched);
    struct Case {
        std::string command, name, file;  // file: where the image goes
        mode_t mode;
    };
    for (const Case &c : std::vector<Case>{
             {"KM", "main.img", "main.img", 0640},
             {"KC", "card.img", "card.img", 0604},
             {"KM", "link.img", "other.img", 0600},
         }) {
        std::string name = dir / c.name, file = dir / c.file;
        write_file(file, pattern(IMAGE_SIZE + 1000, 12));
        if (name != file) {
            ASSERT_EQ(symlink(file.c_str(), name.c_str()), 0);
        }
        chmod(file.c_str(), c.mode);
        ASSERT_EQ(symlink(victim.c_str(), (file + ".partial").c_str()), 0);
        EXPECT_EQ(run_console(c.command + " " + name + "\n"),
                  "-" + (c.command == "KM" ? main_progress(128, "") : card_progress(128, "")) + "-")
            << c.name;
        const uint8_t *memory = c.command == "KM" ? main_memory() : card_memory();
        EXPECT_TRUE(read_bytes(file) == slice(memory, 0, IMAGE_SIZE)) << c.name;
        EXPECT_EQ(mode_of(file), c.mode) << c.name;
        EXPECT_EQ(read_bytes(victim), untouched) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.img"));
    EXPECT_EQ(names_in(dir.path()),
              std::set<std::string>({"card.img", "link.img", "main.img", "other.img", "victim"}));
}

// A complete save lasts: the temporary file reaches the disk before it is renamed onto the
// target, and the target's folder is flushed after the rename (a save to a new name, one over
// an old file, one through a symbolic link to another folder).
TEST_F(FileTransfers, ASaveFlushesTheImageRenamesItAndFlushesItsFolder) {
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "old.img", pattern(100, 40));
    ASSERT_EQ(symlink("sub/linked.img", (dir / "link.img").c_str()), 0);
    struct Case {
        std::string command, name, file;  // file: where the image goes
        size_t at, count;                 // the memory it holds
    };
    for (const Case &c :
         std::vector<Case>{{"KM", "new.img", "new.img", 0, IMAGE_SIZE},
                           {"N 2000:0010 1800", "old.img", "old.img", 0x20010, 0x1800},
                           {"KM", "link.img", "sub/linked.img", 0, IMAGE_SIZE}}) {
        file_calls.clear();
        run_console(c.command + " " + dir / c.name + "\n");
        std::string file = dir / c.file;
        EXPECT_TRUE(read_bytes(file) == slice(main_memory(), c.at, c.count)) << c.command;
        struct stat image {
        }, folder{};
        stat(file.c_str(), &image);
        stat(file.substr(0, file.rfind('/')).c_str(), &folder);
        std::vector<std::string> calls;
        for (const FileCall &call : file_calls) {
            if (call.name == "rename") {
                calls.push_back("rename " + call.from + " -> " + call.to);
            } else if (!call.folder && call.inode == image.st_ino && call.device == image.st_dev) {
                calls.push_back("fsync the image");
            } else if (call.folder && call.inode == folder.st_ino && call.device == folder.st_dev) {
                calls.push_back("fsync its folder");
            } else {
                calls.push_back("fsync another file");
            }
        }
        EXPECT_EQ(calls, std::vector<std::string>({"fsync the image",
                                                   "rename " + file + ".partial -> " + file,
                                                   "fsync its folder"}))
            << c.command;
    }
}

// A write that fails (here the process's file size limit) leaves the old file as it was.
TEST_F(FileTransfers, AFailedWriteLeavesTheFileAsItWas) {
    std::string name = dir / "main.img";
    Bytes old = pattern(IMAGE_SIZE, 13);
    write_file(name, old);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 3 * BLOCK;
    void (*action)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string output = run_console("KM " + name + "\n");
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, action);
    EXPECT_EQ(output, "-" + main_progress(3, "error writing file, segment %4.4lx\n") +
                          incomplete(3 * BLOCK, name, "unchanged") + "-");
    EXPECT_EQ(read_bytes(name), old);
    EXPECT_EQ(read_bytes(name + ".partial"), slice(main_memory(), 0, 3 * BLOCK));
}

// A FIFO whose other end is there is read or written like a file, and never renamed.
TEST_F(FileTransfers, AFifoWithAReaderOrAWriterWorks) {
    std::string fifo = dir / "ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Bytes saved;
    std::thread drain([&] {
        // Until the writer has come and gone: poll() reports a hang-up only after a writer.
        for (;;) {
            pollfd ready{reader, POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0) break;
            uint8_t buf[65536];
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) saved.insert(saved.end(), buf, buf + n);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    });
    EXPECT_EQ(run_console("KM " + fifo + "\n"), "-" + main_progress(128, "") + "-");
    drain.join();
    close(reader);
    EXPECT_TRUE(saved == slice(main_memory(), 0, IMAGE_SIZE));

    Bytes file = pattern(5000, 14);
    std::thread feed([&] {
        int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer < 0) return;
        EXPECT_EQ(write(writer, file.data(), file.size()), (ssize_t)file.size());
        close(writer);
    });
    EXPECT_EQ(run_console("P " + fifo + "\n"),
              "-\rwriting to address 0\rwriting to address 4096\n-");
    close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // frees a writer still waiting
    feed.join();
    EXPECT_EQ(slice(card_memory(), 0, file.size()), file);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ff"});
}

TEST_F(FileTransfers, FailedWritesAreReportedForEachBlock) {
    EXPECT_EQ(run_console("KM /dev/full\n"),
              "-" + main_progress(0, "error writing file, segment %4.4lx\n") + "-");
    EXPECT_EQ(run_console("KC /dev/full\n"), "-" + card_progress(0, "error writing file\n") + "-");
    EXPECT_EQ(requests.size(), 2u * 129);
}

}  // namespace
