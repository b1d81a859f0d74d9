// GDB's packets served with the monitor's requests.
#include "gdb/bridge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "gdb/packets.h"
#include "monitor/monitor.h"

void (*bridge_waiting_hook)(int waiting) = nullptr;

namespace {

constexpr int BLOCK_SIZE = 4096;            // bytes of one RMEM or WMEM
constexpr uint32_t MAIN_LIMIT = 0x100000;   // linear main memory the monitor reaches: 1 MiB
constexpr int READ_MOST = PACKET_SIZE / 2;  // bytes one m reply has room for

// GDB's register layout for x86 in 16-bit mode (set architecture i8086): the 16-bit values
// live in the low half of the 32-bit registers; what the monitor does not save reads as 0.
struct GdbRegister {
    const char *name;
    int size;     // bytes in the g packet
    int monitor;  // index in the monitor's register block, -1 for none
};

const GdbRegister gdb_registers[] = {
    {"eax", 4, REG_AX}, {"ecx", 4, REG_CX},    {"edx", 4, REG_DX}, {"ebx", 4, REG_BX},
    {"esp", 4, REG_SP}, {"ebp", 4, REG_BP},    {"esi", 4, REG_SI}, {"edi", 4, REG_DI},
    {"eip", 4, REG_IP}, {"eflags", 4, REG_FL}, {"cs", 4, REG_CS},  {"ss", 4, REG_SS},
    {"ds", 4, REG_DS},  {"es", 4, REG_ES},     {"fs", 4, -1},      {"gs", 4, -1},
    {"st0", 10, -1},    {"st1", 10, -1},       {"st2", 10, -1},    {"st3", 10, -1},
    {"st4", 10, -1},    {"st5", 10, -1},       {"st6", 10, -1},    {"st7", 10, -1},
    {"fctrl", 4, -1},   {"fstat", 4, -1},      {"ftag", 4, -1},    {"fiseg", 4, -1},
    {"fioff", 4, -1},   {"foseg", 4, -1},      {"fooff", 4, -1},   {"fop", 4, -1},
    {"xmm0", 16, -1},   {"xmm1", 16, -1},      {"xmm2", 16, -1},   {"xmm3", 16, -1},
    {"xmm4", 16, -1},   {"xmm5", 16, -1},      {"xmm6", 16, -1},   {"xmm7", 16, -1},
    {"mxcsr", 4, -1},
};
constexpr int GDB_REG_COUNT = (int)(sizeof gdb_registers / sizeof gdb_registers[0]);

// Error replies, one number for each kind of failure.
const char E_TARGET[] = "E01";  // the target did not answer in time (or the client broke in)
// What the monitor lacks: memory past 1 MiB, a register, run control.
const char E_ADDRESS[] = "E02";
const char E_SYNTAX[] = "E03";  // a packet whose fields do not parse
const char E_VALUE[] = "E04";   // a value that does not fit the 16-bit register
const char E_LONG[] = "E05";    // a packet longer than the bridge takes

// What the monitor cannot do, said once per packet that asks for it.
const char NO_RUN_CONTROL[] =
    "rmon: the monitor has no run control: continue, step and breakpoints are not available\n";

char packet[PACKET_SIZE + 1];
char reply[PACKET_SIZE + 1];
char command_line[LINE_BUF_SIZE];
uint8_t memory[READ_MOST];  // what one m reads
uint16_t regs[REG_COUNT];
int in_command = 0;  // a monitor command is running: console text goes to the client

const char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a hex number of at most 8 digits up to a character that is not a digit; 1 when at
// least one digit was there.
int parse_number(const char *&cursor, uint32_t &value) {
    value = 0;
    int digits = 0;
    while (hex_value(*cursor) >= 0) {
        if (++digits > 8) return 0;
        value = value << 4 | (uint32_t)hex_value(*cursor++);
    }
    return digits > 0;
}

// Reads "addr,length" and the character that must follow; 1 when both are there.
int parse_range(const char *&cursor, uint32_t &address, uint32_t &length, char end) {
    if (!parse_number(cursor, address) || *cursor++ != ',') return 0;
    if (!parse_number(cursor, length) || *cursor != end) return 0;
    if (end) cursor++;
    return 1;
}

// Appends count bytes as hex pairs.
char *put_hex(char *out, const uint8_t *bytes, int count) {
    for (int i = 0; i < count; i++) {
        *out++ = hex_digits[bytes[i] >> 4];
        *out++ = hex_digits[bytes[i] & 15];
    }
    return out;
}

// Decodes count bytes of hex pairs; 1 when all were hex digits.
int get_hex(const char *in, uint8_t *bytes, int count) {
    for (int i = 0; i < count; i++) {
        int high = hex_value(in[2 * i]), low = hex_value(in[2 * i + 1]);
        if (high < 0 || low < 0) return 0;
        bytes[i] = (uint8_t)(high << 4 | low);
    }
    return 1;
}

void note(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
}

// Sends a reply, or console output, unless the client has given up waiting for it and sent
// another packet: then it would be taken for that packet's reply. 0 when the client has gone.
int answer(const char *data, int length) {
    if (!reply_awaited()) {
        note("rmon: GDB gave up waiting for a reply; it was dropped\n");
        return 1;
    }
    return put_packet(data, length);
}

int answer_text(const char *text) {
    return answer(text, (int)strlen(text));
}

// Sends text as console output (O packets), in pieces that fit a packet.
void send_console_output(const char *text, int length) {
    constexpr int PIECE = (PACKET_SIZE - 1) / 2;
    for (int start = 0; start < length; start += PIECE) {
        int n = length - start < PIECE ? length - start : PIECE;
        reply[0] = 'O';
        char *end = put_hex(reply + 1, (const uint8_t *)text + start, n);
        answer(reply, (int)(end - reply));
    }
}

// The main-memory address of a linear address as segment:offset, offset below 16.
void segment_offset(uint32_t linear, uint16_t &segment, uint16_t &offset) {
    segment = (uint16_t)(linear >> 4);
    offset = (uint16_t)(linear & 15);
}

// Reads length bytes at linear address into out, block by block; the count read.
uint32_t read_memory(uint32_t address, uint32_t length, uint8_t *out) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t n = length - done < BLOCK_SIZE ? length - done : BLOCK_SIZE;
        uint16_t segment, offset;
        segment_offset(address + done, segment, offset);
        if (!mon_rmem(Main_memory, segment, offset, (uint16_t)n, out + done)) break;
        done += n;
    }
    return done;
}

// Writes length bytes to linear address, block by block; 1 when all went through.
int write_memory(uint32_t address, uint32_t length, const uint8_t *data) {
    for (uint32_t done = 0; done < length; done += BLOCK_SIZE) {
        uint32_t n = length - done < BLOCK_SIZE ? length - done : BLOCK_SIZE;
        uint16_t segment, offset;
        segment_offset(address + done, segment, offset);
        if (!mon_wmem(Main_memory, segment, offset, (uint16_t)n, data + done)) return 0;
    }
    return 1;
}

int in_main_memory(uint32_t address, uint32_t length) {
    return address < MAIN_LIMIT && length <= MAIN_LIMIT - address;
}

// The reply when the target did not answer in time (or the client broke in).
int target_failed() {
    note("rmon: the target did not answer\n");
    return answer_text(E_TARGET);
}

// m addr,length
int serve_read_memory(const char *cursor) {
    uint32_t address, length;
    if (!parse_range(cursor, address, length, 0)) return answer_text(E_SYNTAX);
    if (address >= MAIN_LIMIT && length) return answer_text(E_ADDRESS);
    if (length > MAIN_LIMIT - address) length = MAIN_LIMIT - address;
    if (length > READ_MOST) length = READ_MOST;
    uint32_t got = read_memory(address, length, memory);
    if (got == 0 && length) return target_failed();
    put_hex(reply, memory, (int)got);
    return answer(reply, (int)(2 * got));
}

// M addr,length:hex
int serve_write_hex(const char *cursor, int packet_length) {
    uint32_t address, length;
    if (!parse_range(cursor, address, length, ':')) return answer_text(E_SYNTAX);
    if (2 * length != (uint32_t)(packet + packet_length - cursor)) return answer_text(E_SYNTAX);
    if (!in_main_memory(address, length)) return answer_text(E_ADDRESS);
    // Decoded in place: byte i lands at packet offset i, behind its hex pair.
    uint8_t *data = (uint8_t *)packet;
    if (!get_hex(cursor, data, (int)length)) return answer_text(E_SYNTAX);
    return write_memory(address, length, data) ? answer_text("OK") : target_failed();
}

// X addr,length:binary, with } escaping the byte that follows (xor 0x20)
int serve_write_binary(const char *cursor, int packet_length) {
    uint32_t address, length;
    if (!parse_range(cursor, address, length, ':')) return answer_text(E_SYNTAX);
    const char *end = packet + packet_length;
    uint8_t *data = (uint8_t *)packet;
    uint32_t n = 0;
    while (cursor < end) {
        char c = *cursor++;
        if (c == '}') {
            if (cursor == end) return answer_text(E_SYNTAX);
            c = (char)(*cursor++ ^ 0x20);
        }
        data[n++] = (uint8_t)c;
    }
    if (n != length) return answer_text(E_SYNTAX);
    if (length == 0) return answer_text("OK");  // GDB asks with an empty X whether X works
    if (!in_main_memory(address, length)) return answer_text(E_ADDRESS);
    return write_memory(address, length, data) ? answer_text("OK") : target_failed();
}

// Appends register r with the value from regs.
char *put_register(char *out, int r) {
    uint8_t bytes[16] = {};
    if (gdb_registers[r].monitor >= 0) {
        uint16_t value = regs[gdb_registers[r].monitor];
        bytes[0] = (uint8_t)value;
        bytes[1] = (uint8_t)(value >> 8);
    }
    return put_hex(out, bytes, gdb_registers[r].size);
}

// Takes register r's value from hex into regs; 0 when it does not fit (E_VALUE) or the
// monitor has no such register and the value is not 0 (E_ADDRESS); sets refusal.
int take_register(const char *hex, int r, const char *&refusal) {
    uint8_t bytes[16];
    if (!get_hex(hex, bytes, gdb_registers[r].size)) {
        refusal = E_SYNTAX;
        return 0;
    }
    int first_kept = gdb_registers[r].monitor >= 0 ? 2 : 0;
    for (int i = first_kept; i < gdb_registers[r].size; i++) {
        if (bytes[i]) {
            refusal = first_kept ? E_VALUE : E_ADDRESS;
            return 0;
        }
    }
    if (first_kept) regs[gdb_registers[r].monitor] = (uint16_t)(bytes[0] | bytes[1] << 8);
    return 1;
}

void note_refused_register(int r, const char *refusal) {
    char text[160];
    if (refusal == E_ADDRESS)
        snprintf(text, sizeof text,
                 "rmon: the monitor does not save %s: it reads as 0 and cannot be written\n",
                 gdb_registers[r].name);
    else
        snprintf(text, sizeof text, "rmon: %s holds 16 bits on this target\n",
                 gdb_registers[r].name);
    note(text);
}

// g
int serve_read_registers() {
    if (!mon_getregs(regs)) return target_failed();
    char *out = reply;
    for (int r = 0; r < GDB_REG_COUNT; r++) out = put_register(out, r);
    return answer(reply, (int)(out - reply));
}

// G hex: every register GDB gives, in its layout; the monitor's block is written whole.
int serve_write_registers(const char *cursor, int packet_length) {
    int left = (int)(packet + packet_length - cursor);
    if (!mon_getregs(regs)) return target_failed();
    for (int r = 0; r < GDB_REG_COUNT && left > 0; r++) {
        int size = 2 * gdb_registers[r].size;
        if (left < size) return answer_text(E_SYNTAX);
        const char *refusal = nullptr;
        if (!take_register(cursor, r, refusal)) {
            if (refusal != E_SYNTAX) note_refused_register(r, refusal);
            return answer_text(refusal);
        }
        cursor += size;
        left -= size;
    }
    if (left) return answer_text(E_SYNTAX);
    return mon_setregs(regs) ? answer_text("OK") : target_failed();
}

// p n
int serve_read_register(const char *cursor) {
    uint32_t r;
    if (!parse_number(cursor, r) || *cursor) return answer_text(E_SYNTAX);
    if (r >= (uint32_t)GDB_REG_COUNT) return answer_text(E_ADDRESS);
    if (gdb_registers[r].monitor >= 0 && !mon_getregs(regs)) return target_failed();
    char *out = put_register(reply, (int)r);
    return answer(reply, (int)(out - reply));
}

// P n=value
int serve_write_register(const char *cursor, int packet_length) {
    uint32_t r;
    if (!parse_number(cursor, r) || *cursor++ != '=') return answer_text(E_SYNTAX);
    if (r >= (uint32_t)GDB_REG_COUNT) return answer_text(E_ADDRESS);
    if (packet + packet_length - cursor != 2 * gdb_registers[r].size) return answer_text(E_SYNTAX);
    if (gdb_registers[r].monitor < 0) {
        note_refused_register((int)r, E_ADDRESS);
        return answer_text(E_ADDRESS);
    }
    if (!mon_getregs(regs)) return target_failed();
    const char *refusal = nullptr;
    if (!take_register(cursor, (int)r, refusal)) {
        if (refusal != E_SYNTAX) note_refused_register((int)r, refusal);
        return answer_text(refusal);
    }
    return mon_setregs(regs) ? answer_text("OK") : target_failed();
}

// qRcmd,hex: one console line, its text sent back as console output as it is printed.
int serve_monitor_command(const char *cursor) {
    int length = (int)strlen(cursor);
    if (length % 2) return answer_text(E_SYNTAX);
    if (length / 2 >= LINE_BUF_SIZE) {
        send_console_output("  line too long\n", 16);
        return answer_text(E_LONG);
    }
    if (!get_hex(cursor, (uint8_t *)command_line, length / 2)) return answer_text(E_SYNTAX);
    command_line[length / 2] = 0;
    // The command's text is its answer, failure messages included: GDB would add an error
    // of its own that says nothing more.
    in_command = 1;
    console_run_line(command_line);
    in_command = 0;
    return answer_text("OK");
}

// c, s, C, S, vCont;...: the target cannot be run or stepped from here.
int refuse_run_control() {
    send_console_output(NO_RUN_CONTROL, (int)strlen(NO_RUN_CONTROL));
    return answer_text(E_ADDRESS);
}

int starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The reply to qSupported: the packet size, and acknowledgements that can be turned off.
void supported_features(char *out, int size) {
    snprintf(out, (size_t)size, "PacketSize=%x;QStartNoAckMode+", PACKET_SIZE);
}

enum Served { SERVE_ON, SERVE_END, SERVE_GONE };

// Serves one packet.
Served serve_packet(int length) {
    const char *rest = packet + 1;
    int ok = 1;
    switch (packet[0]) {
        case '?':
            ok = answer_text("S05");  // stopped, as the monitor always is between requests
            break;
        case 'g':
            ok = serve_read_registers();
            break;
        case 'G':
            ok = serve_write_registers(rest, length);
            break;
        case 'p':
            ok = serve_read_register(rest);
            break;
        case 'P':
            ok = serve_write_register(rest, length);
            break;
        case 'm':
            ok = serve_read_memory(rest);
            break;
        case 'M':
            ok = serve_write_hex(rest, length);
            break;
        case 'X':
            ok = serve_write_binary(rest, length);
            break;
        case 'c':
        case 'C':
        case 's':
        case 'S':
            ok = refuse_run_control();
            break;
        case 'Z':
        case 'z':
            note(NO_RUN_CONTROL);
            ok = answer_text(E_ADDRESS);
            break;
        case 'H':
            ok = answer_text("OK");  // one thread: any thread is that one
            break;
        case 'D':
            answer_text("OK");
            return SERVE_END;
        case 'k':
            return SERVE_END;
        case 'q':
            if (starts_with(packet, "qSupported")) {
                supported_features(reply, (int)sizeof reply);
                ok = answer_text(reply);
            } else if (starts_with(packet, "qRcmd,")) {
                ok = serve_monitor_command(packet + 6);
            } else if (strcmp(packet, "qAttached") == 0) {
                ok = answer_text("1");  // GDB detaches at the end: the target stays as it is
            } else {
                ok = answer_text("");
            }
            break;
        case 'Q':
            if (strcmp(packet, "QStartNoAckMode") == 0) {
                ok = answer_text("OK");
                packets_stop_acks();
            } else {
                ok = answer_text("");
            }
            break;
        case 'v':
            if (starts_with(packet, "vCont;")) {
                ok = refuse_run_control();
            } else if (starts_with(packet, "vKill")) {
                answer_text("OK");
                return SERVE_END;
            } else {
                ok = answer_text("");  // vCont? among them: GDB then uses c and s
            }
            break;
        default:
            ok = answer_text("");  // not supported
            break;
    }
    return ok ? SERVE_ON : SERVE_GONE;
}

}  // namespace

int bridge_serve_client() {
    packets_reset();
    for (;;) {
        int length = 0;
        if (bridge_waiting_hook) bridge_waiting_hook(1);
        PacketResult got = get_packet(packet, length);
        if (got == PACKET_GONE) return 0;
        if (bridge_waiting_hook) bridge_waiting_hook(0);
        if (got == PACKET_OVERLONG) {
            note("rmon: a packet longer than the bridge takes was refused\n");
            if (!answer_text(E_LONG)) return 0;
            continue;
        }
        if (length == 0) {
            if (!answer_text("")) return 0;
            continue;
        }
        Served served = serve_packet(length);
        if (served == SERVE_END) return 1;
        if (served == SERVE_GONE) return 0;
    }
}

void bridge_keep_alive() {
    if (in_command) answer("O", 1);
}

void bridge_console_text(const char *text, int length) {
    if (in_command) {
        send_console_output(text, length);
    } else if (fwrite(text, 1, (size_t)length, stderr) == (size_t)length) {
        fflush(stderr);
    }
}
