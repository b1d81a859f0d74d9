// GDB's packets served with the monitor's requests.
#include "gdb/bridge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/messages.h"
#include "console/verified.h"
#include "gdb/packets.h"
#include "gdb/registers.h"
#include "gdb/run_control.h"
#include "monitor/monitor.h"

void (*bridge_waiting_hook)(int waiting) = nullptr;
BridgeWait bridge_wait = BRIDGE_SERVING;

namespace {

constexpr int READ_MOST = PACKET_SIZE / 2;  // bytes one m reply has room for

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
int in_command = 0;     // a monitor command is running: console text goes to the client
int command_left = 0;   // the client no longer waits for the command's output
int client_leaves = 0;  // set by the packet that ends the session (D, k, vKill)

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
// another packet: then it would be taken for that packet's reply. Once that happened during a
// monitor command, the command's output and reply are dropped, said once. 0 when the client
// has gone.
int answer(const char *data, int length) {
    if (in_command && command_left) return 1;
    if (!reply_awaited()) {
        command_left = in_command;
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

// Reads length bytes at linear address into out, block by block as the console reads them
// (packed with the extensions on, verified with --verify); the count read.
uint32_t read_memory(uint32_t address, uint32_t length, uint8_t *out) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t n = length - done < BLOCK_BYTES ? length - done : BLOCK_BYTES;
        uint16_t segment, offset;
        segment_offset(address + done, segment, offset);
        if (!verified_rmem(Main_memory, segment, offset, (uint16_t)n, out + done)) break;
        done += n;
    }
    return done;
}

// Writes length bytes to linear address, block by block as the console writes them; 1 when
// all went through.
int write_memory(uint32_t address, uint32_t length, const uint8_t *data) {
    for (uint32_t done = 0; done < length; done += BLOCK_BYTES) {
        uint32_t n = length - done < BLOCK_BYTES ? length - done : BLOCK_BYTES;
        uint16_t segment, offset;
        segment_offset(address + done, segment, offset);
        if (!verified_wmem(Main_memory, segment, offset, (uint16_t)n, data + done)) return 0;
    }
    return 1;
}

int in_main_memory(uint32_t address, uint32_t length) {
    return address < MAIN_SIZE && length <= MAIN_SIZE - address;
}

// The reply when the target did not answer in time (or the client broke in).
int target_failed() {
    note("rmon: the target did not answer\n");
    return answer_text(E_TARGET);
}

// m addr,length
int serve_read_memory(const char *cursor, int) {
    uint32_t address, length;
    if (!parse_range(cursor, address, length, 0)) return answer_text(E_SYNTAX);
    if (address >= MAIN_SIZE && length) return answer_text(E_ADDRESS);
    if (length > MAIN_SIZE - address) length = MAIN_SIZE - address;
    if (length > READ_MOST) length = READ_MOST;
    uint32_t got = read_memory(address, length, memory);
    if (got == 0 && length) return target_failed();
    breakpoints_hide(address, memory, got);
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
    breakpoints_keep(address, data, length);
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
    breakpoints_keep(address, data, length);
    return write_memory(address, length, data) ? answer_text("OK") : target_failed();
}

// Appends register r with the value from regs.
char *put_register(char *out, int r) {
    uint8_t bytes[16] = {};
    uint32_t value = gdb_register_value(regs, r);
    for (int i = 0; i < 4; i++) bytes[i] = (uint8_t)(value >> 8 * i);
    return put_hex(out, bytes, gdb_registers[r].size);
}

// Takes register r's value from hex into regs; 0 when it does not fit (E_VALUE) or the
// monitor has no such register and the value is not 0 (E_ADDRESS); sets refusal.
int take_register(const char *hex, int r, const char *&refusal) {
    uint8_t bytes[16];
    int size = gdb_registers[r].size;
    if (!get_hex(hex, bytes, size)) {
        refusal = E_SYNTAX;
        return 0;
    }
    uint32_t value = 0;
    int high = 0;
    for (int i = 0; i < size; i++) {
        if (i < 4)
            value |= (uint32_t)bytes[i] << 8 * i;
        else
            high |= bytes[i];
    }
    int unsaved;
    if (!high && gdb_register_take(regs, r, value, unsaved)) return 1;
    refusal = gdb_registers[r].monitor < 0 ? E_ADDRESS : E_VALUE;
    return 0;
}

void note_refused_register(int r, const char *refusal) {
    char text[160];
    if (refusal == E_ADDRESS)
        snprintf(text, sizeof text,
                 "rmon: the monitor does not save %s: it reads as 0 and cannot be written\n",
                 gdb_registers[r].name);
    else if (r == GDB_REG_PC)
        snprintf(text, sizeof text, "rmon: eip is the linear address CS*16+IP, below 1 MiB\n");
    else
        snprintf(text, sizeof text, "rmon: %s holds 16 bits on this target\n",
                 gdb_registers[r].name);
    note(text);
}

// g
int serve_read_registers(const char *, int) {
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
int serve_read_register(const char *cursor, int) {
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
        send_console_output(MSG_LINE_TOO_LONG, (int)sizeof MSG_LINE_TOO_LONG - 1);
        return answer_text(E_LONG);
    }
    if (!get_hex(cursor, (uint8_t *)command_line, length / 2)) return answer_text(E_SYNTAX);
    command_line[length / 2] = 0;
    // The command's text is its answer, failure messages included: GDB would add an error
    // of its own that says nothing more.
    in_command = 1;
    command_left = 0;
    console_run_line(command_line);
    int ok = answer_text("OK");
    in_command = 0;
    return ok;
}

// c, s, C, S, vCont;...: refused when the monitor does not run programs.
int refuse_run_control() {
    send_console_output(NO_RUN_CONTROL, (int)strlen(NO_RUN_CONTROL));
    return answer_text(E_ADDRESS);
}

// Resumes (step: one instruction), from the linear address when the packet gives one, and
// answers with the stop.
int resume(int step, const char *address_text) {
    if (!run_control_available()) return refuse_run_control();
    uint32_t address = 0;
    int has_address = *address_text != 0;
    if (has_address && (!parse_number(address_text, address) || *address_text))
        return answer_text(E_SYNTAX);
    run_resume(step, has_address, address, reply, (int)sizeof reply);
    return answer_text(reply);
}

// c [addr], s [addr]
int serve_continue(const char *rest, int) {
    return resume(0, rest);
}

int serve_step(const char *rest, int) {
    return resume(1, rest);
}

// C sig[;addr], S sig[;addr]: the monitor delivers no signal, so the program just resumes.
int serve_continue_signal(const char *rest, int) {
    const char *address = strchr(rest, ';');
    return resume(packet[0] == 'S', address ? address + 1 : "");
}

// vCont;action[:thread][;...]: the first action is the one thread's: c, C, s or S.
int serve_vcont(const char *actions) {
    char action = actions[0];
    if (action != 'c' && action != 'C' && action != 's' && action != 'S') return answer_text("");
    return resume(action == 's' || action == 'S', "");
}

int starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The reply to qSupported: the packet size, acknowledgements that can be turned off, the
// target description, stops at INT 3 reported with the pc on the INT 3, and vCont.
void supported_features(char *out, int size) {
    snprintf(out, (size_t)size,
             "PacketSize=%x;QStartNoAckMode+;qXfer:features:read+;swbreak+;vContSupported+",
             PACKET_SIZE);
}

// qXfer:features:read:target.xml:offset,length: a piece of the target description, "m" when
// more follows, "l" for the last; its $, #, } and * escaped.
int serve_target_description(const char *cursor) {
    if (!starts_with(cursor, "target.xml:")) return answer_text("E00");
    cursor += strlen("target.xml:");
    uint32_t offset, length;
    if (!parse_range(cursor, offset, length, 0)) return answer_text(E_SYNTAX);
    const char *text = gdb_target_description();
    uint32_t size = (uint32_t)strlen(text);
    if (offset > size) return answer_text(E_SYNTAX);
    if (length > READ_MOST) length = READ_MOST;
    uint32_t n = size - offset < length ? size - offset : length;
    char *out = reply;
    *out++ = offset + n < size ? 'm' : 'l';
    for (uint32_t i = 0; i < n; i++) {
        char c = text[offset + i];
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            *out++ = '}';
            c = (char)(c ^ 0x20);
        }
        *out++ = c;
    }
    return answer(reply, (int)(out - reply));
}

// ?: stopped, as the monitor always is between requests.
int serve_stop_reason(const char *, int) {
    return answer_text("S05");
}

// Z0,addr,kind and z0,addr,kind: a breakpoint planted or taken out; the other kinds (hardware
// breakpoints, watchpoints) are not supported.
int serve_breakpoint(const char *cursor, int) {
    if (*cursor != '0') return answer_text("");
    if (!run_control_available()) {
        note(NO_RUN_CONTROL);
        return answer_text(E_ADDRESS);
    }
    uint32_t address, kind;
    cursor++;
    if (*cursor++ != ',' || !parse_range(cursor, address, kind, 0)) return answer_text(E_SYNTAX);
    if (address >= MAIN_SIZE) return answer_text(E_ADDRESS);
    int done = packet[0] == 'Z' ? breakpoint_insert(address) : breakpoint_remove(address);
    return done ? answer_text("OK") : target_failed();
}

// H: one thread, so any thread is that one.
int serve_set_thread(const char *, int) {
    return answer_text("OK");
}

// D: the client detaches; k: it kills the target, which here only ends the session.
int serve_detach(const char *, int) {
    answer_text("OK");
    client_leaves = 1;
    return 1;
}

int serve_kill(const char *, int) {
    client_leaves = 1;
    return 1;
}

// q...: the queries the bridge answers; the empty reply to the others.
int serve_query(const char *, int) {
    if (starts_with(packet, "qSupported")) {
        supported_features(reply, (int)sizeof reply);
        return answer_text(reply);
    }
    if (starts_with(packet, "qRcmd,")) return serve_monitor_command(packet + 6);
    if (starts_with(packet, "qXfer:features:read:"))
        return serve_target_description(packet + strlen("qXfer:features:read:"));
    // GDB detaches at the end: the target stays as it is.
    if (strcmp(packet, "qAttached") == 0) return answer_text("1");
    return answer_text("");
}

// Q...: only the end of acknowledgements.
int serve_set(const char *, int) {
    if (strcmp(packet, "QStartNoAckMode") != 0) return answer_text("");
    int ok = answer_text("OK");
    packets_stop_acks();
    return ok;
}

// v...: vCont? and vCont with c and s, vKill ends the session.
int serve_verbose(const char *rest, int length) {
    if (strcmp(packet, "vCont?") == 0) return answer_text("vCont;c;s");
    if (starts_with(packet, "vCont;")) return serve_vcont(packet + 6);
    if (starts_with(packet, "vKill")) return serve_detach(rest, length);
    return answer_text("");
}

// The packets the bridge serves, by their first character. Each takes the rest of the
// packet and the packet's length; 1 when its reply went out, 0 when the client has gone.
struct PacketKind {
    char letter;
    int (*serve)(const char *rest, int length);
};

const PacketKind PACKET_KINDS[] = {
    {'?', serve_stop_reason},
    {'g', serve_read_registers},
    {'G', serve_write_registers},
    {'p', serve_read_register},
    {'P', serve_write_register},
    {'m', serve_read_memory},
    {'M', serve_write_hex},
    {'X', serve_write_binary},
    {'c', serve_continue},
    {'C', serve_continue_signal},
    {'s', serve_step},
    {'S', serve_continue_signal},
    {'Z', serve_breakpoint},
    {'z', serve_breakpoint},
    {'H', serve_set_thread},
    {'D', serve_detach},
    {'k', serve_kill},
    {'q', serve_query},
    {'Q', serve_set},
    {'v', serve_verbose},
};

enum Served { SERVE_ON, SERVE_END, SERVE_GONE };

// The kind of packet that starts with letter; nullptr for one the bridge does not support.
const PacketKind *packet_kind(char letter) {
    for (const PacketKind &kind : PACKET_KINDS)
        if (kind.letter == letter) return &kind;
    return nullptr;
}

// Serves one packet; the empty reply to a kind the bridge does not support.
Served serve_packet(int length) {
    client_leaves = 0;
    const PacketKind *kind = packet_kind(packet[0]);
    int ok = kind ? kind->serve(packet + 1, length) : answer_text("");
    if (client_leaves) return SERVE_END;
    return ok ? SERVE_ON : SERVE_GONE;
}

}  // namespace

namespace {

// Serves packets until the client leaves (1 when with D or k) or goes away.
int serve_packets() {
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

}  // namespace

int bridge_serve_client() {
    packets_reset();
    int left = serve_packets();
    // However the session ended, no INT 3 of it stays in the program.
    bridge_wait = BRIDGE_CLEANING;
    if (bridge_waiting_hook) bridge_waiting_hook(0);
    int failed = breakpoints_restore_all();
    bridge_wait = BRIDGE_SERVING;
    if (failed) {
        char text[120];
        snprintf(text, sizeof text,
                 "rmon: %d breakpoints could not be taken out: their INT 3 stays in memory\n",
                 failed);
        note(text);
    }
    return left;
}

int bridge_client_left_command() {
    return in_command && command_left;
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
