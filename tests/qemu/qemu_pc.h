// An emulated PC booting the monitor's floppy image under QEMU, COM1 on the pacing relay or
// on a pty of QEMU's own, its monitor on a Unix socket; killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host_port.h"
#include "pty_relay.h"

class QemuPc {
  public:
    struct Options {
        // COM1 through the pacing relay, with a real line's timing; false: straight on a pty
        // of QEMU's own, as fast as QEMU moves bytes.
        bool paced = true;
        // A file QEMU puts at linear 0x100000 (the card area) before the PC boots.
        std::string card_image;
        // A file that gets one line per write to a UART register (QEMU's serial_write trace
        // event), in the order the guest made them.
        std::string uart_trace;
        // QEMU's -m: the PC's memory.
        std::string memory = "8";
    };

    // Nothing runs until start().
    explicit QemuPc(std::string image);
    QemuPc(std::string image, Options options);
    ~QemuPc();
    QemuPc(const QemuPc &) = delete;
    QemuPc &operator=(const QemuPc &) = delete;

    // Starts the relay (when paced) and QEMU. False when QEMU cannot start at all; why()
    // says why.
    bool start();
    // True once the monitor has acknowledged SYNC on the host side within the time-out
    // (the host port is then at 9600 and quiet).
    bool wait_for_monitor(HostPort &host, std::chrono::seconds timeout);
    // Writes size bytes of the guest's memory from linear address to file, through QEMU's
    // monitor (pmemsave); false when the monitor did not confirm it within a few seconds.
    bool save_memory(uint32_t address, uint32_t size, const std::string &file);
    // Kills QEMU (also done by the destructor).
    void kill();

    const std::string &why() const { return why_; }
    // The serial device the host opens: the relay's host side, or QEMU's own pty.
    const std::string &host_path() const { return host_path_; }
    // The relay; only when paced.
    PtyRelay &relay() { return *relay_; }

  private:
    std::string image_;
    Options options_;
    std::string why_;
    std::unique_ptr<PtyRelay> relay_;
    std::string host_path_;
    std::string monitor_path_;
    pid_t pid_ = -1;
};
