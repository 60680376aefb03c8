// The account behind a TCP connection made on this computer, for servers on the loopback
// address that answer only the programs of their own account: any account can connect to
// 127.0.0.1, and a secret given on a command line is no secret from the others.
//
// Linux: the kernel's socket table, asked through sock_diag (NETLINK_SOCK_DIAG) for the one TCP
// socket whose own end is the client's address and whose other end is the server's; the
// socket's owner is the account that created it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace lumenvale::platform {

// The user id of the account that owns the client's socket of the TCP connection from `client`
// to `server` (both ends on this computer); none when the system knows no such connection (it
// has closed, or the question could not be asked).
std::optional<std::uint32_t> tcp_client_account(const boost::asio::ip::tcp::endpoint& client,
                                                const boost::asio::ip::tcp::endpoint& server);

// Whether that account is this process's own (its effective user); false when it is unknown.
bool tcp_client_is_own_account(const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& server);

}  // namespace lumenvale::platform
