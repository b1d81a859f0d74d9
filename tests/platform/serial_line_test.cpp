// The serial device behind the 8250 model, over a pseudo-terminal: termios settings at every
// rate of the table, bytes both ways, waits, exclusive use, a device that goes away and comes
// back (and what is not taken for it), a device that takes nothing, and a transmitter that must
// get ready while a received byte waits.
#include "platform/serial_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <thread>

#include "link/link.h"
#include "link/platform.h"
#include "platform/ports.h"
#include "tests/support/frames.h"
#include "tests/support/pty_pair.h"

namespace {

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string text;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%02X ", b);
        text += buf;
    }
    return text;
}

// The device number behind path.
dev_t device_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_rdev;
}

// Drivers a pseudo-terminal stands in for: a USB serial adapter's and a USB modem's.
constexpr unsigned USB_SERIAL = 188, USB_MODEM = 166;

// A line on which pseudo-terminals stand in for serial devices: a device number in kinds is
// taken for a device of that driver, any other is what it is. Every look the line takes at
// what a name leads to is counted.
class StandInLine : public SerialLine {
  public:
    std::map<dev_t, unsigned> kinds;
    mutable int looks = 0;

  protected:
    unsigned device_kind(dev_t rdev) const override {
        looks++;
        auto k = kinds.find(rdev);
        return k != kinds.end() ? k->second : SerialLine::device_kind(rdev);
    }
};

// The host reads the line status without sending, as it does when it waits for an answer:
// what it sent goes out.
void host_waits() {
    for (int i = 0; i < 2; i++) (void)port_in(port_base + UART_LSR);
}

class SerialLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(line.open(pty.path, error)) << error;
        line.set_reporter([this](const std::string &m) { reports.push_back(m); });
        platform_uart().reset();
        platform_uart().attach(&line);
        divisor = 12;
        link_start();
    }
    void TearDown() override {
        platform_uart().attach(nullptr);
        divisor = 12;
    }

    void put_all(const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes)
            while (uart_put(b) != 0) {
            }
        host_waits();
    }

    PtyPair pty;
    SerialLine line;
    std::vector<std::string> reports;
};

TEST_F(SerialLineTest, RawEightNOneAtEveryRateOfTheTable) {
    termios t = pty.slave_settings();
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    struct Rate {
        uint16_t divisor;
        speed_t speed;
    };
    for (Rate r : {Rate{1, B115200},
                   {2, B57600},
                   {3, B38400},
                   {6, B19200},
                   {12, B9600},
                   {24, B4800},
                   {48, B2400},
                   {96, B1200},
                   {192, B600},
                   {384, B300},
                   {768, B150},
                   {1536, B75}}) {
        SCOPED_TRACE(r.divisor);
        divisor = r.divisor;
        uart_init();
        t = pty.slave_settings();
        EXPECT_EQ(cfgetospeed(&t), r.speed);
        EXPECT_EQ(cfgetispeed(&t), r.speed);
        // A receive wait of 65,536 empty reads spans at least four characters (10 bits each),
        // and never less than 1 us a read.
        EXPECT_GE(65536 * line.tick_ns(), 4 * 10 * 1000000000ull * r.divisor / 115200);
        EXPECT_GE(line.tick_ns(), 1000u);
    }
}

TEST_F(SerialLineTest, BytesPassBothWaysUnchanged) {
    put_all({0x55, 0xAA, 0xFF, 0x00, 0x33});
    EXPECT_EQ(pty.read_all(1000, 5), (std::vector<uint8_t>{0x55, 0xAA, 0xFF, 0x00, 0x33}));

    pty.write_bytes({0x41, 0xFF, 0x00, 0xFF, 0xFF, 0x33});
    std::vector<uint16_t> got;
    for (int i = 0; i < 6; i++) got.push_back(uart_get());
    EXPECT_EQ(got, (std::vector<uint16_t>{0x0041, 0x00FF, 0x0000, 0x00FF, 0x00FF, 0x0033}));
}

// A line on its own pseudo-terminal, which stands in for a serial device when serial is set.
struct OwnLine {
    explicit OwnLine(bool serial) {
        if (serial) line.kinds[device_of(pty.path)] = USB_SERIAL;
        std::string error;
        opened = line.open(pty.path, error);
        platform_uart().reset();
        platform_uart().attach(&line);
        divisor = 12;
        line_control = 0x03;
        link_start();
    }
    ~OwnLine() {
        platform_uart().attach(nullptr);
        line_control = 0x03;
    }
    PtyPair pty;
    StandInLine line;
    bool opened = false;
};

// A serial device marks the bytes with errors, so that they reach the line-status bits; a
// pseudo-terminal cannot produce them and is read plain.
TEST(SerialLineMarking, OnASerialDeviceOnlyAndKeptOnARateChange) {
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial device" : "pseudo-terminal");
        OwnLine own(serial);
        ASSERT_TRUE(own.opened);
        for (uint16_t rate : {12, 1}) {
            divisor = rate;
            uart_init();
            termios t = own.pty.slave_settings();
            EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), serial ? tcflag_t(INPCK | PARMRK) : 0u);
            EXPECT_EQ(t.c_iflag & (IGNPAR | IGNBRK | BRKINT | ISTRIP), 0u);
        }
        divisor = 12;
    }
}

// The transmitter is busy once the host has put a window's worth in it: on a serial device
// 4 ms at the rate, until the kernel has sent half of that; on a pseudo-terminal, whose far
// side has the bytes at once, until they are written. Every byte arrives.
TEST(SerialLineWindow, BusyForAWindowThenEmptyAgain) {
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial device" : "pseudo-terminal");
        OwnLine own(serial);
        ASSERT_TRUE(own.opened);
        divisor = 1;
        uart_init();
        int window = own.line.send_window();
        EXPECT_EQ(window, serial ? 46 : SerialLine::PTY_WINDOW);
        // The host reads the status before each byte; the read that finds the window full
        // waits until there is room again.
        int sent = 0;
        while (sent <= SerialLine::OUT_SIZE) {
            own.line.tick(false);
            own.line.send((uint8_t)sent++);
            if (!own.line.can_send()) break;
        }
        EXPECT_EQ(sent, window);
        for (int reads = 0; reads < 1000000 && !own.line.can_send(); reads++) own.line.tick(false);
        EXPECT_TRUE(own.line.can_send());
        std::vector<uint8_t> got = own.pty.read_all(1000, (size_t)sent);
        ASSERT_EQ(got.size(), (size_t)sent);
        for (int i = 0; i < sent; i++) EXPECT_EQ(got[i], (uint8_t)i) << i;
        divisor = 12;
    }
}

// A serial driver hands over a byte with a framing or parity error, and a break, marked as
// FF 00 c and FF 00 00 (a data byte FF as FF FF). A pseudo-terminal would escape the FF bytes
// the test writes; with the marking off on its far side they arrive as written, as a real
// device's marked bytes would. On a pseudo-terminal the same bytes are plain data.
TEST(SerialLineMarking, MarkedBytesKeepTheirErrorBits) {
    struct Case {
        uint16_t line_control;  // 0x03 8N1, 0x0B 8O1
        std::vector<uint8_t> raw;
        std::vector<uint16_t> serial;  // link_status of each byte on a serial device
        std::vector<uint16_t> pty;     // and on a pseudo-terminal
    } cases[] = {
        {0x03, {0xFF, 0x00, 0x41}, {0x0841}, {0x00FF, 0x0000, 0x0041}},          // framing error
        {0x03, {0xFF, 0x00, 0x00}, {0x1000}, {0x00FF, 0x0000, 0x0000}},          // break
        {0x03, {0xFF, 0xFF, 0x42}, {0x00FF, 0x0042}, {0x00FF, 0x00FF, 0x0042}},  // a data byte FF
        {0x0B, {0xFF, 0x00, 0x43}, {0x0443}, {0x00FF, 0x0000, 0x0043}},  // parity error, parity on
        {0x0B, {0xFF, 0x00, 0x00, 0x44}, {0x1000, 0x0044}, {0x00FF, 0x0000, 0x0000, 0x0044}},
    };
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial device" : "pseudo-terminal");
        OwnLine own(serial);
        ASSERT_TRUE(own.opened);
        termios t = own.pty.slave_settings();
        t.c_iflag &= ~PARMRK;
        ASSERT_EQ(tcsetattr(own.pty.master, TCSANOW, &t), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(hex_of(c.raw));
            line_control = c.line_control;
            uart_init();
            own.pty.write_bytes(c.raw);
            const std::vector<uint16_t> &want = serial ? c.serial : c.pty;
            std::vector<uint16_t> got;
            for (size_t i = 0; i < want.size(); i++) got.push_back(uart_get());
            EXPECT_EQ(got, want);
        }
    }
}

// The bytes of a frame stay with the line until the frame is complete, then go together, in
// one write.
TEST_F(SerialLineTest, AFrameGoesOutWhole) {
    std::vector<uint8_t> frame = frame_bytes({0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x20, 0x00});
    for (size_t i = 0; i + 1 < frame.size(); i++) ASSERT_EQ(uart_put(frame[i]), 0);
    EXPECT_EQ(pty.read_all(50), std::vector<uint8_t>{});
    ASSERT_EQ(uart_put(frame.back()), 0);
    uint8_t first[64];
    pollfd p{pty.master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ssize_t n = read(pty.master, first, sizeof first);
    EXPECT_EQ(std::vector<uint8_t>(first, first + std::max<ssize_t>(n, 0)), frame);
}

// What the far end owes after each kind of frame, after its answer, after the host's own
// data phase, and after more of the far end's bytes: a packed block from the far end is owed
// its header first, then as many bytes as the header says and the checksum.
TEST_F(SerialLineTest, TheFramesTellWhatTheFarEndOwes) {
    using Bytes = std::vector<uint8_t>;
    const Bytes rpack16 = {0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00},
                rpack4096 = {0x0E, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x10},
                wpack16 = {0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00},
                wpack0 = {0x0F, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00},
                block16 = {0x01, 0x03, 0x00, 0x80, 0x0F, 0x77, 0xF4, 0x33, 0x06, 0xC7};
    struct Case {
        const char *what;
        Bytes payload;
        int after_frame;
        Bytes answer;  // the far end's bytes, sent at once
        int after_answer;
        Bytes host_data;  // bytes the host then sends itself
        int after_data;
        Bytes more = {};  // more bytes from the far end
        int after_more = 0;
    } cases[] = {
        {"SYNC", {0x01}, 1, {0x33}, 0, {}, 0},
        {"INB", {0x02, 0x60, 0x00}, 2, {0x33}, 1, {}, 1},
        {"INW", {0x03, 0x60, 0x00}, 3, {0x33}, 2, {}, 2},
        {"OUTB", {0x04, 0x60, 0x00, 0x41}, 1, {0x33}, 0, {}, 0},
        {"CALL", {0x09, 0x00, 0x01, 0x00, 0x10}, 2, {0x33}, 1, {}, 1},
        {"RMEM 16", {0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}, 19, {0x33}, 18, {}, 18},
        {"RMEM 0", {0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}, 3, {0x33}, 2, {}, 2},
        {"RMEM refused", {0x07, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00}, 19, {0x00}, 0, {}, 0},
        {"RREG", {0x0A}, 31, {0x33}, 30, {}, 30},
        {"WMEM 4",
         {0x06, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x04, 0x00},
         1,
         {0x33},
         0,
         Bytes(4, 0x55),
         2},
        {"WMEM 0", {0x06, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}, 3, {0x33}, 2, {}, 2},
        {"WREG", {0x0B}, 1, {0x33}, 0, Bytes(28, 0x55), 2},
        {"RPACK 16: the ACK, then the header", rpack16, 4, {0x33}, 3, {}, 3, {0x01, 0x03, 0x00}, 9},
        {"RPACK 16: the ACK and the header at once",
         rpack16,
         4,
         {0x33, 0x01, 0x03, 0x00},
         9,
         {},
         9,
         {0x80, 0x0F},
         7},
        {"RPACK 4096: the header in two parts",
         rpack4096,
         4,
         {0x33, 0x00, 0x00},
         1,
         {},
         1,
         {0x10, 0xAA, 0xBB},
         0x1000 + 4 + 2 - 2},
        {"RPACK refused", rpack16, 4, {0x00}, 0, {}, 0},
        {"WPACK 16", wpack16, 1, {0x33}, 0, block16, 2},
        {"WPACK 0: the empty block still goes", wpack0, 1, {0x33}, 0, Bytes(7, 0x00), 2},
        {"STEP: the ACK and the stop block",
         {STEP},
         5,
         {0x33},
         4,
         {},
         4,
         {0x02, 0x01, 0xFC, 0xFF},
         0},
        {"RUN: the stop block owed only once the host breaks in",
         {RUN},
         1,
         {0x33},
         0,
         {BREAK_IN},
         4,
         {0x06, 0x00, 0xF9, 0xFF},
         0},
        {"bad checksum", {}, 0, {0x33}, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = c.payload.empty()
                                         ? std::vector<uint8_t>{0x55, 0xAA, 0x03, 0x01, 0xFE, 0xFE}
                                         : frame_bytes(c.payload);
        put_all(frame);
        EXPECT_EQ(line.owed(), c.after_frame);
        pty.write_bytes(c.answer);
        for (uint8_t b : c.answer) EXPECT_EQ(uart_get(), b);
        EXPECT_EQ(line.owed(), c.after_answer);
        put_all(c.host_data);
        EXPECT_EQ(line.owed(), c.after_data);
        pty.write_bytes(c.more);
        for (uint8_t b : c.more) EXPECT_EQ(uart_get(), b);
        if (!c.more.empty()) {
            EXPECT_EQ(line.owed(), c.after_more);
        }
        (void)pty.read_all(50);
    }
}

// Bytes that were waiting on the device before it was opened are not taken for answers.
TEST(SerialLineOpen, DiscardsWhatWasAlreadyWaiting) {
    PtyPair pty;
    pty.write_bytes({0x33, 0x33, 0x41, 0x42});
    poll(nullptr, 0, 50);  // let them reach the far side's input
    SerialLine line;
    std::string error;
    ASSERT_TRUE(line.open(pty.path, error)) << error;
    platform_uart().reset();
    platform_uart().attach(&line);
    divisor = 12;
    link_start();
    pty.write_bytes({0x5A});
    EXPECT_EQ(uart_get(), 0x005A);
    platform_uart().attach(nullptr);
}

TEST_F(SerialLineTest, SilenceTimesOutAndALateByteIsTaken) {
    EXPECT_EQ(uart_get(), 0x8000);
    std::thread late([this] {
        poll(nullptr, 0, 100);
        pty.write_bytes({0x5A});
    });
    uint16_t got = uart_get();
    late.join();
    EXPECT_EQ(got, 0x005A);
}

// The host's wait for an answer to a frame looks at nothing else: it is one block in poll(),
// however long. A wait that follows no send blocks slice by slice.
TEST_F(SerialLineTest, TheWaitForAnAnswerIsOneBlock) {
    put_all(frame_bytes({0x01}));
    uint64_t before = line.blocks();
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(line.blocks() - before, 1u);
    before = line.blocks();
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_GT(line.blocks() - before, 1u);
}

TEST_F(SerialLineTest, OpeningFailuresSayWhy) {
    struct Case {
        std::string path, error;
    };
    for (const Case &c : std::vector<Case>{
             {pty.path, pty.path + " is in use"},
             {"/nonexistent/ttyS9", "cannot open /nonexistent/ttyS9: No such file or directory"},
             {"/dev/null", "/dev/null is not a serial device"},
         }) {
        SerialLine second;
        std::string error;
        EXPECT_FALSE(second.open(c.path, error));
        EXPECT_EQ(error, c.error);
    }
}

// A line at 9600 baud whose reports of going away and coming back are kept, and a link in a
// directory of its own, as /dev/serial/by-id names are.
class SerialLineLost : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/rmon-line-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        link_path = dir + "/adapter";
    }
    void TearDown() override {
        platform_uart().attach(nullptr);
        unlink(link_path.c_str());
        rmdir(dir.c_str());
    }

    // A new line on path, with the stand-ins it is to see.
    void start(const std::string &path, std::map<dev_t, unsigned> kinds = {}) {
        platform_uart().attach(nullptr);
        line = std::make_unique<StandInLine>();
        line->kinds = std::move(kinds);
        reports.clear();
        std::string error;
        ASSERT_TRUE(line->open(path, error)) << error;
        line->set_reporter([this](const std::string &m) { reports.push_back(m); });
        platform_uart().reset();
        platform_uart().attach(line.get());
        divisor = 12;
        link_start();
    }

    void point_link_at(const std::string &path) {
        unlink(link_path.c_str());
        ASSERT_EQ(symlink(path.c_str(), link_path.c_str()), 0);
    }

    // Receive waits until the lost line has looked at its name n more times, or for a few
    // seconds when it does not look.
    void let_it_look(int n) {
        for (int i = 0, until = line->looks + n; i < 40 && line->looks < until; i++)
            (void)uart_get();
    }

    std::string dir, link_path;
    std::unique_ptr<StandInLine> line;
    std::vector<std::string> reports;
};

// "Unplugging" the adapter closes its pseudo-terminal and removes the link, "plugging it in"
// points the link at a new one.
TEST_F(SerialLineLost, ReportedOnceAndReopenedWhenItComesBack) {
    auto first = std::make_unique<PtyPair>();
    ASSERT_NO_FATAL_FAILURE(point_link_at(first->path));
    ASSERT_NO_FATAL_FAILURE(start(link_path, {{device_of(first->path), USB_SERIAL}}));

    // Unplugged: the device closes and its name goes away (its number may be given to
    // someone else's pseudo-terminal at once, as a USB adapter's may).
    first.reset();
    line->kinds.clear();
    unlink(link_path.c_str());
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(uart_put(0x55), 0);  // the byte falls away, the sender is not held
    EXPECT_EQ(uart_get(), 0x8000);
    EXPECT_EQ(reports, (std::vector<std::string>{"lost " + link_path +
                                                 ": hung up; waiting for it to come back"}));

    PtyPair second;
    line->kinds[device_of(second.path)] = USB_SERIAL;
    ASSERT_NO_FATAL_FAILURE(point_link_at(second.path));
    for (int i = 0; i < 10 && reports.size() < 2; i++) (void)uart_get();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], link_path + " is back");
    second.write_bytes({0x33});
    EXPECT_EQ(uart_get(), 0x0033);
    EXPECT_EQ(uart_put(0xA5), 0);
    host_waits();
    EXPECT_EQ(second.read_all(1000, 1), (std::vector<uint8_t>{0xA5}));
    termios settings = second.slave_settings();
    EXPECT_EQ(cfgetospeed(&settings), B9600);  // configured as before
}

// A pseudo-terminal is not looked for again, whatever name it was opened by: the number it
// had is given to the next pseudo-terminal opened, which belongs to somebody else.
TEST_F(SerialLineLost, APseudoTerminalIsNotReopened) {
    for (bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "named directly");
        auto first = std::make_unique<PtyPair>();
        std::string name = through_link ? link_path : first->path;
        if (through_link) {
            ASSERT_NO_FATAL_FAILURE(point_link_at(first->path));
        }
        ASSERT_NO_FATAL_FAILURE(start(name));

        first.reset();
        EXPECT_EQ(uart_get(), 0x8000);
        PtyPair stranger;  // most often under the same number
        if (through_link) {
            ASSERT_NO_FATAL_FAILURE(point_link_at(stranger.path));
        }
        stranger.write_bytes({0x33});
        for (int i = 0; i < 3; i++) EXPECT_EQ(uart_get(), 0x8000);
        EXPECT_EQ(uart_put(0xA5), 0);
        EXPECT_EQ(stranger.read_all(200), std::vector<uint8_t>{});
        EXPECT_EQ(reports,
                  (std::vector<std::string>{"lost " + name +
                                            ": hung up; a pseudo-terminal does not come back"}));
        EXPECT_EQ(line->fd(), -1);
    }
}

// A link to a lost adapter that leads elsewhere meanwhile is left alone (not even opened),
// said once; the line goes on waiting for the adapter.
TEST_F(SerialLineLost, ALinkThatLeadsElsewhereIsNotOpened) {
    struct Case {
        unsigned kind;  // what the link leads to next
        std::string report;
    };
    for (const Case &c : std::vector<Case>{
             {SerialLine::PSEUDO_TERMINAL, "a pseudo-terminal"},
             {USB_MODEM, "another kind of device"},
         }) {
        SCOPED_TRACE(c.report);
        auto adapter = std::make_unique<PtyPair>();
        ASSERT_NO_FATAL_FAILURE(point_link_at(adapter->path));
        ASSERT_NO_FATAL_FAILURE(start(link_path, {{device_of(adapter->path), USB_SERIAL}}));
        adapter.reset();
        line->kinds.clear();
        EXPECT_EQ(uart_get(), 0x8000);

        PtyPair stranger;
        if (c.kind != SerialLine::PSEUDO_TERMINAL) line->kinds[device_of(stranger.path)] = c.kind;
        ASSERT_NO_FATAL_FAILURE(point_link_at(stranger.path));
        stranger.write_bytes({0x33});
        let_it_look(3);
        EXPECT_EQ(uart_get(), 0x8000);
        EXPECT_EQ(uart_put(0xA5), 0);
        EXPECT_EQ(stranger.read_all(200), std::vector<uint8_t>{});
        EXPECT_EQ(line->fd(), -1);
        EXPECT_EQ(reports,
                  (std::vector<std::string>{
                      "lost " + link_path + ": hung up; waiting for it to come back",
                      link_path + " now leads to " + c.report + "; still waiting for the device"}));

        PtyPair back;
        line->kinds[device_of(back.path)] = USB_SERIAL;
        ASSERT_NO_FATAL_FAILURE(point_link_at(back.path));
        for (int i = 0; i < 10 && reports.size() < 3; i++) (void)uart_get();
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[2], link_path + " is back");
    }
}

// Nobody reads the far side: once the kernel's buffer is full and stays full, bytes fall
// away instead of holding the sender for ever; what went out first arrives in order.
TEST_F(SerialLineTest, DeviceThatTakesNothingDoesNotHoldTheSender) {
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7);
    put_all(bytes);
    std::vector<uint8_t> got = pty.read_all(500);
    ASSERT_GT(got.size(), 1000u);
    ASSERT_LT(got.size(), bytes.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
}

// The transmitter while bytes wait in the receiver: a host that sends a frame before it has
// read a stale answer (the receiver is never emptied before a frame) must find the
// transmitter ready again once the device has taken its bytes.
TEST(SerialLineTransmitter, BecomesReadyWhileAReceivedByteWaits) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    int master = pty.master;
    SerialLine line;
    std::string error;
    ASSERT_TRUE(line.open(pty.path, error)) << error;

    // A stale answer sits in the host's receiver.
    ASSERT_EQ(write(master, "\x33", 1), 1);
    // The host sends, reading the status before each byte with the answer still unread, until
    // the transmitter reads as busy: the far end has not taken the bytes yet.
    size_t sent = 0;
    for (;;) {
        line.tick(true);
        if (!line.can_send()) break;
        line.send(0x55);
        ASSERT_LT(++sent, 1u << 20);
    }
    // The far end takes every byte, for at most a second or so; status reads with the receiver
    // still full must hand the device the rest and find the transmitter ready again.
    size_t got = 0;
    uint8_t taken[65536];
    for (int reads = 0; reads < 100000 && !(line.can_send() && got == sent); reads++) {
        ssize_t n = read(master, taken, sizeof taken);
        if (n > 0) got += (size_t)n;
        line.tick(true);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(line.can_send());
}

}  // namespace
