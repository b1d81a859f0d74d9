// The peer's user, read from the kernel's socket tables.
#include "gdb/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

const char ESTABLISHED[] = "01";  // the table's state column for a connected socket
constexpr int UID_FIELD = 7;      // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid

// An address as the tables write it: the address's words in hex as they lie in memory, a
// colon, the port in hex; IPv4-mapped for tcp6.
std::string table_address(const sockaddr_in &a, bool mapped) {
    char text[48];
    if (mapped)
        snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, (unsigned)htonl(0xFFFF),
                 (unsigned)a.sin_addr.s_addr, (unsigned)ntohs(a.sin_port));
    else
        snprintf(text, sizeof text, "%08X:%04X", (unsigned)a.sin_addr.s_addr,
                 (unsigned)ntohs(a.sin_port));
    return text;
}

// The row's uid column when it is the connection from local to remote, established.
bool row_owner(const std::string &row, const std::string &local, const std::string &remote,
               uint32_t &uid) {
    std::istringstream fields(row);
    std::string field[UID_FIELD + 1];
    for (std::string &f : field)
        if (!(fields >> f)) return false;
    if (strcasecmp(field[1].c_str(), local.c_str()) ||
        strcasecmp(field[2].c_str(), remote.c_str()) || field[3] != ESTABLISHED)
        return false;
    const std::string &digits = field[UID_FIELD];
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = strtoul(digits.c_str(), nullptr, 10);
    if (value > UINT32_MAX) return false;
    uid = (uint32_t)value;
    return true;
}

// The whole text of a file under /proc (whose size says nothing); empty when it cannot be read.
std::string read_table(const char *path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return n < 0 ? std::string() : text;
}

}  // namespace

bool socket_table_owner(const std::string &table, const sockaddr_in &client,
                        const sockaddr_in &server, uint32_t &uid) {
    for (bool mapped : {false, true}) {
        std::string local = table_address(client, mapped), remote = table_address(server, mapped);
        std::istringstream rows(table);
        for (std::string row; std::getline(rows, row);)
            if (row_owner(row, local, remote, uid)) return true;
    }
    return false;
}

bool loopback_peer_uid(int fd, uint32_t &uid) {
    sockaddr_in client{}, server{};
    socklen_t client_size = sizeof client, server_size = sizeof server;
    if (getpeername(fd, (sockaddr *)&client, &client_size) != 0 ||
        getsockname(fd, (sockaddr *)&server, &server_size) != 0 || client.sin_family != AF_INET ||
        server.sin_family != AF_INET)
        return false;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"})
        if (socket_table_owner(read_table(path), client, server, uid)) return true;
    return false;
}
