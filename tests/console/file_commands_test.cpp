// C, KM, KC and P: exact frames and console text against a scripted monitor. Files live in a
// temporary folder; every test also checks that the commands leave no file open.
#include "console/file_commands.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "console/commands.h"
#include "platform/services.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SYNC = "55 AA 03 01 FE FF";
const std::string RREG = "55 AA 03 0A F5 FF";
const std::string USAGE = "KM for Main_memory, KC for Card_memory\n";
constexpr size_t IMAGE_SIZE = 0x80000;
constexpr size_t BLOCK = 0x1000;
constexpr size_t NEVER = ~size_t{0};

// A temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/rmon-files-XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~TempDir() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data.data(), (std::streamsize)data.size());
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes that differ from block to block and from the simulated target's patterns.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes data(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        data[i] = (uint8_t)(seed >> 16);
    }
    return data;
}

size_t open_fds() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) count++;
    if (dir) closedir(dir);
    return count;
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

// KC's console text, the same way, with its closing line end.
std::string card_progress(size_t failed, const char *tail) {
    std::string text;
    for (size_t block = 0; block < 128; block++) {
        text += printf_text("\rreading address %lu", block * BLOCK);
        if (block >= failed) text += tail;
    }
    return text + "\n";
}

// A key that is waiting once the peer has seen a given number of frames and data blocks.
class EventKeyboard : public Keyboard {
  public:
    size_t after = NEVER;
    const ScriptedPeer *peer = nullptr;
    bool waiting() override { return peer->events.size() >= after; }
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

    TempDir dir;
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

TEST_F(FileFrames, SaveNeedsMOrC) {
    std::string name = dir / "f";
    run_sessions({
        {"KX " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"K M " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"k\tc " + name + "\n", {}, NEVER, {}, "-" + USAGE + "-"},
        {"K\n", {}, NEVER, {}, "-" + USAGE + "-"},
        // Files that cannot be created end the command without a word.
        {"KM\n", {}, NEVER, {}, "--"},
        {"KM /etc/passwd/x\n", {}, NEVER, {}, "--"},
        {"KC " + dir.path() + "\n", {}, NEVER, {}, "--"},
    });
    EXPECT_FALSE(std::filesystem::exists(name));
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
        EXPECT_EQ(read_file(old_file), precious) << command;
        EXPECT_TRUE(std::filesystem::exists(new_file)) << command;
        EXPECT_EQ(std::filesystem::file_size(new_file), 0u) << command;
        EXPECT_TRUE(peer.sent.empty()) << command;
    }
}

TEST_F(FileFrames, SaveCardMovesOnAfterAFailedBlock) {
    Bytes b0 = pattern(BLOCK, 5), b1 = pattern(BLOCK, 6);
    Bytes both = b0;
    both.insert(both.end(), b1.begin(), b1.end());
    std::string name = dir / "card.img";
    write_file(name, pattern(3 * IMAGE_SIZE / 2, 7));  // longer than an image
    run_sessions({
        {"KC " + name + "\n",
         {"33", ack_with_data(b0), ack_with_data(b1)},
         3,
         {SYNC, rmem("04 00 00 00 00 00 10"), rmem("04 00 10 00 00 00 10")},
         "-" + card_progress(2, "RMEM failed\n") + "-"},
    });
    EXPECT_EQ(read_file(name), both);
}

}  // namespace
