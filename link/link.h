// The host's serial port and the framing of every request sent to the remote monitor:
// UART programming, single-byte moves with bounded polling, frames with a length byte and a
// 16-bit checksum, the wait for the acknowledgement, and the SYNC link check. Nothing here prints.
#pragma once

#include <cstdint>

#include "link/platform.h"
#include "wire/wire.h"

// Link settings, process-wide.
extern uint16_t port_base;     // I/O base of the UART (the first serial port)
extern uint16_t divisor;       // UART divisor; 115200 / divisor is the baud rate. Starts at 12
                               // (9600 baud) unless set before link_start; B changes it
extern uint16_t line_control;  // low 5 bits: 8 data bits, no parity, 1 stop bit

// link_status: low byte the data byte (0 after a time-out), high byte these status bits.
constexpr uint16_t LINK_TIMEOUT = 0x8000;
constexpr uint16_t LINK_KEY = 0x4000;  // with LINK_TIMEOUT: the wait ended at the operator's key
constexpr uint16_t LINK_BAD = 0x8E00;  // time-out, framing, parity or overrun; break alone is fine

// A drain of stale bytes looks at the keyboard every DRAIN_KEY_READS status reads and ends
// after DRAIN_READS, as long as an answer wait, on a line that never settles; each byte it
// discards counts as DRAIN_BYTE_READS reads.
constexpr uint32_t DRAIN_KEY_READS = 4096;
constexpr uint32_t DRAIN_READS = GET_PASSES * GET_POLLS;
constexpr uint32_t DRAIN_BYTE_READS = 64;
constexpr int REQ_BUF_SIZE = 11;

// The looks at the operator's key inside a wait or a data phase, once per KEY_LOOK_NS of line
// time at the current rate: counted down in status reads, a byte that moves counting as the
// reads of one character time. One count for every wait and data phase in turn; uart_init
// sets the figures for the rate.
extern uint32_t key_look_reads;  // status reads between two looks
extern uint32_t key_char_reads;  // status reads one character time stands for, at least 1
extern uint32_t key_reads_left;  // status reads until the next look

// Counts reads status reads without looking at the key (a wait that ended with a byte).
inline void key_count(uint32_t reads) {
    key_reads_left -= reads < key_reads_left ? reads : key_reads_left;
}

// Counts reads status reads off left; 1 when a look at the key fell due and found one waiting.
// A loop over a data phase keeps its own copy of key_reads_left, which no store through a byte
// pointer makes it load again.
inline int key_watch_on(uint32_t &left, uint32_t reads) {
    if (reads < left) {
        left -= reads;
        return 0;
    }
    left = key_look_reads;
    return key_waiting();
}

// Counts reads status reads; 1 when a look at the key fell due and found one waiting.
inline int key_watch(uint32_t reads) {
    return key_watch_on(key_reads_left, reads);
}

// Line time with no byte at all from the target, over answer waits that timed out, after which
// link_silent_hook is told (a newcomer's line with no target, or one at another rate).
constexpr uint64_t SILENCE_NAMED_NS = 2000000000;
extern uint32_t silent_reads;         // status reads of such waits since a byte last came; the
                                      // console sets it to 0 as a command starts
extern uint32_t silence_named_reads;  // SILENCE_NAMED_NS in status reads at the current rate

// Told when silent_reads reaches silence_named_reads (which then count again from 0), when set.
// Null by default.
extern void (*link_silent_hook)();

// Puts port_base, divisor and line_control back to their start values (the first serial
// port, 9600 baud, 8N1), as at program start.
void link_settings_reset();

// Programs the UART, discards a stale received byte and takes the line as in step; called once
// at program start.
void link_start();

// Programs the UART from divisor and line_control; interrupts and modem outputs off. The looks
// at the key count at the new rate from here on.
void uart_init();

// Sends one byte; 0 once it was written, 0x80 when the transmitter never became ready.
uint8_t uart_put(uint8_t byte);

// Receives one byte; the result is a link_status (data in the low byte, status in the high).
// The wait looks at the key as it goes: LINK_TIMEOUT | LINK_KEY when one was waiting.
uint16_t uart_get();

// The rest of a data byte's wait after a status read that found nothing: DATA_POLLS status
// reads in all, counted off left (a copy of key_reads_left) with its looks at the key. 0 once
// the byte is in the receive buffer, LINK_TIMEOUT when none came, LINK_TIMEOUT | LINK_KEY when
// a look found a key waiting.
uint16_t uart_wait_data(uint32_t &left);

// 1 when a link_status from uart_get says the operator's key ended the wait.
inline int link_key(uint16_t status) {
    return (status & LINK_KEY) != 0;
}

// 1 when a link_status from uart_get is bad: time-out, framing, parity or overrun.
inline int link_bad(uint16_t status) {
    return (status & LINK_BAD) != 0;
}

// Starts building a request payload in req_buf.
void req_begin();

// Appends one byte to the payload being built.
void req_byte(uint8_t value);

// Appends a 16-bit word, low byte first.
void req_word(uint16_t value);

// Builds the whole payload of request code as the request table lays it out, from its fields'
// values in the table's order (RMEM: space, seg, off, count; CALL: seg, off); fields it does
// not have are not given.
void req_request(uint8_t code, uint16_t a = 0, uint16_t b = 0, uint16_t c = 0, uint16_t d = 0);

// Sends the built payload as a frame until acknowledged; 0 only when a keystroke is waiting.
// A received answer other than ACK means the two ends are out of step: what the monitor is
// still sending is discarded before the frame goes out again. After a frame that went
// unanswered, or an exchange given up part way, the next request first resynchronises.
int send_request();

// Told once by send_request, when set, with the payload of a frame the monitor has refused
// REFUSALS_NAMED times in a row with a clean 00 and a quiet line after it: a request it
// understands and will not serve (a card beyond its memory), not a bad line. Null by default.
extern void (*link_refused_hook)(const uint8_t *payload, int length);
constexpr int REFUSALS_NAMED = 8;

// Sends the built payload as a frame once (after checking the line first, as send_request
// does); 1 when the monitor acknowledged it, 0 when it answered anything else or nothing, or
// a keystroke is waiting. For a request the monitor may not know: a refusal is final.
int send_request_once();

// Notes that the monitor may still send answers the host no longer waits for (a reply that
// did not come in time, a call given up): the next request first resynchronises.
void link_out_of_step();

// Brings the two ends back in step: discards what the monitor is still sending, then sends
// SYNC until an ACK comes that is followed by quiet; 0 when a keystroke is waiting.
int link_resync();

// SYNC: 1 when the monitor acknowledged the link check, 0 when a keystroke is waiting.
int mon_sync();
