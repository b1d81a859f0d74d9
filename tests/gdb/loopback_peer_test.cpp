// The owner of a loopback connection as the socket tables give it: the connecting socket's
// row found by both of its ends and its state, never the listener's own rows; and the owner
// of a real connection to this process.
#include "gdb/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both fields are stored in network byte order, as the socket calls expect. The result of
// inet_pton is not looked at, so ip must be a valid dotted address.
sockaddr_in address(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The tables have the layout of Linux's /proc/net/tcp: one heading line, then a row for each
// socket.
const std::string TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";
const std::string TCP6_HEADER =
    "  sl  local_address                         remote_address     "
    "                   st tx_queue rx_queue tr tm->when retrnsmt  "
    " uid  timeout inode\n";
// The columns after the state up to the uid, and those after it.
const std::string MIDDLE = " 00000000:00000000 00:00000000 00000000 ";
// A row puts its uid between MIDDLE and TAIL, padded to at least five characters: "    0", "
// 1000", "65534". The spaces at the start of TAIL end the uid column.
const std::string TAIL = "        0 41234 1 0000000000000000 20 4 30 10 -1\n";

// The listener on 127.0.0.1:8080 (1F90) and its own accepted end of the connection from
// port 41394 (A1B2): rows that belong to rmon's user (0 here), never the client's owner.
const std::string LISTENER_ROWS = "   0: 0100007F:1F90 00000000:0000 0A" + MIDDLE + "    0" + TAIL +
                                  "   1: 0100007F:1F90 0100007F:A1B2 01" + MIDDLE + "    0" + TAIL;

TEST(SocketTableOwner, TheConnectingSocketsRowGivesItsOwner) {
    struct Case {
        const char *what;
        std::string table;
        const char *client_ip;
        uint16_t client_port;
        long long uid;  // -1: the table does not tell
    };
    // The same server end serves all the cases, so a row that leads to port 1F91 (8081) must not
    // match.
    const sockaddr_in server = address("127.0.0.1", 8080);
    for (const Case &c : std::vector<Case>{
             {"the client's row",
              TCP_HEADER + LISTENER_ROWS + "   2: 0100007F:A1B2 0100007F:1F90 01" + MIDDLE +
                  "65534" + TAIL,
              "127.0.0.1", 41394, 65534},
             {"lowercase hex",
              TCP_HEADER + "   2: 0100007f:a1b2 0100007f:1f90 01" + MIDDLE + " 1000" + TAIL,
              "127.0.0.1", 41394, 1000},
             {"from 127.0.0.2",
              TCP_HEADER + LISTENER_ROWS + "   2: 0200007F:A1B2 0100007F:1F90 01" + MIDDLE +
                  " 1000" + TAIL,
              "127.0.0.2", 41394, 1000},
             {"an IPv4-mapped socket in tcp6",
              TCP6_HEADER +
                  "   0: 0000000000000000FFFF00000100007F:A1B2 "
                  "0000000000000000FFFF00000100007F:1F90 01" +
                  MIDDLE + "  1000" + TAIL,
              "127.0.0.1", 41394, 1000},
             {"only the listener's rows", TCP_HEADER + LISTENER_ROWS, "127.0.0.1", 41394, -1},
             {"another client port",
              TCP_HEADER + LISTENER_ROWS + "   2: 0100007F:A1B3 0100007F:1F90 01" + MIDDLE +
                  "65534" + TAIL,
              "127.0.0.1", 41394, -1},
             {"the same port to another listener",
              TCP_HEADER + "   2: 0100007F:A1B2 0100007F:1F91 01" + MIDDLE + "65534" + TAIL,
              "127.0.0.1", 41394, -1},
             {"an IPv6 socket, not mapped",
              TCP6_HEADER +
                  "   0: 00000000000000000000000001000000:A1B2 "
                  "00000000000000000000000001000000:1F90 01" +
                  MIDDLE + "  1000" + TAIL,
              "127.0.0.1", 41394, -1},
             {"time-wait, whose uid column is 0",
              TCP_HEADER +
                  "   2: 0100007F:A1B2 0100007F:1F90 06 00000000:00000000 03:00000F6E 00000000     "
                  "0" +
                  "        0 0 3 0000000000000000\n",
              "127.0.0.1", 41394, -1},
             {"closing",
              TCP_HEADER + "   2: 0100007F:A1B2 0100007F:1F90 04" + MIDDLE + "65534" + TAIL,
              "127.0.0.1", 41394, -1},
             {"a row cut before the uid",
              TCP_HEADER + "   2: 0100007F:A1B2 0100007F:1F90 01" + MIDDLE, "127.0.0.1", 41394, -1},
             {"a uid that is no number",
              TCP_HEADER + "   2: 0100007F:A1B2 0100007F:1F90 01" + MIDDLE + "-1" + TAIL,
              "127.0.0.1", 41394, -1},
             {"a uid past 32 bits",
              TCP_HEADER + "   2: 0100007F:A1B2 0100007F:1F90 01" + MIDDLE + "4294967296" + TAIL,
              "127.0.0.1", 41394, -1},
             {"no text", "", "127.0.0.1", 41394, -1},
         }) {
        // No case expects 12345, so a call that returns true without setting uid fails the
        // comparison.
        uint32_t uid = 12345;
        bool told = socket_table_owner(c.table, address(c.client_ip, c.client_port), server, uid);
        // Folding the answer into a long long keeps -1 for "not told" apart from every 32-bit uid,
        // 4294967295 included.
        EXPECT_EQ(told ? (long long)uid : -1, c.uid) << c.what;
    }
}

TEST(LoopbackPeerUid, AConnectionFromThisProcessIsOurOwnUser) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one into a,
    // which connect then uses.
    sockaddr_in a = address("127.0.0.1", 0);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(listener, (sockaddr *)&a, size), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &size), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listener's backlog, so connect returns before
    // accept is called and one thread can play both ends.
    ASSERT_EQ(connect(client, (sockaddr *)&a, sizeof a), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    uint32_t uid = 12345;
    EXPECT_TRUE(loopback_peer_uid(accepted, uid));
    // The client socket was created by this process, so its owner is the effective user.
    EXPECT_EQ(uid, (uint32_t)geteuid());
    // A listening socket has no other end, so the answer must be false and not the listener's own
    // user.
    EXPECT_FALSE(loopback_peer_uid(listener, uid));  // no peer
    // The sockets are closed only after the lookups: a client that was closing would no longer be
    // in the established state, and its owner would not be told.
    close(accepted);
    close(client);
    close(listener);
}

}  // namespace
