// Starts and stops QEMU for the end-to-end tests, and asks its monitor for memory images.
#include "qemu_pc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "process/child.h"
#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until text ends with "(qemu) " (the monitor's prompt), until deadline.
bool read_to_prompt(int fd, Clock::time_point deadline) {
    static const std::string prompt = "(qemu) ";
    std::string got;
    // The prompt may arrive split over several reads, so the tail of everything received so far is
    // compared. The size test comes first because the subtraction would wrap around on a shorter
    // text.
    while (got.size() < prompt.size() ||
           got.compare(got.size() - prompt.size(), prompt.size(), prompt) != 0) {
        // The time left is worked out anew on each pass, so the deadline bounds the whole wait and
        // not each read. A remainder under one millisecond truncates to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

QemuPc::QemuPc(std::string image) : QemuPc(std::move(image), Options{}) {}

QemuPc::QemuPc(std::string image, Options options)
    : image_(std::move(image)), options_(std::move(options)) {}

QemuPc::~QemuPc() {
    kill();
}

// Returns false with the reason in why_ when QEMU cannot be brought up. On success host_path_
// names the pty to open: the relay's when paced, otherwise the one found in QEMU's log.
bool QemuPc::start() {
    if (!std::ifstream(image_).good()) {
        why_ = "no image " + image_;
        return false;
    }
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // starts within one process.
    static int started = 0;
    std::string stem =
        "/tmp/rmon-qemu-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    monitor_path_ = stem + ".monitor";
    std::string log = stem + ".log";
    std::string serial;
    if (options_.paced) {
        // The relay has to exist before the arguments are built, since the path of its guest side
        // goes into the chardev option.
        relay_ = std::make_unique<PtyRelay>();
        if (!relay_->ok()) {
            why_ = "pty relay: " + relay_->error();
            return false;
        }
        relay_->start();
        host_path_ = relay_->host_path();
        serial = "serial,id=c0,path=" + relay_->guest_path();
    } else {
        serial = "pty,id=c0";  // QEMU names the pty it made on its standard output
    }
    std::vector<std::string> args = {"qemu-system-i386",
                                     "-display",
                                     "none",
                                     "-monitor",
                                     "unix:" + monitor_path_ + ",server,nowait",
                                     "-nodefaults",
                                     "-no-reboot",
                                     "-m",
                                     options_.memory,
                                     "-drive",
                                     "file=" + image_ + ",format=raw,if=floppy,readonly=on",
                                     "-boot",
                                     "a",
                                     "-chardev",
                                     serial,
                                     "-serial",
                                     "chardev:c0"};
    if (!options_.card_image.empty()) {
        args.push_back("-device");
        args.push_back("loader,file=" + options_.card_image + ",addr=0x100000");
    }
    if (!options_.uart_trace.empty()) {
        args.push_back("-trace");
        args.push_back("serial_write,file=" + options_.uart_trace);
    }
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildIo io;
    io.stdout_fd = log_fd;
    io.stderr_fd = log_fd;
    std::string error;
    pid_ = start_child(args, io, error);
    if (log_fd >= 0) close(log_fd);
    if (pid_ < 0) {
        why_ = error + " (is qemu-system-x86 installed?)";
        return false;
    }
    // QEMU that cannot start (no firmware, bad option) exits within moments; one that starts
    // names its pty, when it makes one, before the PC runs.
    static const std::string named = "char device redirected to ";
    // At most 100 passes of 30 ms, about 3 seconds. The break needs i >= 10, so even a path known
    // from the outset gets some 300 ms in which an early exit is noticed.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so its id may be reused; clearing it keeps
            // kill() from signalling another process.
            pid_ = -1;
            why_ = "qemu-system-i386 exited at start: " + read_text(log);
            return false;
        }
        if (host_path_.empty()) {
            std::string text = read_text(log);
            size_t at = text.find(named);
            // The space after the name must be there too, as the log may be read while a line is
            // half written. From "char device redirected to /dev/pts/7 (label c0)" this takes
            // "/dev/pts/7".
            size_t end = at == std::string::npos ? at : text.find(' ', at + named.size());
            if (end != std::string::npos)
                host_path_ = text.substr(at + named.size(), end - at - named.size());
        }
        if (i >= 10 && !host_path_.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (host_path_.empty()) {
        why_ = "qemu-system-i386 named no pty: " + read_text(log);
        kill();
        return false;
    }
    unlink(log.c_str());
    return true;
}

bool QemuPc::wait_for_monitor(HostPort &host, std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    const Bytes sync = frame({0x01});
    // The timeout is checked only between tries, so the last try may run past it.
    while (Clock::now() < end) {
        host.set_rate(9600);
        if (!host.send(sync)) return false;
        Bytes answer = host.receive(1, std::chrono::milliseconds(300));
        if (answer == Bytes{0x33}) {
            host.drain(std::chrono::milliseconds(300));  // answers to earlier tries
            return true;
        }
        // Discards the rest of a wrong or late answer, so that the next try does not read it as
        // its own.
        host.drain(std::chrono::milliseconds(50));
    }
    return false;
}

bool QemuPc::save_memory(uint32_t address, uint32_t size, const std::string &file) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared struct in
    // place, so the path stays terminated.
    std::strncpy(where.sun_path, monitor_path_.c_str(), sizeof where.sun_path - 1);
    // One deadline covers both waits for a prompt, the greeting's and the command's.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The greeting's prompt must be consumed before the command is sent; otherwise the second wait
    // would match it and return before the file is written.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
              read_to_prompt(fd, deadline);
    if (ok) {
        // The monitor answers with its next prompt once the file is written. A quoted name,
        // since a bare "/" would read as a division.
        std::string command = "pmemsave " + std::to_string(address) + " " + std::to_string(size) +
                              " \"" + file + "\"\n";
        ok = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
             read_to_prompt(fd, deadline);
    }
    close(fd);
    return ok;
}

void QemuPc::kill() {
    // Calling this again does nothing to the process, because pid_ is -1 by then. The test
    // matters: kill() with -1 would signal every process the caller is allowed to.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (relay_) relay_->stop();
    // SIGKILL gives QEMU no chance to remove its monitor socket, so it is removed here.
    if (!monitor_path_.empty()) unlink(monitor_path_.c_str());
}
