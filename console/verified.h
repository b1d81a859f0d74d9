// The block moves of the console commands, verified when the operator asked for it
// (--verify): the commands that write target memory (E, W, F, C, P, L) write through
// verified_wmem, those that read it (D, U, KM, KC, N) read through verified_rmem. Without
// verification they are mon_wmem and mon_rmem as they are.
#pragma once

#include <cstdint>

extern int verify_transfers;  // 1: writes are read back, reads are read until two agree
// 1: the monitor is asked once, at the first verified block, which extensions it has; where
// it digests a memory, a block is checked by its DIGEST instead of a second copy. A monitor
// without them is said so once on standard error, and the plain requests go on.
extern int use_extensions;

// With --extensions and a monitor that digests the space: 1 when the target already holds the
// count bytes of data at the address (its DIGEST equals their CRC-32), so that they need not
// cross the line; 0 otherwise, and when a key gave the question up.
int target_holds(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                 const uint8_t *data);

// The monitor's extensions (FEATURE_ bits), asked once a session as at the first block move;
// 0 without --extensions, for a monitor that has none, or when a key gave the question up.
uint16_t extension_features();

// A session starts: the monitor's extensions are not known yet.
void verified_session_start();

// Writes count bytes (at most XFER_BUF_SIZE) to the target address; 1 when written and, when
// verifying, read back as written. A block still different after its last write is reported
// with its address; a key that gave the exchange up is not (the caller says what failed).
int verified_wmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                  const uint8_t *source);

// Reads count bytes (at most XFER_BUF_SIZE) into destination; 1 when read and, when
// verifying, two reads in a row agreed, or none did (memory that changes while it is read:
// reported with its address, the last read kept). A key that gave the exchange up is not
// reported.
int verified_rmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                  uint8_t *destination);

// The target address as the commands take it: "ssss:oooo" in main memory, "ss)ssssoooo"
// elsewhere. Valid until the next call.
const char *address_text(uint8_t space, uint16_t segment, uint16_t offset);
