// termios device behind the 8250 model. Status reads are counted, not timed: once the host
// has found the line empty WAIT_AFTER_READS times in a row it is waiting, and the line blocks
// in ppoll() for up to SLICE_TICKS ticks; a byte that arrives ends the block at once. The
// reads that follow stand for the time the block took and return without a system call, so
// a wait costs no more than the host's own loop. The bytes of a frame collect until the host
// waits and go out in one write; the frames tell how many bytes the far end owes, so that a
// wait on bytes streaming at the rate sleeps until they are all there.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "line/termios_speed.h"
#include "platform/ports.h"

namespace {

constexpr uint64_t US = 1000, MS = 1000000;
constexpr uint64_t STALL_NS = 1000 * MS;  // a device that takes nothing this long drops bytes
constexpr uint64_t REOPEN_NS = 500 * MS;  // between attempts to reopen a lost device
constexpr uint64_t WINDOW_NS = 4 * MS;    // output the kernel may hold before "busy"
constexpr uint64_t RX_WAIT_CHARS = 4;     // a 65,536-read receive wait spans this many chars
// Bytes of no known answer streaming in: a wait lets this many characters gather before it
// looks, as a receive FIFO would; only where that takes at most RX_BATCH_MAX_NS (57600 baud
// and up).
constexpr uint64_t RX_BATCH_CHARS = 16;
constexpr uint64_t RX_BATCH_MAX_NS = 2 * MS;
// Bytes an answer still owes, streaming in at the rate: a wait sleeps until they are all
// there, for at most this long at a time (the live progress shows them as they come), in
// steps that grow GATHER_GROWTH times with what the last step brought.
constexpr uint64_t GATHER_MAX_NS = 100 * MS;
constexpr uint64_t GATHER_GROWTH = 8;
// How long a wait for an answer looks without sleeping, on a line that has answered sooner
// than its rate allows (a pseudo-terminal with a program at its far end): a sleep and its
// wake-up would cost more than the answer takes to come.
constexpr uint64_t SPIN_NS = 200 * US;
// Bytes that come together are a burst, from a line faster than its rate, when they would
// have taken this much longer than they did at the rate.
constexpr uint64_t BURST_SLACK_NS = 50 * MS;
// A block in poll() that waits for the host's own bytes to leave lasts at most this long.
constexpr uint64_t LONGEST_BLOCK_NS = 1000 * MS;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000 + (uint64_t)ts.tv_nsec;
}

// Asks the driver for low latency: the serial core's flag, and the latency timer of a USB
// adapter that has one. Either may be refused; the line works without them.
void request_low_latency(int fd, const std::string &path) {
    serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return;
    const char *name = strrchr(real, '/');
    std::string timer =
        std::string("/sys/class/tty/") + (name ? name + 1 : real) + "/device/latency_timer";
    int t = ::open(timer.c_str(), O_RDWR | O_CLOEXEC);
    if (t < 0) return;
    char value[8] = {0};
    if (read(t, value, sizeof value - 1) > 0 && atoi(value) > 1) {
        lseek(t, 0, SEEK_SET);
        (void)!write(t, "1", 1);
    }
    close(t);
}

}  // namespace

SerialLine::~SerialLine() {
    if (fd_ < 0) return;
    flush();  // what the host sent last still goes
    close(fd_);
}

bool SerialLine::open(const std::string &path, std::string &error) {
    path_ = path;
    lost_ = false;
    update_timing();
    return open_device(error);
}

// Pseudo-terminals: the Unix 98 masters and slaves (/dev/pts/N), their multiplexer (/dev/ptmx)
// and the old BSD pairs.
unsigned SerialLine::device_kind(dev_t rdev) const {
    unsigned m = major(rdev);
    bool pty =
        (m >= UNIX98_PTY_MASTER_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
        m == PTY_MASTER_MAJOR || m == PTY_SLAVE_MAJOR || (m == TTYAUX_MAJOR && minor(rdev) == 2);
    return pty ? PSEUDO_TERMINAL : m;
}

// Why what a lost name leads to now is not taken for the device lost; null when it may be.
const char *SerialLine::not_the_lost_kind(mode_t mode, dev_t rdev) const {
    if (!S_ISCHR(mode)) return "another kind of device";
    unsigned kind = device_kind(rdev);
    if (kind == PSEUDO_TERMINAL) return "a pseudo-terminal";
    return kind == kind_ ? nullptr : "another kind of device";
}

bool SerialLine::open_device(std::string &error) {
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error =
            errno == EBUSY ? path_ + " is in use" : "cannot open " + path_ + ": " + strerror(errno);
        return false;
    }
    struct stat opened;
    bool known = fstat(fd, &opened) == 0;
    if (lost_ && (!known || not_the_lost_kind(opened.st_mode, opened.st_rdev))) {
        close(fd);  // the name has changed since try_reopen looked at it
        error = path_ + " is not the device that was lost";
        return false;
    }
    if (!isatty(fd)) {
        close(fd);
        error = path_ + " is not a serial device";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        error =
            e == EWOULDBLOCK ? path_ + " is in use" : "cannot open " + path_ + ": " + strerror(e);
        return false;
    }
    (void)ioctl(fd, TIOCEXCL);
    // A pseudo-terminal that hangs up never comes back, and its number is soon another
    // program's: looking for it again by name, directly or through a link, would find a
    // stranger. What counts is the device opened, whatever the name led through.
    if (!lost_)
        kind_ = known && S_ISCHR(opened.st_mode) ? device_kind(opened.st_rdev) : PSEUDO_TERMINAL;
    marking_ = kind_ != PSEUDO_TERMINAL;
    update_timing();
    fd_ = fd;
    if (!configure()) {
        error = "cannot open " + path_ + ": " + strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    tcflush(fd_, TCIOFLUSH);  // what arrived before the device was ours is stale
    request_low_latency(fd_, path_);
    lost_ = false;
    rx_head_ = rx_tail_ = clean_from_ = 0;
    mark_state_ = 0;
    icount_ok_ = true;
    serial_icounter_struct ic;
    if (ioctl(fd_, TIOCGICOUNT, &ic) == 0)
        overruns_ = ic.overrun + ic.buf_overrun;
    else
        icount_ok_ = false;
    answer_due_ = false;
    fast_ = false;
    owed_ = 0;
    awaiting_ack_ = false;
    header_have_ = PACK_HEADER_BYTES;
    tx_ready_ = true;
    out_len_ = 0;
    queued_ = 0;
    stalled_ = false;
    return true;
}

// Raw 8N1, receiver on, modem lines ignored, no flow control. On a serial device framing
// errors and breaks arrive marked (0xFF 0x00 ...) so that they reach the line-status bits; a
// pseudo-terminal has neither, and marking would only slow its input down.
bool SerialLine::configure() {
    termios t;
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | PARMRK);
    if (marking_) t.c_iflag |= INPCK | PARMRK;
    t.c_cflag &= ~CRTSCTS;
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    break_on_ = false;
    apply_format();
    apply_modem();
    return true;
}

void SerialLine::apply_format() {
    termios t;
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= sizes[lcr_ & 3];
    if (lcr_ & LCR_STOP2) t.c_cflag |= CSTOPB;
    if (lcr_ & LCR_PARITY) t.c_cflag |= PARENB;
    if ((lcr_ & LCR_PARITY) && !(lcr_ & LCR_EVEN)) t.c_cflag |= PARODD;
    if (lcr_ & LCR_STICK) t.c_cflag |= CMSPAR;
    cfsetispeed(&t, speed_for(divisor_));
    cfsetospeed(&t, speed_for(divisor_));
    (void)tcsetattr(fd_, TCSANOW, &t);
    bool want_break = (lcr_ & LCR_BREAK) != 0;
    if (want_break != break_on_) {
        (void)ioctl(fd_, want_break ? TIOCSBRK : TIOCCBRK);
        break_on_ = want_break;
    }
}

void SerialLine::apply_modem() {
    if (fd_ < 0) return;
    int on = 0, off = 0;
    (mcr_ & MCR_DTR ? on : off) |= TIOCM_DTR;
    (mcr_ & MCR_RTS ? on : off) |= TIOCM_RTS;
    if (on) (void)ioctl(fd_, TIOCMBIS, &on);  // a pseudo-terminal has no modem lines
    if (off) (void)ioctl(fd_, TIOCMBIC, &off);
}

// Character time at the programmed rate and format, and what follows from it: the time an
// empty status read stands for (longer at low rates, so that every wait spans several
// characters) and the output the kernel may hold. A pseudo-terminal holds nothing for the
// rate: its far side has the bytes at once.
void SerialLine::update_timing() {
    char_ns_ = char_time_ns(divisor_, lcr_);
    tick_ns_ = std::max<uint64_t>(1000, (RX_WAIT_CHARS * char_ns_ + DATA_POLLS - 1) / DATA_POLLS);
    window_ = kind_ == PSEUDO_TERMINAL
                  ? PTY_WINDOW
                  : (int)std::clamp<uint64_t>(WINDOW_NS / char_ns_, 1, OUT_SIZE);
}

void SerialLine::set_format(uint16_t divisor, uint8_t lcr) {
    lcr &= ~LCR_DLAB;  // the latch-access bit selects registers; it is not part of the format
    if (divisor == 0) divisor = divisor_;
    if (divisor == divisor_ && lcr == lcr_) return;
    flush();  // bytes already sent leave in the format they were sent in
    divisor_ = divisor;
    lcr_ = lcr;
    update_timing();
    apply_format();
}

void SerialLine::set_modem(uint8_t mcr) {
    flush();
    mcr_ = mcr;
    apply_modem();
}

void SerialLine::push(uint8_t byte, uint8_t errors) {
    rx_bytes_[rx_tail_] = byte;
    rx_errors_[rx_tail_++] = errors;
    if (errors) clean_from_ = rx_tail_;
}

// Undoes the marking of PARMRK: FF FF is a data byte FF, FF 00 00 a break, FF 00 c a byte
// with a framing (or, with parity on, parity) error.
void SerialLine::decode(const uint8_t *raw, int count, uint8_t extra_errors) {
    uint8_t error_bit = (lcr_ & LCR_PARITY) ? LSR_PARITY : LSR_FRAMING;
    for (int i = 0; i < count; i++) {
        uint8_t c = raw[i];
        uint8_t errors = extra_errors;
        switch (mark_state_) {
            case 0:
                if (c == 0xFF) {
                    mark_state_ = 1;
                    continue;
                }
                push(c, errors);
                break;
            case 1:
                if (c == 0x00) {
                    mark_state_ = 2;
                    continue;
                }
                mark_state_ = 0;
                push(0xFF, errors);
                if (c != 0xFF) {
                    i--;  // not a marker after all: take c afresh
                    continue;
                }
                break;
            default:
                mark_state_ = 0;
                push(c, errors | (c == 0 ? LSR_BREAK : error_bit));
                break;
        }
        extra_errors = 0;
    }
}

// Takes what the device has without waiting: on a pseudo-terminal one read straight into
// the run the host reads from.
void SerialLine::fetch() {
    if (fd_ < 0) return;
    if (rx_head_ == rx_tail_) rx_head_ = rx_tail_ = clean_from_ = 0;
    if (rx_tail_ == RX_SIZE && rx_head_ > 0) {
        int left = rx_tail_ - rx_head_;
        std::memmove(rx_bytes_, rx_bytes_ + rx_head_, (size_t)left);
        std::memmove(rx_errors_, rx_errors_ + rx_head_, (size_t)left);
        rx_tail_ = left;
        clean_from_ = std::max(0, clean_from_ - rx_head_);
        rx_head_ = 0;
    }
    int space = RX_SIZE - rx_tail_;
    if (space == 0) return;
    uint8_t raw[RX_SIZE];
    uint8_t *into = marking_ ? raw : rx_bytes_ + rx_tail_;
    ssize_t n = read(fd_, into, (size_t)space);
    if (n == 0) {
        lose(0);  // a terminal that reads as ended has been hung up
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) lose(errno);
        return;
    }
    uint8_t overrun = 0;
    serial_icounter_struct ic;
    if (icount_ok_ && ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
        uint32_t total = ic.overrun + ic.buf_overrun;
        if (total != overruns_) overrun = LSR_OVERRUN;
        overruns_ = total;
    }
    int first = rx_tail_;
    uint64_t now = now_ns();
    if (marking_) {
        decode(raw, (int)n, overrun);
    } else {
        std::memset(rx_errors_ + rx_tail_, 0, (size_t)n);
        rx_errors_[rx_tail_] |= overrun;
        if (overrun) clean_from_ = rx_tail_ + 1;
        rx_tail_ += (int)n;
    }
    if (rx_tail_ > first) arrived(first, now);
    last_fetch_ns_ = now;
}

// Bytes from rx_bytes_[first] on have just come: what they tell about the far end.
void SerialLine::arrived(int first, uint64_t now) {
    int count = rx_tail_ - first;
    // Many more bytes than the rate can carry since the last look (a far end at the rate
    // that is held up writes the bytes it owes together), or an answer that comes while the bytes
    // it answers cannot all have left at the rate: the line is faster than its rate.
    bool burst = (uint64_t)count * char_ns_ > now - last_fetch_ns_ + BURST_SLACK_NS;
    if (answer_due_) {
        fast_ = burst || now + char_ns_ < tx_clear_ns_;
        answer_due_ = false;
    } else if (burst) {
        fast_ = true;
    }
    last_rx_ns_ = now;
    streak_ = count;
    // An answer means the far end has taken what was sent before it, however fast.
    tx_clear_ns_ = std::min(tx_clear_ns_, now);
    int after_ack = first;
    if (awaiting_ack_) {
        awaiting_ack_ = false;
        after_ack++;
        if (rx_bytes_[first] != ACK) {  // the frame is refused: nothing more comes for it
            owed_ = 0;
            header_have_ = PACK_HEADER_BYTES;
        }
    }
    watch_header(after_ack);
    owed_ = std::max(0, owed_ - count);
}

// A packed block toward the host owes its header first; once that is in, the rest of the block
// and its checksum.
void SerialLine::watch_header(int from) {
    if (header_have_ >= PACK_HEADER_BYTES) return;
    while (header_have_ < PACK_HEADER_BYTES && from < rx_tail_)
        header_[header_have_++] = rx_bytes_[from++];
    if (header_have_ == PACK_HEADER_BYTES)
        owed_ += (int)protocol::packed_bytes_left(header_, PACK_HEADER_BYTES) + 2;
}

size_t SerialLine::take_run(const uint8_t *&bytes) {
    if (credit_ > 0 || rx_head_ == rx_tail_) return 0;
    int end = rx_tail_;
    if (rx_head_ < clean_from_) {  // a byte with error bits ends the run; receive() brings it
        end = rx_head_;
        while (end < clean_from_ && rx_errors_[end] == 0) end++;
    }
    bytes = rx_bytes_ + rx_head_;
    return (size_t)(end - rx_head_);
}

void SerialLine::passed(uint64_t reads, size_t taken) {
    credit_ -= std::min(credit_, reads);
    rx_head_ += (int)taken;
    if (taken) idle_ = 0;
}

bool SerialLine::receive(uint8_t &byte, uint8_t &errors) {
    if (credit_ > 0 || rx_head_ == rx_tail_) return false;
    byte = rx_bytes_[rx_head_];
    errors = rx_errors_[rx_head_];
    rx_head_++;
    idle_ = 0;
    return true;
}

void SerialLine::tick(bool rx_full) {
    bool sent = sent_since_tick_;
    sent_since_tick_ = false;
    if (rx_full) {
        idle_ = 0;
        credit_ = 0;
    }
    // The transmitter is looked after even while a received byte waits: a host that sends
    // before reading a stale answer would otherwise find it busy for ever. A host that reads
    // the status a second time without sending has stopped sending for now: what it sent
    // goes out in one write.
    bool busy = !tx_ready_;
    if (busy || (!sent && out_len_ > 0)) {
        refresh_tx();
        if (!tx_ready_) {
            wait(tx_wait_ns(now_ns()));
            return;
        }
        if (busy) return;
    }
    if (credit_ > 0) {
        credit_--;
        return;
    }
    if (rx_full || rx_head_ != rx_tail_) {
        idle_ = 0;
        return;
    }
    if (sent) return;  // the host polls the transmitter between the bytes it sends
    if (idle_ < WAIT_AFTER_READS) {
        // The first empty read of a wait looks once, for bytes that came while the host was
        // busy with those before them; just after a send nothing can have answered yet.
        if (idle_++ == 0 && !answer_due_ && fd_ >= 0) look();
        return;
    }
    block();
}

// The host is waiting for a byte. An answer due to a send is waited for in poll(), which a
// byte ends at once; bytes streaming in at the rate are left to gather while the host
// sleeps. The reads that follow stand for the time the block took.
void SerialLine::block() {
    uint64_t start = now_ns();
    bool gathered = false;
    if (fast_ && (answer_due_ || owed_ > 0)) spin(start);
    bool whole_wait = whole_wait_;
    whole_wait_ = false;
    if (rx_head_ != rx_tail_) {
        // the spin found it
    } else if (uint64_t ns = answer_due_ ? 0 : gather_ns(start)) {
        timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
        ppoll(nullptr, 0, &ts, nullptr);
        fetch();
        gathered = true;
    } else {
        // Bytes still on their way out cannot have been answered yet: the block lasts until
        // the last of them has left at the programmed rate, and a slice more. The first wait
        // after a frame or the host's data phase is the host's whole wait for the answer, in
        // which it looks at nothing else: one block stands for all of it.
        uint64_t block_ns = whole_wait ? ANSWER_WAIT_TICKS * tick_ns_ : slice_ns();
        if (tx_clear_ns_ > start) block_ns += std::min(tx_clear_ns_ - start, LONGEST_BLOCK_NS);
        blocks_++;
        wait(block_ns);
    }
    // A wait counts only from the moment the host's bytes have left. A byte that ended it
    // shows only after the reads it stood for, so that status reads keep counting time on a
    // line that trickles bytes (a wait limit, a drain, a look at the keyboard). A gathered
    // batch shows at once: it arrived while the host was busy with the bytes before it.
    uint64_t end = now_ns(), from = std::max(start, tx_clear_ns_);
    if (!gathered || rx_head_ == rx_tail_) credit_ = end > from ? (end - from) / tick_ns_ : 0;
}

// How long a wait lets streaming bytes gather before it looks; 0 when it should not. What
// an answer still owes is gathered in steps that grow with what the last look brought, so
// that a line taken for one at its rate costs little when it is faster.
uint64_t SerialLine::gather_ns(uint64_t now) const {
    if (fast_ || now - last_rx_ns_ >= 2 * char_ns_) return 0;  // nothing streams at the rate
    if (owed_ > 0) {
        uint64_t chars =
            std::min<uint64_t>(owed_, GATHER_GROWTH * (uint64_t)streak_ + RX_BATCH_CHARS);
        return std::min(chars * char_ns_, GATHER_MAX_NS);
    }
    uint64_t batch = RX_BATCH_CHARS * char_ns_;
    return batch <= RX_BATCH_MAX_NS ? batch : 0;
}

// One block of a wait that is not the whole wait for an answer: SLICE_TICKS ticks, and no
// longer than the host goes between looks at the key (below 600 baud the ticks are longer).
uint64_t SerialLine::slice_ns() const {
    return std::min<uint64_t>(SLICE_TICKS * tick_ns_, KEY_LOOK_NS);
}

// Looks for an answer without sleeping, for at most SPIN_NS.
void SerialLine::spin(uint64_t start) {
    while (fd_ >= 0 && rx_head_ == rx_tail_ && now_ns() - start < SPIN_NS) look();
}

// Takes what the device holds, once the kernel says it holds something: a read of an empty
// terminal sleeps until the kernel's worker has handed over what is on its way, so that a
// look at bytes streaming in would wait for each of them instead of letting them gather.
void SerialLine::look() {
    int held = 0;
    if (ioctl(fd_, FIONREAD, &held) != 0 || held > 0) fetch();
}

// Blocks until ns have passed, a byte arrives, or bytes the kernel refused can go out.
void SerialLine::wait(uint64_t ns) {
    timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    if (fd_ < 0) {
        ppoll(nullptr, 0, &ts, nullptr);
        if (lost_) try_reopen();
        return;
    }
    pollfd p{fd_, (short)(POLLIN | (out_len_ > 0 ? POLLOUT : 0)), 0};
    if (ppoll(&p, 1, &ts, nullptr) > 0) {
        if (p.revents & (POLLIN | POLLHUP))
            fetch();
        else if (p.revents & (POLLERR | POLLNVAL))
            lose(EIO);
    }
    if (!tx_ready_) refresh_tx();
}

// What the far end owes in answer to the byte just sent, as the platform read the host's
// frames (platform_host_frames): the acknowledgement, then a reply, a data phase with its
// checksum, or a call's completion; after the host's own data phase, the checksum; after a
// break-in, the stop block. True when the byte ends a frame or the host's data phase, or
// breaks in: an answer is due.
bool SerialLine::watch_sent() {
    const HostFrames &frames = platform_host_frames();
    switch (frames.last()) {
        case HostFrames::DATA:
            return false;
        case HostFrames::DATA_END:
            owed_ = 2;
            return true;
        default:
            break;
    }
    owed_ = 0;
    awaiting_ack_ = false;
    header_have_ = PACK_HEADER_BYTES;
    if (frames.last() == HostFrames::BREAK_IN) {  // the stop block comes now
        owed_ = STOP_BYTES + 2;
        return true;
    }
    if (frames.last() != HostFrames::FRAME || !frames.checksum_ok()) return false;
    const protocol::Exchange &x = frames.exchange();
    bool host_data = x.data == Request::TO_TARGET && (x.count > 0 || x.packed);
    owed_ = 1 + x.reply + (x.completion ? 1 : 0);
    if (x.data == Request::FROM_TARGET && x.packed) {
        owed_ += PACK_HEADER_BYTES;  // the rest once the header has come
        header_have_ = 0;
    } else if (x.data != Request::NO_DATA && !host_data && !x.until_stop) {
        // (A RUN's stop block is owed only once its program stops, which nothing here can
        // tell, or once the host broke in.)
        owed_ += x.count + 2;
    }
    awaiting_ack_ = true;
    return true;
}

void SerialLine::send(uint8_t byte) {
    idle_ = 0;
    credit_ = 0;
    sent_since_tick_ = true;
    bool answer_next = watch_sent();
    whole_wait_ = answer_next;
    if (fd_ < 0) return;  // a lost device: the byte falls away
    answer_due_ = true;
    // The host puts bytes in the transmitter much faster than they leave: only the first of
    // them into an empty buffer needs the clock.
    if (out_len_ == 0) tx_clear_ns_ = std::max(tx_clear_ns_, now_ns());
    tx_clear_ns_ += char_ns_;
    out_[out_len_++] = byte;
    if (out_len_ == OUT_SIZE || (!stalled_ && out_len_ + queued_ >= window_)) {
        tx_ready_ = false;
        blocked_since_ = now_ns();
    }
    if (answer_next) refresh_tx();  // the frame is complete: it goes out in one write
}

// Hands the kernel what the host put in the transmitter, as much as it takes in one write.
// A device that still takes nothing after a stall: the bytes fall away.
void SerialLine::flush() {
    if (out_len_ == 0 || fd_ < 0) return;
    ssize_t n = write(fd_, out_, (size_t)out_len_);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            lose(errno);
        else if (stalled_)
            out_len_ = 0;
        return;
    }
    if (n < out_len_) std::memmove(out_, out_ + n, (size_t)(out_len_ - n));
    out_len_ -= (int)n;
    blocked_since_ = now_ns();
    if (kind_ == PSEUDO_TERMINAL) return;  // its far side has them: nothing is queued
    if (stalled_) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < window_) {
            stalled_ = false;  // the device drains again
            queued_ = queued;
        }
        return;
    }
    queued_ += (int)n;
    // The queue drains no faster than the rate: asking for it before then cannot change the
    // answer.
    drained_at_ = blocked_since_ + (uint64_t)std::max(0, queued_ - window_ / 2) * char_ns_;
}

// Decides whether the transmitter reads as empty: nothing the kernel refused, and the
// kernel's queue drained to half the window once it had reached the window. A device that
// takes nothing for STALL_NS stalls the line: from then on the bytes it refuses fall away,
// until it takes bytes again.
void SerialLine::refresh_tx() {
    flush();
    if (fd_ < 0) {
        tx_ready_ = true;
        return;
    }
    uint64_t now = now_ns();
    if (out_len_ == 0 && queued_ > window_ / 2 && now >= drained_at_) {
        int queued = 0, before = queued_;
        queued_ = ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : 0;
        drained_at_ = now + (uint64_t)std::max(0, queued_ - window_ / 2) * char_ns_;
        if (queued_ < before) blocked_since_ = now;  // the device drains
    }
    if (stalled_ || (out_len_ == 0 && (tx_ready_ ? queued_ < window_ : queued_ <= window_ / 2))) {
        tx_ready_ = true;
        return;
    }
    tx_ready_ = false;
    if (now - blocked_since_ > STALL_NS) {
        out_len_ = 0;
        queued_ = 0;
        stalled_ = true;
        tx_ready_ = true;
    }
}

// How long a host waiting for the transmitter sleeps: until the kernel may take what it
// refused, or until its queue may have drained to half the window.
uint64_t SerialLine::tx_wait_ns(uint64_t now) const {
    uint64_t slice = slice_ns();
    if (out_len_ > 0) return slice;
    return std::clamp<uint64_t>(drained_at_ > now ? drained_at_ - now : 0, 20000, slice);
}

void SerialLine::lose(int error) {
    if (lost_) return;
    lost_ = true;
    close(fd_);
    fd_ = -1;
    rx_head_ = rx_tail_ = clean_from_ = 0;
    tx_ready_ = true;
    out_len_ = 0;
    queued_ = 0;
    answer_due_ = false;
    next_reopen_ = now_ns() + REOPEN_NS;
    refusal_said_ = false;
    if (reporter_) {
        reporter_("lost " + path_ + ": " + (error ? strerror(error) : "hung up") +
                  (kind_ != PSEUDO_TERMINAL ? "; waiting for it to come back"
                                            : "; a pseudo-terminal does not come back"));
    }
}

void SerialLine::try_reopen() {
    if (kind_ == PSEUDO_TERMINAL) return;
    uint64_t now = now_ns();
    if (now < next_reopen_) return;
    next_reopen_ = now + REOPEN_NS;
    // What the name leads to is looked at before it is opened: a link to a lost adapter may
    // lead to a stranger's pseudo-terminal by now, and even opening that would disturb it.
    struct stat found;
    if (stat(path_.c_str(), &found) != 0) return;  // not back yet
    if (const char *other = not_the_lost_kind(found.st_mode, found.st_rdev)) {
        if (!refusal_said_ && reporter_)
            reporter_(path_ + " now leads to " + other + "; still waiting for the device");
        refusal_said_ = true;
        return;
    }
    std::string error;
    if (open_device(error) && reporter_) reporter_(path_ + " is back");
}
