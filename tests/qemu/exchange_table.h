// Tables of exchanges with a monitor: each row is a request as bytes on the wire, the answer
// expected back, and what the host does after it. The same rows run against the floppy monitor
// under QEMU and against rmon-target on a pty; a row that only one of them answers that way
// says so, and why.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "host_port.h"
#include "wire/wire.h"

namespace exchanges {

enum class Target { firmware, simulated };

// What follows a row's answer.
struct Then {
    enum Kind {
        quiet,      // nothing more comes within `value` ms (30 unless given)
        host_rate,  // the host switches its side of the line to `value` baud
        gives_up,   // the monitor abandons the frame or block it was in: probed up to
                    // `value` times with 55 AA 02 at growing pauses, it answers the 00 of a
                    // bad length once it serves frames again
    } kind = quiet;
    int value = 0;
};

Then quiet_for(int ms);
Then host_at(int baud);
Then gives_up(int probes);

struct Exchange {
    const char *name;
    Bytes request;  // the frame, and for WMEM and WREG the data block
    Bytes answer;   // everything the monitor sends back
    Then then = {};
    // Only the named target answers this way; the note says how and why the other differs.
    const Target *only = nullptr;
    const char *differs = nullptr;
};

extern const Target kFirmware;  // for Exchange::only
extern const Target kSimulated;

using Table = std::vector<Exchange>;

// Building requests and answers.
constexpr uint8_t FAULT = 0x45;  // CALL completion: the code raised a CPU exception
constexpr uint8_t MAIN = Main_memory;
constexpr uint8_t CARD = Card_memory;

using ::rmem;
using ::text;
using ::wmem;
using ::words;
Bytes call(uint16_t seg, uint16_t off);
Bytes baud(uint8_t format, uint16_t divisor, uint8_t last);
// ACK, the data, and the data's checksum.
Bytes with_sum(const Bytes &data);
// ACK and the checksum of data: the answer to a WMEM or WREG of it.
Bytes sum_of(const Bytes &data);
// ACK and the complement of data's checksum: a write the monitor could not complete.
Bytes refused_sum(const Bytes &data);
// Card memory at a linear card address, in the fields the host builds.
Bytes card_rmem(uint32_t address, uint16_t count);
Bytes card_wmem(uint32_t address, const Bytes &data);
// RPACK and WPACK (payload as RMEM's), and the packed block of plain as every end packs it.
Bytes pack_frame(uint8_t code, uint8_t space, uint16_t seg, uint16_t off, uint16_t count);
Bytes rpack(uint8_t space, uint16_t seg, uint16_t off, uint16_t count);
uint32_t crc_of(const Bytes &plain);
Bytes packed(const Bytes &plain);

// The tables. Addresses of the test programs (calls.asm, loaded at kProgramSeg:0000) are the
// offsets given there.
constexpr uint16_t kProgramSeg = 0x2080;
constexpr int RATE_ROWS = 12;  // the rows of B's rate table
Table framing();
// BAUD refused, then each rate of the rate table from row first up to (not including) row end,
// then back to 9600; the refusals only from the first row on.
Table rates(int first = 0, int end = RATE_ROWS);
Table main_memory();
Table card_memory();
Table registers_and_ports();
// QUERY, and DIGEST of main and card memory.
Table extensions();
// RPACK and WPACK of main and card memory, and packed blocks spoilt in each way.
Table packing();
// Runs bodies that would make more than the count's bytes: refused, nothing past the block
// written. (Firmware rows; rmon-target may answer them the same way.)
Table packing_past_the_end();
Table call_ends(const Bytes &programs);
// RUN and STEP: steps, a breakpoint, the exits, faults, a break-in, and a call's breakpoint
// resumed to its return.
Table run_control(const Bytes &programs);
// The monitor on a PC only: INT 15h hooked (by calls.asm) to refuse block moves, and a PC
// whose BIOS reports 384 KB of extended memory.
Table bios_refusals(const Bytes &programs);
Table small_card();

// Runs the rows meant for target on host, one after the other, with gtest expectations; stops
// at a row whose answer is incomplete (the monitor is lost, the rest would only time out).
void run(HostPort &host, Target target, const Table &table);

}  // namespace exchanges
