// The counting relay: a follower of the host's frames and the poll loop between the ends.
#include "soak/relay.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "process/child.h"
#include "protocol/protocol.h"
#include "simulator/faults.h"
#include "wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t OWED_LIMIT = 1 << 18;  // answer bytes owed before host bytes wait

// Answer bytes the relay counts for a frame, to bound what rmon-target owes (OWED_LIMIT): for
// a request that reads (a reply or a block from the target) the ACK, the reply, the block and
// its checksum; for every other request 2. That is one more than the lone ACK of SYNC, the
// OUTs and BAUD, and one less than WMEM's and WREG's ACK and block checksum: the bound is
// loose enough for that, and held where it was so that the sessions' figures stay comparable.
uint32_t answer_bytes(const std::vector<uint8_t> &payload) {
    const Request *r = find_request(payload[0]);
    if (!r || (r->data != Request::FROM_TARGET && r->reply == 0)) return 2;
    uint32_t block = 0;
    if (r->data == Request::FROM_TARGET) {
        if (!r->count_at)
            block = r->block_bytes;
        else if (payload.size() >= size_t(r->count_at) + 2)
            block = word_at(payload.data(), r->count_at);
        block += 2;
    }
    return 1 + r->reply + block;
}

// Follows the host's frames: counts them and the requests sent again unchanged, and finds the
// checksum bytes of each data block toward the host, to take them off with the given
// probability per block byte.
class ChecksumCutter {
  public:
    ChecksumCutter(double rate, uint64_t seed) : rate_(rate), rng_(seed) {}

    // A byte from the host.
    void host_byte(uint8_t b) {
        // The data of a WMEM or WREG, taken as sent once its frame has gone by (a refused
        // frame's data is not sent, and the count then runs over the host's next bytes).
        if (skip_ > 0) {
            skip_--;
            return;
        }
        if (parser_.feed(b) == protocol::FrameParser::FRAME) frame_done();
    }

    // True when the next byte toward the host is to be taken off.
    bool cut_next() {
        if (owed > 0) owed--;
        if (before_sum_ > 0) {
            before_sum_--;
            return false;
        }
        if (sum_left_ > 0) {
            sum_left_--;
            if (cutting_) cut++;
            return cutting_;
        }
        return false;
    }

    uint64_t blocks_cut = 0;  // data blocks whose checksum was taken off
    uint64_t cut = 0;         // bytes taken off
    uint64_t frames = 0;      // frames the host sent
    uint64_t repeats = 0;     // requests (other than SYNC) equal to the request before them
    uint64_t owed = 0;        // bytes the monitor will still send for the frames so far

  private:
    void frame_done() {
        const std::vector<uint8_t> &payload = parser_.payload();
        frames++;
        owed += answer_bytes(payload);
        if (payload[0] != SYNC) {
            if (parser_.raw() == last_request_) repeats++;
            last_request_ = parser_.raw();
        }
        before_sum_ = 0;
        sum_left_ = 0;
        cutting_ = false;
        protocol::Exchange e = protocol::exchange_of(payload.data(), payload.size());
        if (e.data == Request::NO_DATA) return;
        if (e.data == Request::FROM_TARGET) {  // ACK, the block, its checksum
            before_sum_ = 1 + e.count;
        } else {  // ACK; the target's checksum of the block follows the host's data
            before_sum_ = 1;
            skip_ = e.count;
        }
        sum_left_ = 2;
        double miss = 1.0;
        for (uint32_t i = 0; i < uint32_t(e.count) + 2; i++) miss *= 1.0 - rate_;
        cutting_ = rng_.chance(1.0 - miss);
        if (cutting_) blocks_cut++;
    }

    double rate_;
    simtarget::FaultRng rng_;
    protocol::FrameParser parser_;
    Bytes last_request_;
    uint32_t skip_ = 0;
    uint32_t before_sum_ = 0;
    uint32_t sum_left_ = 0;
    bool cutting_ = false;
};

// Bytes waiting to be written to a non-blocking descriptor.
struct Outbox {
    Bytes bytes;
    bool flush(int fd) {
        while (!bytes.empty()) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.erase(bytes.begin(), bytes.begin() + n);
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        return true;
    }
};

}  // namespace

RelayCounts run_relay(const RelayEnds &ends, pid_t rmon, double watchdog, double miss_sum,
                      uint64_t seed, std::string &target_text) {
    RelayCounts c;
    ChecksumCutter cutter(miss_sum, seed);
    Outbox to_target, to_host;
    long long deadline = now_ms() + (long long)(watchdog * 1000);
    bool rmon_running = true;
    long long drain_until = 0;
    uint8_t buf[4096];
    while (rmon_running || now_ms() < drain_until) {
        pollfd p[3] = {{ends.host, (short)(POLLIN | (to_host.bytes.empty() ? 0 : POLLOUT)), 0},
                       {ends.target, (short)(POLLIN | (to_target.bytes.empty() ? 0 : POLLOUT)), 0},
                       {ends.target_out, POLLIN, 0}};
        if (cutter.owed >= OWED_LIMIT) p[0].events &= ~POLLIN;
        poll(p, 3, 50);
        // The monitor answers every frame in full before it reads the next one, as one on a
        // real line must; rmon-target would queue answers without limit, so host bytes wait
        // here while it still owes more than a bound.
        if ((p[0].revents & POLLIN) && cutter.owed < OWED_LIMIT) {
            ssize_t n = read(ends.host, buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++) {
                cutter.host_byte(buf[i]);
                to_target.bytes.push_back(buf[i]);
            }
            if (n > 0) c.to_target += (uint64_t)n;
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(ends.target, buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++) {
                if (cutter.cut_next()) continue;
                to_host.bytes.push_back(buf[i]);
                c.to_host++;
            }
        }
        if (p[2].revents & POLLIN) {
            ssize_t n = read(ends.target_out, buf, sizeof buf);
            if (n > 0) target_text.append((const char *)buf, (size_t)n);
        }
        to_target.flush(ends.target);
        to_host.flush(ends.host);
        if (rmon_running) {
            if (wait_child(rmon, 0)) {
                rmon_running = false;
                drain_until = now_ms() + 200;
            } else if (now_ms() > deadline) {
                c.hung = true;
                kill(rmon, SIGKILL);
            }
        }
    }
    c.cut = cutter.cut;
    c.blocks_cut = cutter.blocks_cut;
    c.frames = cutter.frames;
    c.repeats = cutter.repeats;
    return c;
}
