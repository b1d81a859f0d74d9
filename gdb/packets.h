// The packet layer of GDB's remote protocol over the client connection: $data#checksum
// packets, the + and - acknowledgements until the client turns them off, and the bytes the
// client sends outside a packet.
#pragma once

// The longest packet data the bridge takes or sends (advertised to GDB as PacketSize).
constexpr int PACKET_SIZE = 0x2000;

enum PacketResult {
    PACKET_GOT,       // a packet with a good checksum is in the buffer (acknowledged)
    PACKET_OVERLONG,  // a packet longer than PACKET_SIZE came and was dropped (acknowledged)
    PACKET_GONE,      // the client closed the connection
};

// A new client: acknowledgements on, nothing received yet.
void packets_reset();

// From the next packet on, neither end acknowledges.
void packets_stop_acks();

// Waits for the next packet and puts its data into buf (PACKET_SIZE + 1 bytes, zero ended);
// length is its length. Packets with a bad checksum are refused with - and waited past.
PacketResult get_packet(char *buf, int &length);

// Sends data as one packet; while acknowledgements are on, sends it again on - and waits a
// bounded time for +. 1 when it went out, 0 when the client has gone.
int put_packet(const char *data, int length);

// Sends a zero-ended text as one packet.
int put_text(const char *text);

// Takes in what the client sent while a packet is being served, without waiting; 1 when it
// asks to stop the work under way: Ctrl-C, the start of another packet (it gave up waiting
// for this reply), or the client gone. The - that GDB sends while it waits is not such a sign.
int client_broke_in();

// Before the reply to a packet: drops the - and Ctrl-C the client sent while it waited. 1
// when the reply is still awaited, 0 when the client has moved on to another packet (the
// reply would be taken for that one's) or has gone.
int reply_awaited();

// Takes in what the client sent, without waiting; 1 when it held a - outside a packet: a
// client that got nothing for its time-out (GDB's remotetimeout) and still waits for its
// reply. The -s are dropped.
int client_timed_out();

// Takes away the Ctrl-C that the client sent before its next packet, once it has done its
// work (broken a run in); 1 when there was one.
int client_ctrl_c_take();

// Packets refused for a bad checksum since packets_reset.
int packets_refused();
