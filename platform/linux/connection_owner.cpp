#include "platform/src/connection_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

namespace {

// Writes an address in the kernel's form for a socket id: four 32-bit words, the IPv4 address
// in the first.
void put_address(const boost::asio::ip::address& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&words[0], bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

}  // namespace

std::optional<std::uint32_t> tcp_client_account(const boost::asio::ip::tcp::endpoint& client,
                                                const boost::asio::ip::tcp::endpoint& server) {
    if (client.address().is_v4() != server.address().is_v4()) return std::nullopt;
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return std::nullopt;
    // The kernel answers while it takes the request; the limit only keeps a broken answer from
    // holding the caller.
    timeval limit{1, 0};
    (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // One exact lookup (no dump): the socket whose own end is the client's.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(client.port());
    message.request.id.idiag_dport = htons(server.port());
    put_address(client.address(), message.request.id.idiag_src);
    put_address(server.address(), message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = ::recv(diag.get(), answer, sizeof answer, 0);
    if (got < 0) return std::nullopt;
    // One answer: the socket, or an error (none has those ends).
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<int>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket that no process holds any more (closed, or waiting out its last packets) has no
    // owner to tell: some kernels report the administrator for it.
    if (found->idiag_inode == 0) return std::nullopt;
    if (found->id.idiag_sport != htons(client.port()) ||
        found->id.idiag_dport != htons(server.port()))
        return std::nullopt;
    return found->idiag_uid;
}

bool tcp_client_is_own_account(const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& server) {
    const auto owner = tcp_client_account(client, server);
    return owner && *owner == ::geteuid();
}

}  // namespace lumenvale::platform
