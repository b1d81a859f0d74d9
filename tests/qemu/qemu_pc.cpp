// Starts and stops QEMU for the end-to-end tests.
#include "qemu_pc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "child.h"

QemuPc::QemuPc(std::string image, std::string memory)
    : image_(std::move(image)), memory_(std::move(memory)) {}

QemuPc::~QemuPc() {
    kill();
}

bool QemuPc::start() {
    if (!std::ifstream(image_).good()) {
        why_ = "no image " + image_;
        return false;
    }
    relay_ = std::make_unique<PtyRelay>();
    if (!relay_->ok()) {
        why_ = "pty relay: " + relay_->error();
        return false;
    }
    relay_->start();
    std::string log = "/tmp/rmon-qemu-" + std::to_string(getpid()) + ".log";
    std::vector<std::string> args = {"qemu-system-i386",
                                     "-display",
                                     "none",
                                     "-monitor",
                                     "none",
                                     "-nodefaults",
                                     "-no-reboot",
                                     "-m",
                                     memory_,
                                     "-drive",
                                     "file=" + image_ + ",format=raw,if=floppy,readonly=on",
                                     "-boot",
                                     "a",
                                     "-chardev",
                                     "serial,id=c0,path=" + relay_->guest_path(),
                                     "-serial",
                                     "chardev:c0"};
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
    // QEMU that cannot start (no firmware, bad option) exits within moments.
    for (int i = 0; i < 10; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            why_ = "qemu-system-i386 exited at start: " + text.str();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    unlink(log.c_str());
    return true;
}

bool QemuPc::wait_for_monitor(HostPort &host, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    const Bytes sync = frame({0x01});
    while (std::chrono::steady_clock::now() < end) {
        host.set_rate(9600);
        if (!host.send(sync)) return false;
        Bytes answer = host.receive(1, std::chrono::milliseconds(300));
        if (answer == Bytes{0x33}) {
            host.drain(std::chrono::milliseconds(300));  // answers to earlier tries
            return true;
        }
        host.drain(std::chrono::milliseconds(50));
    }
    return false;
}

void QemuPc::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (relay_) relay_->stop();
}
