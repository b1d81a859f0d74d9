// Who connected to a TCP listener on loopback: Linux's socket tables (/proc/net/tcp, and
// /proc/net/tcp6 for IPv4-mapped sockets) list the connecting socket too, by its own address,
// with the user that created it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// Looks up, in the text of a socket table, the established connection whose own end is
// client and whose far end is server (written as the table writes them, in IPv4 or
// IPv4-mapped IPv6 form); true with its owner in uid when the table has that row.
bool socket_table_owner(const std::string &table, const sockaddr_in &client,
                        const sockaddr_in &server, uint32_t &uid);

// The user that created the socket at the other end of fd, a TCP connection on loopback that
// this process accepted; false when the socket tables do not tell.
bool loopback_peer_uid(int fd, uint32_t &uid);
