// An emulated PC booting the monitor's floppy image under QEMU, COM1 on the pacing relay,
// killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "host_port.h"
#include "pty_relay.h"

class QemuPc {
  public:
    // Nothing runs until boot(). memory is QEMU's -m (8 MB unless given).
    explicit QemuPc(std::string image, std::string memory = "8");
    ~QemuPc();
    QemuPc(const QemuPc &) = delete;
    QemuPc &operator=(const QemuPc &) = delete;

    // Starts the relay and QEMU. False when QEMU cannot start at all; why() says why.
    bool start();
    // True once the monitor has acknowledged SYNC on the host side within the time-out
    // (the host port is then at 9600 and quiet).
    bool wait_for_monitor(HostPort &host, std::chrono::seconds timeout);
    // Kills QEMU (also done by the destructor).
    void kill();

    const std::string &why() const { return why_; }
    PtyRelay &relay() { return *relay_; }

  private:
    std::string image_;
    std::string memory_;
    std::string why_;
    std::unique_ptr<PtyRelay> relay_;
    pid_t pid_ = -1;
};
