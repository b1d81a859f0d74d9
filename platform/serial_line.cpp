// termios device behind the 8250 model. Status reads are counted, not timed: once the host
// has found the line empty WAIT_AFTER_READS times in a row it is waiting, and the line blocks
// in ppoll() for up to SLICE_TICKS ticks; a byte that arrives ends the block at once. The
// reads that follow stand for the time the block took and return without a system call, so
// a wait costs no more than the host's own loop.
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

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t STALL_NS = 1000 * MS;  // a device that takes nothing this long drops bytes
constexpr uint64_t REOPEN_NS = 500 * MS;  // between attempts to reopen a lost device
constexpr uint64_t WINDOW_NS = 4 * MS;    // output the kernel may hold before "busy"
constexpr uint64_t RX_WAIT_CHARS = 4;     // a 65,536-read receive wait spans this many chars
// While bytes stream in, a wait lets this many characters gather before it looks, as a
// receive FIFO would; only where that takes at most RX_BATCH_MAX_NS (57600 baud and up).
constexpr uint64_t RX_BATCH_CHARS = 16;
constexpr uint64_t RX_BATCH_MAX_NS = 2 * MS;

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
    if (fd_ >= 0) close(fd_);
}

bool SerialLine::open(const std::string &path, std::string &error) {
    path_ = path;
    lost_ = false;
    update_timing();
    if (!open_device(error)) return false;
    // A pseudo-terminal that hangs up never comes back, and its number is soon another
    // program's: looking for it again by name, directly or through a link, would find a
    // stranger. What counts is the device opened, whatever the name led through.
    struct stat opened;
    kind_ = fstat(fd_, &opened) == 0 && S_ISCHR(opened.st_mode) ? device_kind(opened.st_rdev)
                                                                : PSEUDO_TERMINAL;
    return true;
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
    if (lost_ && (fstat(fd, &opened) != 0 || not_the_lost_kind(opened.st_mode, opened.st_rdev))) {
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
    rx_head_ = rx_tail_ = 0;
    mark_state_ = 0;
    icount_ok_ = true;
    serial_icounter_struct ic;
    if (ioctl(fd_, TIOCGICOUNT, &ic) == 0)
        overruns_ = ic.overrun + ic.buf_overrun;
    else
        icount_ok_ = false;
    tx_ready_ = true;
    has_pending_ = false;
    queued_ = 0;
    stalled_ = false;
    return true;
}

// Raw 8N1, receiver on, modem lines ignored, no flow control; framing errors and breaks
// arrive marked (0xFF 0x00 ...) so that they reach the line-status bits.
bool SerialLine::configure() {
    termios t;
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_iflag &=
        ~(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_iflag |= INPCK | PARMRK;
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
// characters) and the output the kernel may hold.
void SerialLine::update_timing() {
    char_ns_ = char_time_ns(divisor_, lcr_);
    tick_ns_ = std::max<uint64_t>(1000, (RX_WAIT_CHARS * char_ns_ + DATA_POLLS - 1) / DATA_POLLS);
    window_ = (int)std::max<uint64_t>(1, WINDOW_NS / char_ns_);
    batch_ns_ = RX_BATCH_CHARS * char_ns_ <= RX_BATCH_MAX_NS ? RX_BATCH_CHARS * char_ns_ : 0;
}

void SerialLine::set_format(uint16_t divisor, uint8_t lcr) {
    lcr &= ~LCR_DLAB;  // the latch-access bit selects registers; it is not part of the format
    if (divisor == 0) divisor = divisor_;
    if (divisor == divisor_ && lcr == lcr_) return;
    divisor_ = divisor;
    lcr_ = lcr;
    update_timing();
    apply_format();
}

void SerialLine::set_modem(uint8_t mcr) {
    mcr_ = mcr;
    apply_modem();
}

void SerialLine::push(uint8_t byte, uint8_t errors) {
    rx_[rx_tail_++] = {byte, errors};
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

// Takes what the device has without waiting.
void SerialLine::fetch() {
    if (fd_ < 0) return;
    if (rx_head_ == rx_tail_) rx_head_ = rx_tail_ = 0;
    if (rx_tail_ == RX_SIZE && rx_head_ > 0) {
        std::memmove(rx_, rx_ + rx_head_, (size_t)(rx_tail_ - rx_head_) * sizeof(Rx));
        rx_tail_ -= rx_head_;
        rx_head_ = 0;
    }
    int space = RX_SIZE - rx_tail_;
    if (space == 0) return;
    uint8_t raw[RX_SIZE];
    ssize_t n = read(fd_, raw, (size_t)space);
    if (n == 0) {
        lose(0);  // a terminal that reads as ended has been hung up
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) lose(errno);
        return;
    }
    // An answer means the far end has taken what was sent before it, however fast.
    last_rx_ns_ = now_ns();
    tx_clear_ns_ = std::min(tx_clear_ns_, last_rx_ns_);
    uint8_t overrun = 0;
    serial_icounter_struct ic;
    if (icount_ok_ && ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
        uint32_t total = ic.overrun + ic.buf_overrun;
        if (total != overruns_) overrun = LSR_OVERRUN;
        overruns_ = total;
    }
    decode(raw, (int)n, overrun);
}

bool SerialLine::receive(uint8_t &byte, uint8_t &errors) {
    if (credit_ > 0 || rx_head_ == rx_tail_) return false;
    byte = rx_[rx_head_].byte;
    errors = rx_[rx_head_].errors;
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
    // before reading a stale answer would otherwise find it busy for ever.
    if (!tx_ready_) {
        refresh_tx();
        if (tx_ready_) return;
        uint64_t ns =
            has_pending_ ? SLICE_TICKS * tick_ns_ : (uint64_t)(queued_ - window_ + 1) * char_ns_;
        wait(std::clamp<uint64_t>(ns, 20000, SLICE_TICKS * tick_ns_));
        return;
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
        if (idle_++ == 0) fetch();  // the first empty read of a wait looks once
        return;
    }
    // Bytes still on their way out cannot have been answered yet: a wait counts only from
    // the moment the last of them has left at the programmed rate (a pseudo-terminal takes
    // them at once, however slowly its far side reads them).
    uint64_t start = now_ns();
    bool streaming = batch_ns_ && start - last_rx_ns_ < 2 * char_ns_;
    if (streaming) {
        timespec ts{0, (long)batch_ns_};
        ppoll(nullptr, 0, &ts, nullptr);  // bytes are streaming in: let a batch gather
        fetch();
    } else {
        wait(SLICE_TICKS * tick_ns_);
    }
    // The reads that follow stand for the time the block took. A byte that ended a wait
    // shows only after them, so that status reads keep counting time on a line that
    // trickles bytes (a wait limit, a drain, a look at the keyboard). A gathered batch shows
    // at once: it arrived while the host was busy with the bytes before it.
    uint64_t end = now_ns(), from = std::max(start, tx_clear_ns_);
    if (!streaming || rx_head_ == rx_tail_) credit_ = end > from ? (end - from) / tick_ns_ : 0;
}

// Blocks until ns have passed, a byte arrives, or a refused byte can go out.
void SerialLine::wait(uint64_t ns) {
    timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    if (fd_ < 0) {
        ppoll(nullptr, 0, &ts, nullptr);
        if (lost_) try_reopen();
        return;
    }
    pollfd p{fd_, (short)(POLLIN | (has_pending_ ? POLLOUT : 0)), 0};
    if (ppoll(&p, 1, &ts, nullptr) > 0) {
        if (p.revents & (POLLIN | POLLHUP))
            fetch();
        else if (p.revents & (POLLERR | POLLNVAL))
            lose(EIO);
        if (fd_ >= 0 && (p.revents & POLLOUT)) write_pending();
    }
    if (!tx_ready_) refresh_tx();
}

void SerialLine::write_pending() {
    if (!has_pending_ || fd_ < 0) return;
    ssize_t n = write(fd_, &pending_, 1);
    if (n == 1) {
        has_pending_ = false;
        queued_++;
    } else if (errno != EAGAIN && errno != EINTR) {
        lose(errno);
    }
}

// Decides whether the transmitter reads as empty: nothing refused, and less than the send
// window queued in the kernel. A device that takes nothing for STALL_NS stalls the line: from
// then on the bytes it refuses fall away, until it takes bytes again.
void SerialLine::refresh_tx() {
    write_pending();
    if (fd_ < 0) {
        tx_ready_ = true;
        return;
    }
    if (!has_pending_ && queued_ >= window_) {
        int queued = 0;
        queued_ = ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : 0;
    }
    if (!has_pending_ && queued_ < window_) {
        tx_ready_ = true;
        return;
    }
    if (now_ns() - blocked_since_ > STALL_NS) {
        has_pending_ = false;
        stalled_ = true;
        tx_ready_ = true;
    }
}

void SerialLine::send(uint8_t byte) {
    idle_ = 0;
    credit_ = 0;
    sent_since_tick_ = true;
    tx_clear_ns_ = std::max(tx_clear_ns_, now_ns()) + char_ns_;
    if (fd_ < 0 || has_pending_) return;  // a lost device: the byte falls away
    ssize_t n = write(fd_, &byte, 1);
    if (n == 1) {
        if (stalled_) {
            int queued = 0;
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < window_) {
                stalled_ = false;  // the device drains again
                queued_ = queued;
            }
        } else if (++queued_ >= window_) {
            tx_ready_ = false;
            blocked_since_ = now_ns();
        }
        return;
    }
    if (errno == EAGAIN || errno == EINTR) {
        if (stalled_) return;
        pending_ = byte;
        has_pending_ = true;
        tx_ready_ = false;
        blocked_since_ = now_ns();
        return;
    }
    lose(errno);
}

void SerialLine::lose(int error) {
    if (lost_) return;
    lost_ = true;
    close(fd_);
    fd_ = -1;
    rx_head_ = rx_tail_ = 0;
    tx_ready_ = true;
    has_pending_ = false;
    queued_ = 0;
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
