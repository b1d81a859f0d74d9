// UART driver, request framing and the SYNC link check.
#include "link/link.h"

#include <algorithm>

#include "link/platform.h"

uint16_t port_base = COM1_BASE;
uint16_t divisor = START_DIVISOR;
uint16_t line_control = LINE_8N1;

uint32_t key_look_reads = 1;
uint32_t key_char_reads = 1;
uint32_t key_reads_left = 1;
uint32_t silent_reads = 0;
uint32_t silence_named_reads = 1;
void (*link_silent_hook)() = nullptr;

static uint8_t req_buf[REQ_BUF_SIZE];
static int req_len;

// 0 while the monitor may owe answers to frames the host no longer waits for: the next
// request first brings the two ends back in step.
static int in_step = 1;

void link_settings_reset() {
    port_base = COM1_BASE;
    divisor = START_DIVISOR;
    line_control = LINE_8N1;
}

void uart_init() {
    port_out(port_base + UART_IER, 0);
    port_out(port_base + UART_MCR, 0);
    port_out(port_base + UART_LCR, (line_control & LCR_FORMAT) | LCR_DLAB);
    port_out(port_base + UART_IER, divisor >> 8);
    port_out(port_base + UART_DATA, divisor & 0xFF);
    port_out(port_base + UART_LCR, line_control & LCR_FORMAT);
    uint64_t read_ns = 1000 * status_read_us(divisor, line_control);
    uint64_t char_reads = char_time_ns(divisor, line_control) / read_ns;
    key_look_reads = (uint32_t)(KEY_LOOK_NS / read_ns);
    key_char_reads = char_reads > 1 ? (uint32_t)char_reads : 1;
    key_reads_left = key_look_reads;
    silence_named_reads = (uint32_t)(SILENCE_NAMED_NS / read_ns);
}

void link_start() {
    uart_init();
    (void)port_in(port_base + UART_DATA);
    in_step = 1;
}

uint8_t uart_put(uint8_t byte) {
    for (uint32_t n = 0; n < PUT_POLLS; n++) {
        if ((port_in(port_base + UART_LSR) & (LSR_THR_EMPTY | LSR_TX_EMPTY)) ==
            (LSR_THR_EMPTY | LSR_TX_EMPTY)) {
            port_out(port_base + UART_DATA, byte);
            return 0;
        }
    }
    return 0x80;
}

// Counts reads of a wait that ended with no byte; tells link_silent_hook when they add up to
// silence_named_reads.
static void count_silence(uint32_t reads) {
    silent_reads += reads;
    if (silent_reads < silence_named_reads) return;
    silent_reads = 0;
    if (link_silent_hook) link_silent_hook();
}

uint16_t uart_get() {
    uint8_t lsr = 0;
    for (uint32_t left = GET_PASSES * GET_POLLS; left > 0;) {
        uint32_t made;
        lsr = port_in_until(port_base + UART_LSR, LSR_DATA_READY, std::min(left, key_reads_left),
                            made);
        if (lsr & LSR_DATA_READY) {
            key_count(made);
            silent_reads = 0;
            uint8_t data = port_in(port_base + UART_DATA);
            return (uint16_t)((lsr & LSR_ERRORS) << 8 | data);
        }
        left -= made;
        if (key_watch(made)) return (uint16_t)(LINK_TIMEOUT | LINK_KEY | (lsr & LSR_ERRORS) << 8);
    }
    count_silence(GET_PASSES * GET_POLLS);
    return (uint16_t)(LINK_TIMEOUT | (lsr & LSR_ERRORS) << 8);
}

uint16_t uart_wait_data(uint32_t &left) {
    uint16_t lsr_port = port_base + UART_LSR;
    for (uint32_t polls = 1; polls < DATA_POLLS;) {
        uint32_t made;
        uint8_t lsr =
            port_in_until(lsr_port, LSR_DATA_READY, std::min(DATA_POLLS - polls, left), made);
        if (lsr & LSR_DATA_READY) {
            left -= std::min(made, left);
            silent_reads = 0;
            return 0;
        }
        polls += made;
        if (key_watch_on(left, made)) return LINK_TIMEOUT | LINK_KEY;
    }
    return LINK_TIMEOUT;
}

// Reads and discards received bytes until the line has been quiet for one data-byte wait;
// 1 then, 0 when a key is waiting or the line kept sending for a whole drain. A discarded
// byte counts as DRAIN_BYTE_READS status reads toward the drain's length and its looks at
// the keyboard, so that a line streaming bytes ends a drain as soon as a quiet line would.
// taken: the bytes discarded.
static int drain_receiver(uint32_t &taken) {
    uint32_t quiet = 0, reads = 0, next_key = DRAIN_KEY_READS;
    taken = 0;
    while (quiet < GET_POLLS) {
        if (reads >= next_key) {
            if (key_waiting()) return 0;
            next_key = reads + DRAIN_KEY_READS;
        }
        if (reads >= DRAIN_READS) return 0;
        // Up to the next look at the keyboard, the drain's end or a quiet wait, whichever is
        // first.
        uint32_t limit = std::min({GET_POLLS - quiet, next_key - reads, DRAIN_READS - reads});
        uint32_t made;
        uint8_t lsr = port_in_until(port_base + UART_LSR, LSR_DATA_READY, limit, made);
        reads += made;
        if (!(lsr & LSR_DATA_READY)) {
            quiet += made;
            continue;
        }
        (void)port_in(port_base + UART_DATA);
        silent_reads = 0;
        taken++;
        reads += DRAIN_BYTE_READS;
        quiet = 0;
    }
    return 1;
}

void req_begin() {
    req_len = 0;
}

void req_byte(uint8_t value) {
    if (req_len < REQ_BUF_SIZE) req_buf[req_len++] = value;
}

void req_word(uint16_t value) {
    req_byte(value & 0xFF);
    req_byte(value >> 8);
}

void req_request(uint8_t code, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    static_assert(REQ_PAYLOAD_MAX <= REQ_BUF_SIZE, "every payload fits req_buf");
    const uint16_t values[] = {a, b, c, d};
    req_len = encode_payload(*find_request(code), values, req_buf);
}

// Sends one byte, repeating it until the transmitter takes it; 0 when a look at the key between
// two tries (each a bounded wait of its own) found one waiting, the byte not sent.
static int put_until_taken(uint8_t byte) {
    while (uart_put(byte) != 0) {
        if (key_waiting()) return 0;
    }
    return 1;
}

// Sends one frame around the payload and returns the answer, a link_status; LINK_TIMEOUT |
// LINK_KEY when a transmitter that stayed busy was given up at the key part way through.
static uint16_t send_frame(const uint8_t *payload, int length) {
    constexpr uint16_t GIVEN_UP = LINK_TIMEOUT | LINK_KEY;
    if (!put_until_taken(LEAD_IN_1) || !put_until_taken(LEAD_IN_2) ||
        !put_until_taken((uint8_t)(length + LENGTH_EXTRA)))
        return GIVEN_UP;
    uint16_t sum = 0;
    for (int i = 0; i < length; i++) {
        if (!put_until_taken(payload[i])) return GIVEN_UP;
        sum += payload[i];
    }
    sum = (uint16_t)~sum;
    if (!put_until_taken(sum & 0xFF) || !put_until_taken(sum >> 8)) return GIVEN_UP;
    return uart_get();
}

static const uint8_t sync_payload[] = {SYNC};

void link_out_of_step() {
    in_step = 0;
}

int link_resync() {
    in_step = 0;  // until the check below succeeds; a key leaves it for the next request
    for (;;) {
        if (key_waiting()) return 0;
        uint32_t taken;
        (void)drain_receiver(taken);
        if (key_waiting()) return 0;
        // An ACK that is the only byte to come answers this SYNC: a stale 33 would be
        // followed by the rest of what the monitor still sends.
        uint16_t answer = send_frame(sync_payload, sizeof sync_payload);
        if (link_key(answer)) return 0;
        if ((answer & 0xFF) == ACK && drain_receiver(taken) && taken == 0) {
            in_step = 1;
            return 1;
        }
    }
}

// One attempt of a frame: 1 when acknowledged; 0 otherwise, with key set when a key ended it
// and resync set when the line must be checked before the next attempt.
static int attempt(int &resync, int &key, uint16_t &answer) {
    key = 0;
    answer = LINK_TIMEOUT;
    if (key_waiting() || (resync && !link_resync())) {
        key = 1;
        return 0;
    }
    resync = 0;
    answer = send_frame(req_buf, req_len);
    if ((answer & 0xFF) == ACK) return 1;
    // No answer: the monitor may yet answer this frame as well as its repeat, so the request
    // after this one checks the line first. A wrong answer: what the monitor is still sending
    // is discarded, or the line checked, before the repeat.
    uint32_t taken;
    if (answer & LINK_TIMEOUT) {
        in_step = 0;
        key = link_key(answer);
    } else if (!drain_receiver(taken)) {
        in_step = 0;
        resync = 1;
    }
    return 0;
}

void (*link_refused_hook)(const uint8_t *payload, int length) = nullptr;

int send_request() {
    int resync = !in_step, key, refusals = 0;
    for (;;) {
        uint16_t answer;
        if (attempt(resync, key, answer)) return 1;
        if (key) return 0;
        // A clean 00 on a line that then stays quiet: the monitor understood the frame and
        // refuses what it asks.
        refusals = answer == NAK && !resync ? refusals + 1 : 0;
        if (refusals == REFUSALS_NAMED && link_refused_hook) link_refused_hook(req_buf, req_len);
    }
}

int send_request_once() {
    int resync = !in_step, key;
    uint16_t answer;
    return attempt(resync, key, answer);
}

int mon_sync() {
    req_request(SYNC);
    return send_request();
}
