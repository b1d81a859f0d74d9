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
#include "wire/packing.h"
#include "wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t OWED_LIMIT = 1 << 18;  // answer bytes owed before host bytes wait

// Answer bytes the relay counts for a frame, to bound what rmon-target owes (OWED_LIMIT): for
// a request that reads (a reply or a block from the target) the ACK, the reply, the block and
// its checksum (a packed block's header here, the rest once the header has come); for every
// other request 2. That is one more than the lone ACK of SYNC, the OUTs and BAUD, and one less
// than WMEM's and WREG's ACK and block checksum: the bound is loose enough for that, and held
// where it was so that the sessions' figures stay comparable.
uint32_t answer_bytes(const std::vector<uint8_t> &payload) {
    const Request *r = find_request(payload[0]);
    if (!r || (r->data != Request::FROM_TARGET && r->reply == 0)) return 2;
    uint32_t block = 0;
    if (r->data == Request::FROM_TARGET) {
        if (r->packed)
            block = PACK_HEADER_BYTES;
        else if (!r->count_at)
            block = r->block_bytes;
        else if (payload.size() >= size_t(r->count_at) + 2)
            block = word_at(payload.data(), r->count_at);
        block += 2;
    }
    return 1 + r->reply + block;
}

}  // namespace

void ChecksumCutter::host_byte(uint8_t b) {
    // The data of a WMEM, WREG or WPACK, taken as sent once its frame has gone by (a refused
    // frame's data is not sent, and the count then runs over the host's next bytes). A packed
    // block's header says how many bytes follow it.
    if (skip_ > 0) {
        skip_--;
        if (host_header_.take(b)) {
            skip_ = host_header_.rest;
            draw(host_header_.size());
        }
        return;
    }
    if (parser_.feed(b) == protocol::FrameParser::FRAME) frame_done();
}

bool ChecksumCutter::cut_next(uint8_t b) {
    if (owed > 0) owed--;
    if (before_sum_ > 0) {
        before_sum_--;
        if (!acked_ && b != ACK) target_header_.have = PACK_HEADER_BYTES;  // refused: no block
        if (acked_ && target_header_.take(b)) {
            before_sum_ += target_header_.rest;
            owed += target_header_.rest;
            draw(target_header_.size());
        }
        acked_ = true;
        return false;
    }
    if (sum_left_ > 0) {
        sum_left_--;
        if (cutting_) cut++;
        return cutting_;
    }
    return false;
}

bool ChecksumCutter::Header::take(uint8_t b) {
    if (have >= PACK_HEADER_BYTES) return false;
    bytes[have++] = b;
    if (have < PACK_HEADER_BYTES) return false;
    rest = protocol::packed_bytes_left(bytes, PACK_HEADER_BYTES);
    return true;
}

void ChecksumCutter::frame_done() {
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
    acked_ = false;
    host_header_.have = target_header_.have = PACK_HEADER_BYTES;  // none awaited
    protocol::Exchange e = protocol::exchange_of(payload.data(), payload.size());
    if (e.data == Request::NO_DATA) return;
    if (e.data == Request::FROM_TARGET) {  // ACK, the block, its checksum
        before_sum_ = 1 + (e.packed ? PACK_HEADER_BYTES : e.count);
        if (e.packed) target_header_.have = 0;
    } else {  // ACK; the target's checksum of the block follows the host's data
        before_sum_ = 1;
        skip_ = e.packed ? PACK_HEADER_BYTES : e.count;
        if (e.packed) host_header_.have = 0;
    }
    sum_left_ = 2;
    if (!e.packed) draw(e.count);
}

// Whether the checksum after a block of this many bytes goes missing.
void ChecksumCutter::draw(uint32_t block) {
    double miss = 1.0;
    for (uint32_t i = 0; i < block + 2; i++) miss *= 1.0 - rate_;
    cutting_ = rng_.chance(1.0 - miss);
    if (cutting_) blocks_cut++;
}

namespace {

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
                if (cutter.cut_next(buf[i])) continue;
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
