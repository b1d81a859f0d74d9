// The requests the remote monitor understands and the exchanges that carry them: port input
// and output, the rate change, the far call, request 0, and the block transfers of memory and
// of the saved registers with their checksummed data phase. Results: 1 done, 0 given up
// because the operator pressed a key (which stays waiting).
#pragma once

#include <cstdint>

#include "wire/wire.h"

// Sends request 0; 1 when the monitor acknowledged it, 0 when a keystroke gave it up (the
// console prints nothing either way; only the exit status tells).
int mon_xreq();

// Sends BAUD with the new divisor; 1 when the monitor acknowledged it.
int mon_baud(uint16_t new_divisor);

// Writes a byte / a word to a target port; 1 when done.
int mon_outb(uint16_t port, uint8_t value);
int mon_outw(uint16_t port, uint16_t value);

// Reads a byte / a word from a target port; 1 and the value when done, 0 and value 0 when not.
int mon_inb(uint16_t port, uint8_t &value);
int mon_inw(uint16_t port, uint16_t &value);

// Receives a word, low byte first; 1 when both bytes were good (stops after a bad first byte).
int get_reply_word(uint16_t &value);

// Calls segment:offset on the target; 1 only when the completion byte is 0x33.
int mon_call(uint16_t segment, uint16_t offset);

// Writes count bytes from source to the target address; 1 when the checksum matched.
int mon_wmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             const uint8_t *source);

// Reads count bytes from the target address into destination; 1 when the checksum matched.
int mon_rmem(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
             uint8_t *destination);

// Reads the saved register block (14 words) into destination; 1 when the checksum matched.
int mon_getregs(uint16_t *destination);

// Writes the register block (14 words) from source; 1 when the checksum matched.
int mon_setregs(const uint16_t *source);

// The monitor's extensions, sent only when the operator turned them on.

// QUERY, once: 1 with the monitor's version and feature bits (FEATURE_...) when its block came
// with a good checksum; 0 when it refused the request, did not answer within one answer wait,
// its block did not come whole (the line is then checked before the next request), or a key
// is waiting.
int mon_query(uint8_t &version, uint16_t &features);

// DIGEST: 1 with the CRC-32 of count bytes at the address (addressed as RMEM addresses them)
// once its block came with a good checksum; 0 when a key is waiting.
int mon_digest(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count, uint32_t &crc);

// The CRC-32 of count bytes, as DIGEST and the packed blocks carry it (zlib's).
uint32_t mon_crc32(const uint8_t *data, uint16_t count);

// RPACK: reads count bytes (at most PACK_COUNT_MAX) from the target address into destination
// as a packed block; 1 when its checksum, its decoding and its CRC-32 were good.
int mon_rpack(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
              uint8_t *destination);

// WPACK: writes count bytes (at most PACK_COUNT_MAX) from source as a packed block; 1 when the
// monitor's checksum said it decoded them and found their CRC-32 in memory. differs is 1 when
// it failed because the monitor said VERIFY_REWRITES + 1 times in a row that memory does not
// hold them (0 when a key gave the exchange up).
int mon_wpack(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
              const uint8_t *source, int &differs);

// RUN or STEP (code): starts the program at the saved registers and waits, without a time
// limit, for its stop; 1 with the stop's reason and detail (STOP_...) once the stop block came
// whole. A key while RUN's program runs sends the break-in byte, and the stop block it brings
// is awaited a short while; 0 when it does not come, when a key ends a STEP's wait, or when the
// frame was not acknowledged before a key (the line is then checked before the next request).
int mon_run(uint8_t code, uint8_t &reason, uint8_t &detail);

// Told of every byte of a memory data phase as it moves (moved of count so far), when set:
// the console's live progress. Null by default; the exchanges never depend on it.
extern void (*mon_data_hook)(uint16_t moved, uint16_t count);

// Verified block moves, against the fault a checksum of byte sums cannot see (errors that
// cancel out in one block). scratch holds count bytes for the second copy; differs is 1 only
// when the block itself stayed wrong (0 when a key gave the exchange up).
constexpr int VERIFY_REWRITES = 3;  // times a block that reads back different is written again
constexpr int VERIFY_READS = 5;     // reads of a block, at most, until two in a row agree

// The monitor's extensions, as its QUERY said: the FEATURE_ bits; 0 (the plain requests)
// unless the console set them. The verified moves check a memory's blocks by DIGEST instead of
// a second copy where the monitor digests it.
extern uint16_t monitor_features;

// 1 when the monitor digests the memory of this space (monitor_features).
int mon_digests(uint8_t space);

// 1 when the monitor moves packed blocks of the memory of this space (monitor_features).
int mon_packs(uint8_t space);

// DIGEST of the block: 1 when the monitor's CRC-32 of it equals that of count bytes of data;
// ok is 0 when a key gave the exchange up.
int mon_digest_matches(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                       const uint8_t *data, int &ok);

// WMEM, then RMEM of the same block (or its DIGEST), written again while it reads back
// different; 1 when it read back as written.
int mon_wmem_verified(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                      const uint8_t *source, uint8_t *scratch, int &differs);

// RMEM until two reads in a row agree (or a read agrees with the DIGEST that follows it); 1
// and the agreed bytes in destination when they did.
int mon_rmem_agreed(uint8_t space, uint16_t segment, uint16_t offset, uint16_t count,
                    uint8_t *destination, uint8_t *scratch, int &differs);
