// Packets, checksums and acknowledgements.
#include "gdb/packets.h"

#include <cstdint>
#include <cstring>

#include "gdb/connection.h"

namespace {

constexpr int IDLE_WAIT_MS = 1000;  // one poll while waiting for the client's next packet
constexpr int BYTE_WAIT_MS = 5000;  // longest pause inside a packet, or before an ack
constexpr int SEND_TRIES = 4;       // sends of one reply that the client refuses with -

uint8_t in_buf[4096];
int in_len = 0, in_pos = 0;
int acks = 1;
int refused = 0;
uint8_t out_buf[PACKET_SIZE + 4];

enum { BYTE_NONE = -1, BYTE_GONE = -2 };
constexpr uint8_t CTRL_C = 0x03;  // the client asks the target to stop

// The next byte from the client, waiting at most wait_ms; BYTE_NONE or BYTE_GONE.
int next_byte(int wait_ms) {
    if (in_pos == in_len) {
        int n = client_read(in_buf, (int)sizeof in_buf, wait_ms);
        if (n < 0) return BYTE_GONE;
        if (n == 0) return BYTE_NONE;
        in_len = n;
        in_pos = 0;
    }
    return in_buf[in_pos++];
}

// Appends what the client has sent to in_buf without waiting; 0 when it has gone.
int take_in_more() {
    if (in_pos > 0) {
        memmove(in_buf, in_buf + in_pos, (size_t)(in_len - in_pos));
        in_len -= in_pos;
        in_pos = 0;
    }
    if (in_len == (int)sizeof in_buf) return 1;
    int n = client_read(in_buf + in_len, (int)sizeof in_buf - in_len, 0);
    if (n < 0) return 0;
    in_len += n;
    return 1;
}

// The byte next_byte would return, left in place.
int peek_byte(int wait_ms) {
    int c = next_byte(wait_ms);
    if (c >= 0) in_pos--;
    return c;
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int send_ack(char ack) {
    uint8_t byte = (uint8_t)ack;
    return client_write(&byte, 1);
}

}  // namespace

void packets_reset() {
    in_len = in_pos = 0;
    acks = 1;
    refused = 0;
}

void packets_stop_acks() {
    acks = 0;
}

int packets_refused() {
    return refused;
}

PacketResult get_packet(char *buf, int &length) {
    for (;;) {
        // Anything before $ (a stray ack, Ctrl-C while nothing runs) is passed over.
        int c = next_byte(IDLE_WAIT_MS);
        if (c == BYTE_GONE) return PACKET_GONE;
        if (c != '$') continue;
        int n = 0, overlong = 0;
        uint8_t sum = 0;
        for (;;) {
            c = next_byte(BYTE_WAIT_MS);
            if (c < 0 || c == '#' || c == '$') break;
            sum = (uint8_t)(sum + c);
            if (n < PACKET_SIZE)
                buf[n++] = (char)c;
            else
                overlong = 1;
        }
        if (c == BYTE_GONE) return PACKET_GONE;
        if (c == '$') {  // a packet started again: take it from the start
            in_pos--;
            continue;
        }
        if (c == BYTE_NONE) continue;  // the client stopped part way: a lost packet
        int high = next_byte(BYTE_WAIT_MS);
        int low = high >= 0 ? next_byte(BYTE_WAIT_MS) : high;
        if (low == BYTE_GONE || high == BYTE_GONE) return PACKET_GONE;
        int given = hex_value(high) >= 0 && hex_value(low) >= 0
                        ? hex_value(high) << 4 | hex_value(low)
                        : -1;
        if (given != sum) {
            refused++;
            if (acks && !send_ack('-')) return PACKET_GONE;
            continue;
        }
        if (acks && !send_ack('+')) return PACKET_GONE;
        buf[n] = 0;
        length = n;
        return overlong ? PACKET_OVERLONG : PACKET_GOT;
    }
}

int put_packet(const char *data, int length) {
    static const char digits[] = "0123456789abcdef";
    if (length > PACKET_SIZE) length = PACKET_SIZE;
    uint8_t sum = 0;
    out_buf[0] = '$';
    for (int i = 0; i < length; i++) {
        out_buf[1 + i] = (uint8_t)data[i];
        sum = (uint8_t)(sum + (uint8_t)data[i]);
    }
    out_buf[1 + length] = '#';
    out_buf[2 + length] = (uint8_t)digits[sum >> 4];
    out_buf[3 + length] = (uint8_t)digits[sum & 15];
    for (int attempt = 0; attempt < SEND_TRIES; attempt++) {
        if (!client_write(out_buf, length + 4)) return 0;
        if (!acks) return 1;
        for (;;) {
            int c = peek_byte(BYTE_WAIT_MS);
            if (c == BYTE_GONE) return 0;
            if (c == BYTE_NONE || c == '$') return 1;  // no ack, or the next packet instead
            next_byte(0);
            if (c == '+') return 1;
            if (c == '-') break;
        }
    }
    return 1;
}

int client_broke_in() {
    if (!take_in_more()) return 1;
    for (int i = in_pos; i < in_len; i++)
        if (in_buf[i] == '$' || in_buf[i] == CTRL_C) return 1;
    return 0;
}

int reply_awaited() {
    if (!take_in_more()) return 0;
    while (in_pos < in_len &&
           (in_buf[in_pos] == '-' || in_buf[in_pos] == '+' || in_buf[in_pos] == CTRL_C))
        in_pos++;
    return in_pos == in_len || in_buf[in_pos] != '$';
}

namespace {

// Drops the copies of byte that came before the next packet's $ (or all that came, if none
// is there yet); the other bytes stay. 1 when there was one.
int drop_before_packet(uint8_t byte) {
    if (!take_in_more()) return 0;
    int kept = in_pos, i = in_pos;
    for (; i < in_len && in_buf[i] != '$'; i++)
        if (in_buf[i] != byte) in_buf[kept++] = in_buf[i];
    int found = i - kept;
    memmove(in_buf + kept, in_buf + i, (size_t)(in_len - i));
    in_len -= found;
    return found > 0;
}

}  // namespace

int client_timed_out() {
    return drop_before_packet('-');
}

int client_ctrl_c_take() {
    return drop_before_packet(CTRL_C);
}

int put_text(const char *text) {
    return put_packet(text, (int)strlen(text));
}
