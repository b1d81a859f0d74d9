// The argument parsers the commands share: hexadecimal numbers, the size letter of the port
// commands, target addresses with the remembered segment, and file names. Each moves the
// command cursor forward; a count of 0 means failure.
#pragma once

#include <cstdint>

extern uint16_t last_seg;  // the segment of the last segment:offset address, 0 at start

// Why a field was refused, for the hint that follows "cmd error" at a terminal: the parsers
// set it where they fail, a command where its own check of a field fails. The first refusal of
// a command is kept (refusal stays set until refusal_clear); its text is REFUSAL_TEXTS[reason].
enum Refusal {
    REFUSED_NONE,
    REFUSED_MISSING,   // the line ends where the field should be
    REFUSED_NOT_HEX,   // not a hexadecimal number
    REFUSED_DIGITS,    // more digits than the field has
    REFUSED_GLUED,     // another character glued to the number
    REFUSED_PAST_END,  // past the end of the memory
    REFUSED_SPACE,     // a memory space that the command does not take
    REFUSED_ZERO,      // a count of 0
    REFUSED_EXTRA,     // more than the command takes
    REFUSED_LIST,      // not a byte of a list, nor a closed text
    REFUSED_SIZE,      // no B or W after the command letter
    REFUSED_REGISTER,  // not a register's name
    REFUSAL_COUNT
};
extern int refusal;             // a Refusal, REFUSED_NONE while no field was refused
extern const char *refused_at;  // where the refused field starts in the line

// Notes that the field at at was refused for reason, unless a refusal is already noted; 0.
int refuse(const char *at, int reason);

// Forgets the refusal (at a command's start, and after a field that was only tried).
void refusal_clear();

// Reads up to 4 hex digits; the count of digits read (0 none), or 1 when a non-separator
// character follows (it then starts the next field).
int parse_hex16(char *&cursor, uint16_t &value);

// The same with up to 8 digits and a 32-bit value.
int parse_hex32(char *&cursor, uint32_t &value);

// The size letter right after the command letter: 1 byte (B), 2 word (W), 0 anything else.
int parse_size(char *&cursor);

// A target address: space)address, segment:offset, or offset with last_seg; 1 when valid.
int parse_address(char *&cursor, uint8_t &space, uint16_t &segment, uint16_t &offset);

// The next blank-delimited word, cut off in place with a zero byte; may be empty.
char *take_file_name(char *&cursor);

// The exact forms that the commands which write to the target use, so that a typo writes
// nothing: a number has 1 to 4 hex digits (1 to 8 for the address of space)address)
// and ends at a blank or the end of the text, or at the punctuation its form expects.

// A number of 1 to 4 digits ending at a separator; 1 when valid, blanks after it skipped.
int parse_exact_hex16(char *&cursor, uint16_t &value);

// E's address, in the forms parse_address reads, each number exact; the last one may also end
// at a quote, which opens the text. 1 when valid, the cursor then on the text.
int parse_exact_address(char *&cursor, uint8_t &space, uint16_t &segment, uint16_t &offset);

// A number of 1 to 8 digits ending at a separator; 1 when valid, blanks after it skipped.
int parse_exact_hex32(char *&cursor, uint32_t &value);

// Where F, L, N and G start: an address in the forms and with the fields parse_exact_address
// gives, with space FF (main) or 4 (card). The blocks of F, L and N run on from the byte those
// fields reach as KC and P count; see place_fields.
struct Place {
    uint8_t space;             // Main_memory or Card_memory
    uint32_t linear;           // the byte the fields reach in that memory
    uint16_t segment, offset;  // the fields as typed (main memory: those of the first block)
};

// A place, each number exact; 1 when valid and inside its memory.
int parse_place(char *&cursor, Place &place);

// The segment and offset fields of the block that starts done bytes after place (done a
// multiple of 16 in main memory: the segment moves on, the offset stays).
void place_fields(const Place &place, uint32_t done, uint16_t &segment, uint16_t &offset);

// Bytes from place to the end of its memory.
uint32_t place_room(const Place &place);

// A list of hex bytes (1 or 2 digits each) and quoted texts ('...' or "..."), blank-separated,
// to the end of the line, into at most max bytes of destination; 1 and count when valid and
// not empty.
int parse_byte_list(char *&cursor, uint8_t *destination, uint32_t max, uint32_t &count);

// 1 when only blanks are left.
int at_line_end(const char *cursor);

// The same, noting a refusal of what is left when it is more.
int line_ends(const char *cursor);

// A count of bytes from place, as F, N, MC and MM take it: 1 to 8 digits, not 0, not past the
// end of place's memory; 1 when valid, blanks after it skipped.
int parse_count(char *&cursor, const Place &place, uint32_t &count);
