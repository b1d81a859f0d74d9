// Test fixtures for the host side: a scripted peer on the line that records what the host
// sends and answers each request from a script, a scripted keyboard, and a fixture that wires
// both to the UART model and captures the console.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "line/line.h"
#include "platform/keyboard.h"

// "55 AA 03" -> bytes.
std::vector<uint8_t> hex_bytes(const std::string &text);

// Bytes -> "55 AA 03".
std::string hex_text(const std::vector<uint8_t> &bytes);

// A peer that answers from a script. The host's bytes are split into events: a complete frame
// (55 AA length ...), and for WMEM, WREG and WPACK also the data block that follows an
// acknowledged frame (a WPACK's packed block as long as its header says). At each event the next
// answer of the script is released. An answer is a text of tokens: "33" a byte, "41/04" a byte with
// line-status error bits, "~100" a pause of 100 ticks before the next byte. An empty answer, or a
// script run out, is silence.
class ScriptedPeer : public Line {
  public:
    struct Sent {
        uint8_t byte;
        uint64_t tick;
    };

    // Queues answers, one per event, after those already queued.
    void answer(std::initializer_list<std::string> answers);

    // Bytes that are waiting before anything is sent.
    void preload(const char *answer);

    // Everything the host sent, with the tick of each byte.
    std::vector<Sent> sent;
    std::string sent_text() const;

    // The host's bytes cut into frames and data blocks, one string each.
    std::vector<std::string> events;

    bool transmitter_stuck = false;  // can_send() stays false
    uint64_t now = 0;                // ticks so far
    uint16_t host_divisor = 0;       // last divisor the host programmed
    std::vector<uint16_t> divisors;  // every divisor the host's latch held after an LSR change
    std::vector<uint8_t> modem;      // every modem-control write

    // Ticks at which the host sent byte number index.
    uint64_t tick_of(size_t index) const { return sent.at(index).tick; }

    void tick(bool rx_full) override;
    bool receive(uint8_t &byte, uint8_t &errors) override;
    bool can_send() override { return !transmitter_stuck; }
    void send(uint8_t byte) override;
    void set_format(uint16_t divisor, uint8_t lcr) override;
    void set_modem(uint8_t mcr) override { modem.push_back(mcr); }

  private:
    struct Out {
        uint8_t byte;
        uint8_t errors;
        uint64_t due;
    };
    void release();
    void queue(const char *answer);
    void end_event();

    std::deque<std::string> script_;
    std::deque<Out> out_;
    std::vector<uint8_t> pending_;  // bytes of the event under way
    size_t expect_ = 0;             // bytes the event under way needs in all (0: not known yet)
    size_t data_follows_ = 0;       // bytes of data that follow the acknowledged frame
    bool packed_ = false;           // they are a packed block: its header says how many
};

// A scripted peer that also grants quiet spells and runs of bytes the way a fast line does,
// counts the reads that reach it, and records what the model reports it answered by itself.
struct SpellLine : ScriptedPeer {
    std::deque<uint64_t> spells;                       // what take_quiet_ticks grants, one per call
    uint64_t after = 0;                                // what it grants once spells is empty
    std::vector<uint8_t> run;                          // offered as a run while not empty
    uint64_t ticks = 0;                                // reads that reached the line
    std::vector<std::pair<uint64_t, size_t>> reports;  // (reads, bytes taken) of each passed()
    void tick(bool rx_full) override {
        ticks++;
        ScriptedPeer::tick(rx_full);
    }
    uint64_t take_quiet_ticks() override {
        if (spells.empty()) return after;
        uint64_t spell = spells.front();
        spells.pop_front();
        return spell;
    }
    size_t take_run(const uint8_t *&bytes) override {
        bytes = run.data();
        return run.size();
    }
    void passed(uint64_t reads, size_t taken) override {
        reports.push_back({reads, taken});
        run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(taken));
    }
};

// Runs the console loop on the given input with its output captured; returns the output and
// stores the loop's exit status in status when given.
std::string console_session(const std::string &input, int *status = nullptr);

// A key that is waiting from a given tick on (never consumed). Unless a test scripts one, a
// key comes anyway at give_up, far beyond any scripted exchange, and fails the test: a host
// that waits on a script run out ends its command instead of hanging.
class ScriptedKeyboard : public Keyboard {
  public:
    static constexpr uint64_t NEVER = ~0ULL;
    static constexpr uint64_t GIVE_UP = 100'000'000;  // the longest test needs about 2 million
    uint64_t from = NEVER;
    uint64_t give_up = GIVE_UP;
    const uint64_t *clock = nullptr;
    bool waiting() override;
    bool take() override;  // no key from now on

  private:
    bool gave_up_ = false;
};

// Wires a ScriptedPeer and a ScriptedKeyboard to the UART model, resets the link settings,
// records the interrupt mask, and captures the console.
class HostFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the console on the given input; returns what it printed.
    std::string run_console(const std::string &input);
    int exit_status = -1;  // the exit status of the last run_console

    // The host's bytes with interrupt-mask changes shown as "M" and "U".
    std::string timeline() const;

    // Key waiting from the start, or from a given tick.
    void key_from(uint64_t tick) { keyboard.from = tick; }

    ScriptedPeer peer;
    ScriptedKeyboard keyboard;
    std::vector<std::pair<size_t, bool>> masks;  // (bytes sent so far, masked)
};

// An acknowledged data phase from the monitor: "33", the bytes, and their checksum.
std::string ack_with_data(const std::vector<uint8_t> &data);

// The checksum the monitor sends after a block: "lo hi".
std::string checksum_text(const std::vector<uint8_t> &data);

// The frame the host sends for a payload, as text.
std::string frame_text(const std::string &payload);
