// A pseudo-terminal pair for the platform tests: the test holds the raw, non-blocking master;
// the code under test opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

class PtyPair {
  public:
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        path = ptsname(master);
        termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~PtyPair() { close_master(); }

    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }

    // Everything that arrives within ms (or until want bytes are there).
    std::vector<uint8_t> read_all(int ms, size_t want = SIZE_MAX) {
        std::vector<uint8_t> got;
        for (int waited = 0; waited < ms && got.size() < want;) {
            uint8_t buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                continue;
            }
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 10);
            waited += 10;
        }
        return got;
    }

    void write_bytes(const std::vector<uint8_t> &bytes) {
        (void)!write(master, bytes.data(), bytes.size());
    }

    termios slave_settings() const {
        termios t{};
        tcgetattr(master, &t);  // the master reports the slave's settings
        return t;
    }

    int master = -1;
    std::string path;
};
