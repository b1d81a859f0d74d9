// The requests the remote monitor understands and the exchanges that carry them: port input
// and output, the rate change, the far call, request 0, and the block transfers of memory and
// of the saved registers with their checksummed data phase. Results: 1 done, 0 given up
// because the operator pressed a key (which stays waiting).
#pragma once

#include <cstdint>

// Request codes: the first payload byte of a frame.
enum : uint8_t {
    XREQ = 0x00,
    SYNC = 0x01,
    INB = 0x02,
    INW = 0x03,
    OUTB = 0x04,
    OUTW = 0x05,
    WMEM = 0x06,
    RMEM = 0x07,
    BAUD = 0x08,
    CALL = 0x09,
    RREG = 0x0A,
    WREG = 0x0B,
};

// Memory spaces of WMEM and RMEM.
constexpr uint8_t Main_memory = 0xFF;
constexpr uint8_t Card_memory = 0x04;
constexpr uint32_t MAIN_MEMORY_SIZE = 0x100000;  // bytes of main memory (1 MB)
constexpr uint32_t CARD_MEMORY_SIZE = 0x80000;   // bytes of card memory (512 KB)

// The saved registers: their indexes in the register block, and how many there are.
enum : int {
    REG_AX,
    REG_BX,
    REG_CX,
    REG_DX,
    REG_DS,
    REG_SI,
    REG_ES,
    REG_DI,
    REG_CS,
    REG_IP,
    REG_SS,
    REG_SP,
    REG_BP,
    REG_FL,
    REG_COUNT
};

// Sends request 0; its result is not used.
void mon_xreq();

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
