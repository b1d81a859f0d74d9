/*
 * Cuts the bytes the host sends into events and, at the end of an event, queues the next scripted
 * answer with the tick from which its bytes may be received. Time is a counter that tick() moves
 * on, so a pause in a script passes as the host reads its line status, not by the wall clock; the
 * scripted keyboard reads the same counter. The fixture attaches peer, keyboard and mask observer
 * to the platform before a test and takes them off after it. The text helpers turn bytes into hex
 * and back, so scripts, events and expected results share one form.
 */
#include "tests/support/harness.h"

#include <cstdlib>
#include <sstream>

#include "console/console.h"
#include "link/link.h"
#include "platform/ports.h"
#include "protocol/protocol.h"
#include "tests/support/frames.h"
#include "wire/packing.h"

// strtoul stops at the first character that is no hex digit, so the script token "41/04" gives 41
// and a pause such as "~100" gives 00.
std::vector<uint8_t> hex_bytes(const std::string &text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) bytes.push_back((uint8_t)strtoul(token.c_str(), nullptr, 16));
    return bytes;
}

std::string hex_text(const std::vector<uint8_t> &bytes) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, text.empty() ? "%02X" : " %02X", b);
        text += buf;
    }
    return text;
}

void ScriptedPeer::answer(std::initializer_list<std::string> answers) {
    for (const std::string &a : answers) script_.push_back(a);
}

// Goes straight to the output queue: no answer of the script is used up.
void ScriptedPeer::preload(const char *answer) {
    queue(answer);
}

std::string ScriptedPeer::sent_text() const {
    std::vector<uint8_t> bytes;
    for (const Sent &s : sent) bytes.push_back(s.byte);
    return hex_text(bytes);
}

void ScriptedPeer::queue(const char *answer) {
    std::istringstream in(answer);
    std::string token;
    // Pauses add up from the tick of release: "33 ~100 41" released at tick 50 makes 33 due at 50
    // and 41 at 150.
    uint64_t due = now;
    while (in >> token) {
        if (token[0] == '~') {
            due += strtoull(token.c_str() + 1, nullptr, 10);
            continue;
        }
        char *end = nullptr;
        uint8_t byte = (uint8_t)strtoul(token.c_str(), &end, 16);
        uint8_t errors = *end == '/' ? (uint8_t)strtoul(end + 1, nullptr, 16) : 0;
        out_.push_back({byte, errors, due});
    }
}

// Releases the next answer of the script; returns through data_follows_ whether a data block
// from the host follows (an acknowledged WMEM or WREG).
void ScriptedPeer::release() {
    if (script_.empty()) return;
    std::string answer = script_.front();
    script_.pop_front();
    queue(answer.c_str());
}

void ScriptedPeer::end_event() {
    events.push_back(hex_text(pending_));
    bool frame = pending_.size() >= 4 && pending_[0] == LEAD_IN_1 && pending_[1] == LEAD_IN_2;
    const Request *request = frame ? find_request(pending_[3]) : nullptr;
    bool to_target = request && request->data == Request::TO_TARGET;
    size_t count = 0;
    if (to_target && !request->count_at) count = request->block_bytes;
    // count_at is an offset from the request byte at index 3; the size check keeps the two-byte
    // read inside a short frame.
    if (to_target && request->count_at && pending_.size() >= 3 + request->count_at + 2u)
        count = word_at(pending_.data(), 3 + request->count_at);
    packed_ = to_target && request->packed;
    if (packed_) count = PACK_HEADER_BYTES;  // and then what the header says
    bool acked_data = false;
    // Looks at the coming answer while it is still in the script, since release() below removes
    // it. Only an answer that begins with ACK opens a data phase.
    if (to_target && !script_.empty()) {
        std::vector<uint8_t> reply = hex_bytes(script_.front());
        acked_data = !reply.empty() && reply[0] == ACK;
    }
    pending_.clear();
    expect_ = 0;
    release();
    if (acked_data) {
        data_follows_ = count;
        // With no data to come, no later byte could end the data event, so it is recorded as empty
        // and its answer released here.
        if (count == 0) {
            events.push_back("");
            release();
        }
    }
}

void ScriptedPeer::send(uint8_t byte) {
    sent.push_back({byte, now});
    pending_.push_back(byte);
    if (data_follows_ > 0) {
        // data_follows_ holds just the header's size up to here; it grows once by what the header
        // announces, before the comparison below can end the block.
        if (packed_ && pending_.size() == PACK_HEADER_BYTES)
            data_follows_ += protocol::packed_bytes_left(pending_.data(), pending_.size());
        if (pending_.size() == data_follows_) {
            events.push_back(hex_text(pending_));
            pending_.clear();
            data_follows_ = 0;
            release();
        }
        return;
    }
    // A byte that cannot begin a frame is an event of its own and uses up one answer; a wrong
    // second byte likewise ends a two-byte event.
    if (pending_.size() == 1 && byte != LEAD_IN_1) return end_event();
    if (pending_.size() == 2 && byte != LEAD_IN_2) return end_event();
    // The length byte counts what follows it: 03 in 55 AA 03 01 FE FF makes six bytes in all.
    if (pending_.size() == 3) expect_ = 3 + (size_t)byte;
    if (expect_ && pending_.size() >= expect_) end_event();
}

void ScriptedPeer::tick(bool) {
    now++;
}

bool ScriptedPeer::receive(uint8_t &byte, uint8_t &errors) {
    // Bytes leave in queue order, so one that is not due yet also holds back those behind it.
    if (out_.empty() || out_.front().due > now) return false;
    byte = out_.front().byte;
    errors = out_.front().errors;
    out_.pop_front();
    return true;
}

void ScriptedPeer::set_format(uint16_t divisor, uint8_t lcr) {
    if (lcr & 0x80) return;  // only a closed divisor latch sets the rate
    host_divisor = divisor;
    divisors.push_back(divisor);
}

bool ScriptedKeyboard::take() {
    if (!clock || *clock < from) return false;
    from = NEVER;
    return true;
}

bool ScriptedKeyboard::waiting() {
    if (!clock) return false;
    if (*clock >= from) return true;
    if (*clock < give_up) return false;
    // The failure is reported once, though the key stays waiting on later calls.
    if (!gave_up_) {
        gave_up_ = true;
        ADD_FAILURE() << "the script ran out: nothing scripted after " << give_up
                      << " ticks, and the keyboard's give-up fired";
    }
    return true;
}

void HostFixture::SetUp() {
    platform_uart().reset();
    platform_uart().attach(&peer);
    keyboard.clock = &peer.now;
    platform_set_keyboard(&keyboard);
    platform_set_mask_observer([this](bool masked) {
        masks.push_back({peer.sent.size(), masked});
    });
    link_settings_reset();
    link_start();  // the link's own state as at program start
    // Drops what link_start() caused, so a test sees its own changes from index 0.
    peer.divisors.clear();
    peer.modem.clear();
}

// Peer and keyboard are members and the observer captures this, so the platform must let go of
// them before the fixture is destroyed.
void HostFixture::TearDown() {
    platform_uart().attach(nullptr);
    platform_set_keyboard(nullptr);
    platform_set_mask_observer(nullptr);
    console_in = stdin;
    console_out = stdout;
}

std::string console_session(const std::string &input, int *status) {
    // fmemopen may refuse a size of zero, so empty input reads from /dev/null.
    FILE *in =
        input.empty() ? fopen("/dev/null", "r") : fmemopen((void *)input.data(), input.size(), "r");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    console_in = in;
    console_out = out;
    int loop_status = console_loop();
    if (status) *status = loop_status;
    // Closing flushes the stream and settles text and size; the buffer is then ours to copy and
    // free.
    fclose(out);
    fclose(in);
    std::string result(text, size);
    free(text);
    console_in = stdin;
    console_out = stdout;
    return result;
}

std::string HostFixture::run_console(const std::string &input) {
    return console_session(input, &exit_status);
}

std::string HostFixture::timeline() const {
    std::string text;
    size_t next_mask = 0;
    // Runs one step past the last byte to show mask changes made after it: bytes 55 AA with a mask
    // at 1 and an unmask at 2 give "55 M AA U".
    for (size_t i = 0; i <= peer.sent.size(); i++) {
        while (next_mask < masks.size() && masks[next_mask].first == i) {
            text += text.empty() ? "" : " ";
            text += masks[next_mask++].second ? "M" : "U";
        }
        if (i == peer.sent.size()) break;
        char buf[4];
        snprintf(buf, sizeof buf, "%02X", peer.sent[i].byte);
        text += text.empty() ? "" : " ";
        text += buf;
    }
    return text;
}

std::string checksum_text(const std::vector<uint8_t> &data) {
    uint16_t sum = payload_checksum(data);
    return hex_text({(uint8_t)(sum & 0xFF), (uint8_t)(sum >> 8)});
}

std::string ack_with_data(const std::vector<uint8_t> &data) {
    std::string text = "33";
    if (!data.empty()) text += " " + hex_text(data);
    return text + " " + checksum_text(data);
}

std::string frame_text(const std::string &payload) {
    return hex_text(frame_bytes(hex_bytes(payload)));
}
