// Request exchanges against a scripted monitor: exact frames, retry and recovery policies,
// and where interrupts are masked.
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "link/link.h"
#include "link/platform.h"
#include "monitor/monitor.h"
#include "platform/ports.h"
#include "tests/support/harness.h"
#include "wire/packing.h"

namespace {

class Exchanges : public HostFixture {};

const std::string SYNC_FRAME = "55 AA 03 01 FE FF";

std::vector<uint8_t> fill(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
}

TEST_F(Exchanges, ShortRequestFrames) {
    struct Case {
        std::function<int()> call;
        std::initializer_list<std::string> answers;
        const char *frame;
    } cases[] = {
        {[] { return mon_outb(0x3F8, 0x41); }, {"33"}, "55 AA 06 04 F8 03 41 BF FE"},
        {[] { return mon_outw(0x70, 0x1234); }, {"33"}, "55 AA 07 05 70 00 34 12 44 FF"},
        {[] { return mon_baud(96); }, {"33"}, "55 AA 07 08 03 60 00 00 94 FF"},
        {[] { return mon_xreq(); }, {"33"}, "55 AA 03 00 FF FF"},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.answer(c.answers);
        EXPECT_EQ(c.call(), 1) << c.frame;
        EXPECT_EQ(peer.sent_text(), c.frame);
    }
}

TEST_F(Exchanges, PortReads) {
    uint8_t byte = 0;
    peer.answer({"33 41"});
    EXPECT_EQ(mon_inb(0x3F8, byte), 1);
    EXPECT_EQ(byte, 0x41);
    EXPECT_EQ(peer.sent_text(), "55 AA 05 02 F8 03 02 FF");

    uint16_t word = 0;
    peer = ScriptedPeer();
    peer.answer({"33 F8 03"});
    EXPECT_EQ(mon_inw(0x60, word), 1);
    EXPECT_EQ(word, 0x03F8);
}

// Two bytes, low first; a bad low byte stops the word, so the byte behind it stays waiting.
TEST_F(Exchanges, ReplyWordsStopAtABadLowByte) {
    struct Case {
        const char *bytes;  // waiting, with a marker byte 5A behind the word
        int good;
        uint16_t value;  // when good
        uint16_t next;   // what uart_get finds next
    } cases[] = {
        {"34 12 5A", 1, 0x1234, 0x005A}, {"34/10 12 5A", 1, 0x1234, 0x005A},
        {"34/08 12 5A", 0, 0, 0x0012},   {"34/04 12 5A", 0, 0, 0x0012},
        {"34/02 12 5A", 0, 0, 0x0012},   {"34 12/08 5A", 0, 0, 0x005A},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        peer.preload(c.bytes);
        uint16_t value = 0xFFFF;
        EXPECT_EQ(get_reply_word(value), c.good) << c.bytes;
        if (c.good) {
            EXPECT_EQ(value, c.value) << c.bytes;
        }
        EXPECT_EQ(uart_get(), c.next) << c.bytes;
    }
}

TEST_F(Exchanges, BadPortRepliesRepeatTheRequest) {
    // A reply with a parity error is repeated at once; a reply that did not come may still
    // come, so the line is checked with SYNC before the repeat.
    uint8_t byte = 0;
    peer.answer({"33 41/04", "33", "33", "33 42"});
    EXPECT_EQ(mon_inb(0x60, byte), 1);
    EXPECT_EQ(byte, 0x42);
    std::string inb = frame_text("02 60 00");
    EXPECT_EQ(peer.events, (std::vector<std::string>{inb, inb, SYNC_FRAME, inb}));

    // A bad first byte stops the word at once; its second byte is still to come.
    uint16_t word = 0;
    peer = ScriptedPeer();
    peer.answer({"33 34/08", "33", "33 34 12"});
    EXPECT_EQ(mon_inw(0x60, word), 1);
    EXPECT_EQ(word, 0x1234);
    std::string inw = frame_text("03 60 00");
    EXPECT_EQ(peer.events, (std::vector<std::string>{inw, SYNC_FRAME, inw}));
}

TEST_F(Exchanges, PortRequestsGiveUpOnAKey) {
    key_from(0);
    uint8_t byte = 7;
    uint16_t word = 7;
    EXPECT_EQ(mon_inb(0x60, byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(mon_inw(0x60, word), 0);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(mon_outb(0x80, 1), 0);
    EXPECT_EQ(mon_outw(0x80, 1), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(key_waiting(), 1);
}

TEST_F(Exchanges, ReadMemoryRoad) {
    std::vector<uint8_t> data;
    for (int i = 0; i < 32; i++) data.push_back((uint8_t)(0x40 + i));
    peer.answer({ack_with_data(data).c_str()});
    uint8_t buf[32];
    ASSERT_EQ(mon_rmem(0xFF, 0x1000, 0x0100, 0x20, buf), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), data);
    EXPECT_EQ(timeline(), "M 55 AA 0A 07 FF 00 01 00 10 20 00 C8 FE U");
}

TEST_F(Exchanges, ZeroBlocksExpectFFFF) {
    peer.answer({"33 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"});
    uint8_t buf[16];
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 16, buf), 1);
    peer = ScriptedPeer();
    peer.answer({"33 FF FF"});
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 0, buf), 1);
    peer.answer({"33", "FF FF"});
    EXPECT_EQ(mon_wmem(0xFF, 0, 0, 0, buf), 1);
    EXPECT_EQ(peer.events.size(), 3u);  // RMEM, WMEM, and WMEM's empty data block
}

TEST_F(Exchanges, WrongChecksumRecoversWithSyncAndRepeats) {
    std::vector<uint16_t> regs(14);
    std::vector<uint8_t> wire;
    for (int i = 0; i < 14; i++) {
        regs[i] = (uint16_t)(0x1100 * i + 0x22);
        wire.push_back(regs[i] & 0xFF);
        wire.push_back(regs[i] >> 8);
    }
    std::string good = ack_with_data(wire);
    std::string bad = good.substr(0, good.size() - 2) + "00";
    peer.answer({bad.c_str(), "33", good.c_str()});
    uint16_t got[14] = {};
    ASSERT_EQ(mon_getregs(got), 1);
    EXPECT_EQ(std::vector<uint16_t>(got, got + 14), regs);
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{"55 AA 03 0A F5 FF", SYNC_FRAME, "55 AA 03 0A F5 FF"}));
    // Masked for every attempt, unmasked only at the end.
    EXPECT_EQ(timeline(), "M 55 AA 03 0A F5 FF 55 AA 03 01 FE FF M 55 AA 03 0A F5 FF U");
}

TEST_F(Exchanges, AStalledBlockRecoversAfterItsStatusReads) {
    std::vector<uint8_t> data = fill(16, 0x5A);
    peer.answer({"33 5A 5A 5A 5A 5A 5A 5A 5A", "33", ack_with_data(data).c_str()});
    uint8_t buf[16];
    ASSERT_EQ(mon_rmem(0xFF, 0x1000, 0, 16, buf), 1);
    ASSERT_EQ(peer.events.size(), 3u);
    EXPECT_EQ(peer.events[1], SYNC_FRAME);
    size_t frame_end = 12, sync_start = 13;
    // ACK and 8 bytes take a read each, the 9th byte 65,536 empty reads; the receiver is then
    // drained until quiet for another 65,536 reads before SYNC's first byte.
    EXPECT_EQ(peer.tick_of(sync_start) - peer.tick_of(frame_end), 1 + 8 + 65536 + 65536 + 1u);
}

TEST_F(Exchanges, TheRestOfABadBlockIsDiscardedBeforeRecovery) {
    // A block with a wrong checksum and bytes still coming behind it: without the drain the
    // stale bytes would answer the recovery SYNC and the exchange would run one byte behind.
    std::vector<uint8_t> data = fill(4, 0x11);
    std::string bad = "33 11 11 11 11 00 00 ~10 33 EE EE 33";
    peer.answer({bad, "33", ack_with_data(data)});
    uint8_t buf[4];
    ASSERT_EQ(mon_rmem(0xFF, 0, 0, 4, buf), 1);
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{frame_text("07 FF 00 00 00 00 04 00"), SYNC_FRAME,
                                        frame_text("07 FF 00 00 00 00 04 00")}));
}

TEST_F(Exchanges, ALateChecksumThatPassesForTheSyncsAckIsCaughtByTheQuietAfterIt) {
    // A data byte was lost: the monitor still waits for one when the host gives the block up,
    // takes the recovery SYNC's first byte as it, and sends its checksum, 33 14. Its 33 passes
    // for the SYNC's ACK, but the 14 behind it shows that the ends are not in step yet.
    std::vector<uint8_t> data = hex_bytes("01 02 03 04");
    std::string wmem = frame_text("06 FF 00 00 00 10 04 00");
    peer.answer({"33", "", "33 14", "33", "33", checksum_text(data).c_str()});
    ASSERT_EQ(mon_wmem(0xFF, 0x1000, 0, 4, data.data()), 1);
    EXPECT_EQ(peer.events, (std::vector<std::string>{wmem, hex_text(data), SYNC_FRAME, SYNC_FRAME,
                                                     wmem, hex_text(data)}));
}

TEST_F(Exchanges, MissingChecksumBytesFailTheBlock) {
    // The data sum to 0xFFFF, checksum 0x0000: missing bytes read as 0x00 would pass.
    std::vector<uint8_t> ones = fill(257, 0xFF);
    std::string reply = "33 " + hex_text(ones);
    peer.answer({reply.c_str(), "33", reply + " 00 00"});
    static uint8_t buf[257];
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 257, buf), 1);
    EXPECT_EQ(peer.events.size(), 3u);  // no checksum, SYNC, then again
    peer = ScriptedPeer();
    peer.answer({reply + " 00", "33", reply + " 00 00"});  // the high byte missing
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 257, buf), 1);
    EXPECT_EQ(peer.events.size(), 3u);

    peer = ScriptedPeer();
    peer.answer({"33 01 02", "33", "33 01 02 FC FF"});
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 2, buf), 1);
    EXPECT_EQ(peer.events.size(), 3u);  // no checksum, SYNC, then again
}

TEST_F(Exchanges, WriteBlocksSendDataAfterTheAck) {
    std::vector<uint8_t> data = hex_bytes("68 65 6C 6C 6F");
    peer.answer({"33", checksum_text(data).c_str()});
    ASSERT_EQ(mon_wmem(0x04, 0x0004, 0x1000, 5, data.data()), 1);
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{frame_text("06 04 00 10 04 00 05 00"), hex_text(data)}));

    uint16_t regs[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0x0202};
    std::vector<uint8_t> wire;
    for (uint16_t r : regs) {
        wire.push_back(r & 0xFF);
        wire.push_back(r >> 8);
    }
    peer = ScriptedPeer();
    peer.answer({"33", "00 00", "33", "33", checksum_text(wire).c_str()});
    ASSERT_EQ(mon_setregs(regs), 1);
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{"55 AA 03 0B F4 FF", hex_text(wire), SYNC_FRAME,
                                        "55 AA 03 0B F4 FF", hex_text(wire)}));
}

TEST_F(Exchanges, BlockTransfersGiveUpOnAKeyWithInterruptsUnmasked) {
    key_from(0);
    uint8_t buf[4];
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 4, buf), 0);
    EXPECT_EQ(mon_wmem(0xFF, 0, 0, 4, buf), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(timeline(), "M U M U");
    EXPECT_EQ(key_waiting(), 1);
}

// A block given up part way may still be coming: the next request checks the line first.
TEST_F(Exchanges, AGivenUpBlockLeavesTheLineToBeCheckedFirst) {
    peer.answer({"33 01 02", "33", "33 41"});
    key_from(10000);  // pressed while the host waits for the third data byte
    uint8_t buf[4];
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 4, buf), 0);
    key_from(ScriptedKeyboard::NEVER);
    uint8_t value = 0;
    EXPECT_EQ(mon_inb(0x60, value), 1);
    EXPECT_EQ(value, 0x41);
    EXPECT_EQ(peer.events, (std::vector<std::string>{frame_text("07 FF 00 00 00 00 04 00"),
                                                     SYNC_FRAME, frame_text("02 60 00")}));
}

TEST_F(Exchanges, CallCompletion) {
    struct Case {
        const char *answer;
        int result;
    } cases[] = {{"33 33", 1}, {"33 00", 0}, {"33 45", 0}, {"33 ~500000 33", 1}};
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        masks.clear();
        peer.answer({c.answer});
        EXPECT_EQ(mon_call(0x1F80, 0), c.result) << c.answer;
        EXPECT_EQ(timeline(), "M 55 AA 07 09 00 00 80 1F 57 FF U") << c.answer;
    }
}

// A call given up, before its frame was acknowledged or while its completion byte is awaited:
// interrupts are unmasked, and the monitor may still answer the CALL or send its completion
// byte, so the next request first resynchronises with a SYNC of its own.
TEST_F(Exchanges, AGivenUpCallUnmasksAndTheNextRequestResynchronises) {
    const std::string call = "55 AA 07 09 00 00 80 1F 57 FF";
    struct Case {
        const char *answer;  // to the CALL frame
        uint64_t key;        // tick from which a key is waiting
    } cases[] = {
        {"", 100},          // no ACK: given up at the next attempt
        {"00", 100},        // a wrong answer, then quiet: given up likewise
        {"33", 100},        // acknowledged: given up in the completion wait
        {"33 00/08", 100},  // a bad completion byte, then nothing
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        masks.clear();
        peer.answer({c.answer, "33", "33"});
        key_from(c.key);
        EXPECT_EQ(mon_call(0x1F80, 0), 0) << c.answer;
        EXPECT_EQ(platform_interrupts_masked(), 0) << c.answer;
        EXPECT_EQ(timeline(), "M " + call + " U") << c.answer;
        key_from(peer.now + 2000000);  // a host that waits on is given up, not waited for
        EXPECT_EQ(mon_sync(), 1) << c.answer;
        EXPECT_EQ(timeline(), "M " + call + " U " + SYNC_FRAME + " " + SYNC_FRAME) << c.answer;
        EXPECT_EQ(peer.events, (std::vector<std::string>{call, SYNC_FRAME, SYNC_FRAME}))
            << c.answer;
    }
}

TEST_F(Exchanges, AKeyEndsTheCompletionWaitAtTheNextLook) {
    peer.answer({"33"});
    key_from(100);
    EXPECT_EQ(mon_call(0x1F80, 0), 0);
    EXPECT_EQ(peer.events.size(), 1u);
    EXPECT_EQ(platform_interrupts_masked(), 0);
    // The frame, its ACK, and the wait up to the first look at the key: 100,000 status reads
    // (100 ms at 9600) after the link started counting, the ACK's read among them.
    EXPECT_EQ(peer.now, 10u + 1 + 99999);
}

// Status reads a look at the key comes within, at 9600: 100 ms of line time.
constexpr uint64_t LOOK_READS = 100000;

// A wait for a reply, a completion or a checksum ends at the next look at the key, however
// long the wait would have been, and leaves the line to be checked before the next request.
TEST_F(Exchanges, AKeyEndsAReplyWaitAtTheNextLook) {
    uint8_t byte = 0;
    uint16_t word = 0;
    uint8_t buf[4];
    struct Case {
        const char *what;
        std::function<int()> call;
        const char *answer;  // the monitor's, then silence
        std::string frame;
    } cases[] = {
        {"INB's reply", [&] { return mon_inb(0x60, byte); }, "33", frame_text("02 60 00")},
        {"INW's second byte", [&] { return mon_inw(0x60, word); }, "33 12", frame_text("03 60 00")},
        {"CALL's completion", [] { return mon_call(0x1F80, 0); }, "33",
         frame_text("09 00 00 80 1F")},
        {"RMEM's checksum", [&] { return mon_rmem(0xFF, 0, 0, 4, buf); }, "33 01 02 03 04",
         frame_text("07 FF 00 00 00 00 04 00")},
        {"RMEM's checksum, high byte", [&] { return mon_rmem(0xFF, 0, 0, 4, buf); },
         "33 01 02 03 04 F5", frame_text("07 FF 00 00 00 00 04 00")},
    };
    for (const Case &c : cases) {
        peer = ScriptedPeer();
        link_start();
        peer.answer({c.answer, "33", "33"});
        key_from(1000);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_LE(peer.now, 1000 + LOOK_READS) << c.what;
        EXPECT_EQ(platform_interrupts_masked(), 0) << c.what;
        key_from(ScriptedKeyboard::NEVER);
        EXPECT_EQ(mon_sync(), 1) << c.what;
        EXPECT_EQ(peer.events, (std::vector<std::string>{c.frame, SYNC_FRAME, SYNC_FRAME}))
            << c.what;
    }
}

// A block that trickles in, a byte every 20,000 status reads (50 bytes a second at 9600): a
// key part way ends it at the next look, not at the block's end, and the next request first
// resynchronises once the rest of the block has passed.
TEST_F(Exchanges, AKeyEndsATricklingBlockPartWay) {
    std::string trickle = "33";
    std::vector<uint8_t> data;
    for (int i = 0; i < 16; i++) {
        data.push_back((uint8_t)(0xA0 + i));
        trickle += " ~20000 " + hex_text({data.back()});
    }
    trickle += " " + checksum_text(data);
    peer.answer({trickle, "33", "33 41"});
    key_from(100000);  // with the fifth byte
    uint8_t buf[16];
    EXPECT_EQ(mon_rmem(0xFF, 0, 0, 16, buf), 0);
    EXPECT_LE(peer.now, 100000 + LOOK_READS);
    EXPECT_LT(peer.now, 16 * 20000u);  // the block's end
    EXPECT_EQ(timeline(), "M " + frame_text("07 FF 00 00 00 00 10 00") + " U");
    key_from(ScriptedKeyboard::NEVER);
    uint8_t value = 0;
    EXPECT_EQ(mon_inb(0x60, value), 1);
    EXPECT_EQ(value, 0x41);
    EXPECT_EQ(peer.events, (std::vector<std::string>{frame_text("07 FF 00 00 00 00 10 00"),
                                                     SYNC_FRAME, frame_text("02 60 00")}));
}

// A block to the target stopped by a key: no byte goes out after the look that found it. At
// 75 baud a character is longer than a look's 100 ms: the key is looked at before every byte.
// The monitor, still waiting for the rest of the block, takes the first SYNCs of the resync
// as data; the answer they draw (the checksum of the garbled block) is no ACK followed by
// quiet, and the resync goes on until the ends are in step.
TEST_F(Exchanges, AKeyStopsABlockToTheTargetPartWay) {
    divisor = 1536;
    link_start();
    std::vector<uint8_t> data;
    for (int i = 0; i < 16; i++) data.push_back((uint8_t)(0x10 + i));
    std::string wmem = frame_text("06 FF 00 00 00 10 10 00");
    // The frame's 13 bytes and the ACK take a status read each, then one per data byte.
    peer.answer({"33", "12 34", "33", "33 41"});
    key_from(13 + 1 + 4);
    EXPECT_EQ(mon_wmem(0xFF, 0x1000, 0, 16, data.data()), 0);
    EXPECT_EQ(timeline(), "M " + wmem + " 10 11 12 13 U");
    key_from(ScriptedKeyboard::NEVER);
    uint8_t value = 0;
    EXPECT_EQ(mon_inb(0x60, value), 1);
    EXPECT_EQ(value, 0x41);
    // Two SYNCs complete the monitor's block; the third is answered.
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{wmem, "10 11 12 13 " + SYNC_FRAME + " " + SYNC_FRAME,
                                        SYNC_FRAME, frame_text("02 60 00")}));
}

}  // namespace

namespace {

// The packed block of plain, as the monitor sends it and the host sends it (CRC-32 of plain
// unless one is given).
std::vector<uint8_t> packed(const std::vector<uint8_t> &plain, int64_t crc = -1) {
    std::vector<uint8_t> block(PACK_BLOCK_MAX);
    uint32_t c = crc >= 0 ? (uint32_t)crc : (uint32_t)crc32(0, plain.data(), (uInt)plain.size());
    block.resize(pack_block(plain.data(), (uint16_t)plain.size(), c, block.data()));
    return block;
}

// A packed block with its bytes given as hex, CRC-32 and all.
std::string raw_block(const char *hex) {
    return ack_with_data(hex_bytes(hex));
}

}  // namespace

// RPACK and WPACK: the block checked by its header before the body comes, by the checksum,
// the decoding and the CRC-32; any fault is a lost block, repeated after a SYNC.
TEST_F(Exchanges, PackedBlocksAreCheckedEndToEnd) {
    static std::vector<uint8_t> zeros(4096, 0), sevens(16, 7), buf(4096);
    static const std::vector<uint8_t> digits = hex_bytes("31 32 33 34 35 36 37 38 39");
    static int differs;
    const std::string rpack = frame_text("0E FF 00 00 00 10 00 10");
    const std::string rpack16 = frame_text("0E FF 00 00 00 10 10 00");
    const std::string wpack16 = frame_text("0F FF 00 00 00 10 10 00");
    const std::string sevens_block = hex_text(packed(sevens));
    std::string good = ack_with_data(packed(zeros)), good16 = ack_with_data(packed(sevens));
    struct Case {
        const char *what;
        std::function<int()> call;
        std::vector<std::string> answers;
        std::vector<std::string> events;
        const std::vector<uint8_t> *read;  // what the read must leave in buf
    } cases[] = {
        {"4096 zeros as one run",
         [] { return mon_rpack(0xFF, 0x1000, 0, 4096, buf.data()); },
         {good},
         {rpack},
         &zeros},
        {"a CRC-32 that is not the bytes'",
         [] { return mon_rpack(0xFF, 0x1000, 0, 4096, buf.data()); },
         {ack_with_data(packed(zeros, 0x12345678)), "33", good},
         {rpack, SYNC_FRAME, rpack},
         &zeros},
        {"a kind of 02: the header is refused",
         [] { return mon_rpack(0xFF, 0x1000, 0, 4096, buf.data()); },
         {raw_block("02 03 00 8F FF 00 00 00 00 00"), "33", good},
         {rpack, SYNC_FRAME, rpack},
         &zeros},
        {"a body as long as the count: refused before it comes",
         [] { return mon_rpack(0xFF, 0x1000, 0, 16, buf.data()); },
         {"33 01 10 00 " + hex_text(std::vector<uint8_t>(20, 7)), "33", good16},
         {rpack16, SYNC_FRAME, rpack16},
         &sevens},
        {"a run past the count",
         [] { return mon_rpack(0xFF, 0x1000, 0, 16, buf.data()); },
         {raw_block("01 03 00 80 10 07 00 00 00 00"), "33", good16},
         {rpack16, SYNC_FRAME, rpack16},
         &sevens},
        {"two bytes swapped: the checksum passes, the CRC-32 does not",
         [] { return mon_rpack(0xFF, 0x1000, 0, 9, buf.data()); },
         {raw_block("00 09 00 32 31 33 34 35 36 37 38 39 26 39 F4 CB"), "33",
          ack_with_data(packed(digits))},
         {frame_text("0E FF 00 00 00 10 09 00"), SYNC_FRAME, frame_text("0E FF 00 00 00 10 09 00")},
         &digits},
        {"a checksum that does not match",
         [] { return mon_rpack(0xFF, 0x1000, 0, 16, buf.data()); },
         {good16.substr(0, good16.size() - 2) + "00", "33", good16},
         {rpack16, SYNC_FRAME, rpack16},
         &sevens},
        {"WPACK",
         [] { return mon_wpack(0xFF, 0x1000, 0, 16, sevens.data(), differs); },
         {"33", checksum_text(packed(sevens))},
         {wpack16, sevens_block},
         nullptr},
        {"WPACK answered with a checksum that cannot match",
         [] { return mon_wpack(0xFF, 0x1000, 0, 16, sevens.data(), differs); },
         {"33", "FF FF", "33", "33", checksum_text(packed(sevens))},
         {wpack16, sevens_block, SYNC_FRAME, wpack16, sevens_block},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer = ScriptedPeer();
        for (const std::string &a : c.answers) peer.answer({a});
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(peer.events, c.events);
        if (c.read) {
            EXPECT_TRUE(std::equal(c.read->begin(), c.read->end(), buf.begin()));
        }
    }
}

// The first byte of a DIGEST's or an RPACK's block comes after the monitor's work on the
// block: a slow CPU's 4 KB takes longer than a data byte's wait, never longer than an answer's.
TEST_F(Exchanges, TheMonitorsWorkOnABlockGetsAnAnswerWait) {
    std::vector<uint8_t> zeros(16, 0), buf(16);
    peer.answer({"33 ~200000 " + hex_text(packed(zeros)) + " " + checksum_text(packed(zeros))});
    EXPECT_EQ(mon_rpack(0xFF, 0x1000, 0, 16, buf.data()), 1);
    EXPECT_EQ(peer.events.size(), 1u);
    peer = ScriptedPeer();
    uint32_t crc = 0;
    peer.answer({"33 ~200000 26 39 F4 CB " + checksum_text(hex_bytes("26 39 F4 CB"))});
    EXPECT_EQ(mon_digest(0xFF, 0x1000, 0, 9, crc), 1);
    EXPECT_EQ(crc, 0xCBF43926u);
    EXPECT_EQ(peer.events.size(), 1u);
}

// A WPACK the monitor keeps answering with the complement of its checksum (memory that does
// not hold what is written) fails after the fourth write, and says so.
TEST_F(Exchanges, AWriteTheMemoryDoesNotHoldFailsAfterItsRewrites) {
    std::vector<uint8_t> sevens(16, 7);
    std::vector<uint8_t> block = packed(sevens);
    uint16_t sum = 0;
    for (uint8_t b : block) sum = (uint16_t)(sum + b);
    std::string refused = hex_text({(uint8_t)sum, (uint8_t)(sum >> 8)});
    for (int i = 0; i < 4; i++) peer.answer({"33", refused, "33"});
    int differs = 0;
    EXPECT_EQ(mon_wpack(0xFF, 0x1000, 0, 16, sevens.data(), differs), 0);
    EXPECT_EQ(differs, 1);
    std::string wpack = frame_text("0F FF 00 00 00 10 10 00");
    EXPECT_EQ(peer.events,
              (std::vector<std::string>{wpack, hex_text(block), SYNC_FRAME, wpack, hex_text(block),
                                        SYNC_FRAME, wpack, hex_text(block), SYNC_FRAME, wpack,
                                        hex_text(block)}));
}

// RUN and STEP: the stop block after a wait of any length; the operator's key breaks a RUN in
// (one 03 byte) and takes the stop block that answers it; it ends a STEP's wait, and a break-in
// nothing answers, leaving the line to be checked.
TEST_F(Exchanges, RunsStopWithTheirBlockAndAKeyBreaksIn) {
    const std::string run = frame_text("10"), step = frame_text("11");
    struct Case {
        const char *what;
        uint8_t code;
        std::vector<std::string> answers;
        uint64_t key;  // tick from which a key is waiting
        int result;
        uint8_t reason, detail;
        std::vector<std::string> events;
    } cases[] = {
        {"a step", STEP, {"33 02 01 FC FF"}, ScriptedKeyboard::NEVER, 1, 2, 1, {step}},
        {"a run that stops after a long while",
         RUN,
         {"33 ~3000000 01 03 FB FF"},
         ScriptedKeyboard::NEVER,
         1,
         1,
         3,
         {run}},
        {"a key breaks the run in", RUN, {"33", "06 00 F9 FF"}, 1000000, 1, 6, 0, {run, "03"}},
        {"a break-in nothing answers", RUN, {"33", "", "33"}, 1000000, 0, 0, 0, {run, "03"}},
        {"a key ends a step's wait", STEP, {"33"}, 1000000, 0, 0, 0, {step}},
        {"a stop block with a bad checksum",
         RUN,
         {"33 01 03 FB FE"},
         ScriptedKeyboard::NEVER,
         0,
         0,
         0,
         {run}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer = ScriptedPeer();
        link_start();  // in step, whatever the case before left
        for (const std::string &a : c.answers) peer.answer({a});
        key_from(c.key);
        uint8_t reason = 0xEE, detail = 0xEE;
        EXPECT_EQ(mon_run(c.code, reason, detail), c.result);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(peer.events, c.events);
        EXPECT_EQ(platform_interrupts_masked(), 0);
    }
    // The break-in nobody answered left the line to be checked: the next request syncs first.
    peer = ScriptedPeer();
    key_from(ScriptedKeyboard::NEVER);
    peer.answer({"33", "33"});
    EXPECT_EQ(mon_sync(), 1);
}

// A frame the monitor refuses again and again with a clean 00 is told to the refusal hook once
// (a card beyond its memory), not for a refusal now and then, nor for a line that garbles it.
TEST_F(Exchanges, ARequestRefusedAgainAndAgainIsToldOnce) {
    static std::vector<std::string> told;
    told.clear();
    link_refused_hook = [](const uint8_t *payload, int length) {
        told.push_back(hex_text(std::vector<uint8_t>(payload, payload + length)));
    };
    struct Case {
        const char *what;
        std::string refusal;  // each answer before the ACK
        int refusals;
        size_t told;
    } cases[] = {
        {"twenty clean refusals", "00", 20, 1},
        {"seven", "00", 7, 0},
        {"twenty with a framing error", "00/08", 20, 0},
    };
    uint8_t buf[4];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        peer = ScriptedPeer();
        link_start();
        for (int i = 0; i < c.refusals; i++) peer.answer({c.refusal});
        peer.answer({ack_with_data({1, 2, 3, 4})});
        EXPECT_EQ(mon_rmem(0x04, 0x0020, 0, 4, buf), 1);
        ASSERT_EQ(told.size(), c.told);
        if (c.told) {
            EXPECT_EQ(told[0], "07 04 00 00 20 00 04 00");
        }
    }
    link_refused_hook = nullptr;
}
