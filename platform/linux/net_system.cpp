#include "platform/src/net_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "lumenvale-net/src/net.h"
#include "platform/src/os_error.h"
#include "platform/src/threads.h"

namespace lumenvale::platform {

namespace {

using net::NativeSocket;
using net::SocketError;
using net::SocketErrorKind;
using net::UdpEndpoint;

SocketError error_of(int code) {
    SocketErrorKind kind = SocketErrorKind::other;
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            kind = SocketErrorKind::would_block;
            break;
        case EINTR:
            kind = SocketErrorKind::interrupted;
            break;
        case ENETUNREACH:
        case ENETRESET:
        case ECONNRESET:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            kind = SocketErrorKind::icmp_left;
            break;
        case EADDRINUSE:
            kind = SocketErrorKind::address_in_use;
            break;
        case EMSGSIZE:
            kind = SocketErrorKind::message_too_long;
            break;
        default:
            break;
    }
    return {kind, std::error_code(code, std::generic_category())};
}

SocketError last_error() {
    return error_of(errno);
}

socklen_t to_native(const UdpEndpoint& endpoint, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (endpoint.ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(endpoint.port);
        address->sin6_flowinfo = htonl(endpoint.flow_info);
        address->sin6_scope_id = endpoint.scope_id;
        std::memcpy(&address->sin6_addr, endpoint.ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(endpoint.port);
    std::memcpy(&address->sin_addr, endpoint.ip.data(), 4);
    return sizeof(sockaddr_in);
}

UdpEndpoint from_native(const sockaddr* native) {
    UdpEndpoint endpoint;
    if (native->sa_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(native);
        endpoint.ipv6 = true;
        endpoint.port = ntohs(address->sin6_port);
        endpoint.flow_info = ntohl(address->sin6_flowinfo);
        endpoint.scope_id = address->sin6_scope_id;
        std::memcpy(endpoint.ip.data(), &address->sin6_addr, 16);
    } else {
        const auto* address = reinterpret_cast<const sockaddr_in*>(native);
        endpoint.port = ntohs(address->sin_port);
        std::memcpy(endpoint.ip.data(), &address->sin_addr, 4);
    }
    return endpoint;
}

class SystemSocket final : public net::DatagramSocket {
  public:
    explicit SystemSocket(int fd) : fd_(fd) {}

    std::expected<void, SocketError> bind(const UdpEndpoint& at) override {
        sockaddr_storage storage;
        const socklen_t size = to_native(at, storage);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    std::expected<void, SocketError> set_non_blocking() override {
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    void set_buffers(int bytes) override {
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    std::expected<UdpEndpoint, SocketError> local_address() const override {
        sockaddr_storage storage{};
        socklen_t size = sizeof storage;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
            return std::unexpected(last_error());
        }
        return from_native(reinterpret_cast<sockaddr*>(&storage));
    }

    std::expected<void, SocketError> connect(const UdpEndpoint& to) override {
        sockaddr_storage storage;
        const socklen_t size = to_native(to, storage);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    std::expected<std::size_t, SocketError> send_to(base::ByteView payload,
                                                    const UdpEndpoint& to) override {
        if (payload.size() > INT_MAX) return std::unexpected(error_of(EMSGSIZE));
        sockaddr_storage storage;
        const socklen_t size = to_native(to, storage);
        const ssize_t sent = ::sendto(fd_.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&storage), size);
        if (sent < 0) return std::unexpected(last_error());
        return static_cast<std::size_t>(sent);
    }

    std::expected<std::size_t, SocketError> send(base::ByteView payload) override {
        const ssize_t sent = ::send(fd_.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
        if (sent < 0) return std::unexpected(last_error());
        return static_cast<std::size_t>(sent);
    }

    std::expected<net::UdpReceived, SocketError> receive_from(
        base::MutableByteView buffer) override {
        sockaddr_storage storage{};
        socklen_t size = sizeof storage;
        const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&storage), &size);
        if (got < 0) return std::unexpected(last_error());
        return net::UdpReceived{static_cast<std::size_t>(got),
                                from_native(reinterpret_cast<sockaddr*>(&storage))};
    }

    NativeSocket native() const override { return fd_.get(); }

    net::UdpBatchSent send_batch(std::span<const net::UdpOutgoing> datagrams) override {
        // Messages: a run of datagrams to one address, all of one size but the last, which may
        // be shorter, goes as one message the system cuts (UDP segmentation); each datagram is
        // one piece of the message's gather list.
        struct Message {
            std::size_t first = 0;
            std::size_t count = 0;
        };
        std::vector<Message> messages;
        std::vector<iovec> pieces(datagrams.size());
        std::vector<sockaddr_storage> addresses;
        std::vector<socklen_t> address_sizes;
        for (std::size_t i = 0; i < datagrams.size();) {
            const std::size_t size = datagrams[i].payload.size();
            std::size_t count = 1, total = size;
            while (segmenting_ && size > 0 && i + count < datagrams.size() &&
                   count < most_segments && datagrams[i + count - 1].payload.size() == size &&
                   datagrams[i + count].payload.size() <= size &&
                   datagrams[i + count].payload.size() > 0 &&
                   total + datagrams[i + count].payload.size() <= most_segmented_bytes &&
                   net::same_endpoint(datagrams[i + count].to, datagrams[i].to)) {
                total += datagrams[i + count].payload.size();
                ++count;
            }
            messages.push_back({i, count});
            i += count;
        }
        addresses.resize(messages.size());
        address_sizes.resize(messages.size());
        std::vector<mmsghdr> headers(messages.size());
        std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls(messages.size());
        for (std::size_t m = 0; m < messages.size(); ++m) {
            const Message& message = messages[m];
            for (std::size_t k = 0; k < message.count; ++k) {
                const base::ByteView payload = datagrams[message.first + k].payload;
                pieces[message.first + k] = {const_cast<std::uint8_t*>(payload.data()),
                                             payload.size()};
            }
            address_sizes[m] = to_native(datagrams[message.first].to, addresses[m]);
            msghdr& header = headers[m].msg_hdr;
            header.msg_name = &addresses[m];
            header.msg_namelen = address_sizes[m];
            header.msg_iov = &pieces[message.first];
            header.msg_iovlen = message.count;
            if (message.count > 1) {
                header.msg_control = controls[m].data();
                header.msg_controllen = controls[m].size();
                cmsghdr* control = CMSG_FIRSTHDR(&header);
                control->cmsg_level = IPPROTO_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment =
                    static_cast<std::uint16_t>(datagrams[message.first].payload.size());
                std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
            }
        }
        net::UdpBatchSent result;
        for (std::size_t m = 0; m < messages.size();) {
            const int sent = ::sendmmsg(fd_.get(), headers.data() + m,
                                        static_cast<unsigned>(messages.size() - m), MSG_NOSIGNAL);
            if (sent > 0) {
                for (int k = 0; k < sent; ++k) result.sent += messages[m + k].count;
                m += static_cast<std::size_t>(sent);
                continue;
            }
            const int code = errno;
            if (code == EINTR) continue;
            const Message& message = messages[m];
            if (message.count > 1 && (code == EIO || code == EINVAL || code == EMSGSIZE)) {
                // The path refuses segmentation (a device without checksum offload, or a
                // segment over the path's MTU): these datagrams go one by one, and a device
                // that cannot segment is not asked again.
                if (code == EIO) segmenting_ = false;
                for (std::size_t k = 0; k < message.count; ++k) {
                    const net::UdpOutgoing& one = datagrams[message.first + k];
                    if (auto single = send_to(one.payload, one.to); !single) {
                        result.failed = message.count - k;
                        result.error = single.error();
                        return result;
                    }
                    ++result.sent;
                }
                ++m;
                continue;
            }
            result.failed = message.count;
            result.error = error_of(code);
            return result;
        }
        return result;
    }

    std::expected<std::size_t, SocketError> receive_batch(std::span<net::UdpSlot> slots) override {
        if (slots.empty()) return 0;
        std::array<mmsghdr, net::receive_batch_size> headers{};
        std::array<iovec, net::receive_batch_size> pieces{};
        std::array<sockaddr_storage, net::receive_batch_size> sources{};
        const std::size_t count = std::min(slots.size(), headers.size());
        for (std::size_t i = 0; i < count; ++i) {
            pieces[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
            headers[i].msg_hdr.msg_name = &sources[i];
            headers[i].msg_hdr.msg_namelen = sizeof sources[i];
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd_.get(), headers.data(), static_cast<unsigned>(count),
                                   MSG_DONTWAIT, nullptr);
        if (got < 0) return std::unexpected(last_error());
        for (int i = 0; i < got; ++i) {
            slots[i].received = {headers[i].msg_len,
                                 from_native(reinterpret_cast<sockaddr*>(&sources[i]))};
        }
        return static_cast<std::size_t>(got);
    }

  private:
    // Most datagrams and bytes in one segmented send (the system's limits are 64 segments and
    // a 64 KiB message).
    static constexpr std::size_t most_segments = 64;
    static constexpr std::size_t most_segmented_bytes = 60000;

    UniqueFd fd_;
    bool segmenting_ = true;
};

std::expected<net::UdpSocket, SocketError> open_udp(bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(last_error());
    net::UdpSocket socket(std::make_unique<SystemSocket>(fd));
    if (ipv6) {
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            return std::unexpected(last_error());
        }
    }
    return socket;
}

std::expected<void, SocketError> poll_readable(std::span<const NativeSocket> sockets,
                                               std::chrono::milliseconds limit) {
    if (limit < std::chrono::milliseconds::zero()) limit = std::chrono::milliseconds::zero();
    if (sockets.empty()) {
        std::this_thread::sleep_for(limit);
        return {};
    }
    std::vector<pollfd> entries;
    entries.reserve(sockets.size());
    for (const NativeSocket socket : sockets) {
        entries.push_back({static_cast<int>(socket), POLLIN, 0});
    }
    const auto timeout = static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX));
    if (::poll(entries.data(), entries.size(), timeout) < 0) {
        const SocketError error = last_error();
        // A signal ends the wait early; the caller reads and polls again.
        if (error.kind == SocketErrorKind::interrupted) return {};
        return std::unexpected(error);
    }
    return {};
}

std::vector<UdpEndpoint> interface_addresses() {
    std::vector<UdpEndpoint> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        UdpEndpoint endpoint = from_native(entry->ifa_addr);
        endpoint.port = 0;
        addresses.push_back(endpoint);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::vector<UdpEndpoint> resolve_host_port(const std::string& text) {
    std::vector<UdpEndpoint> results;
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return results;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return results;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return results;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            results.push_back(from_native(entry->ai_addr));
        }
    }
    ::freeaddrinfo(list);
    return results;
}

class SystemNet final : public net::NetSystem {
  public:
    std::expected<net::UdpSocket, SocketError> open_udp(bool ipv6) override {
        return platform::open_udp(ipv6);
    }
    std::expected<void, SocketError> poll_readable(std::span<const NativeSocket> sockets,
                                                   std::chrono::milliseconds limit) override {
        return platform::poll_readable(sockets, limit);
    }
    std::vector<UdpEndpoint> interface_addresses() override {
        return platform::interface_addresses();
    }
    std::vector<UdpEndpoint> resolve_host_port(const std::string& text) override {
        return platform::resolve_host_port(text);
    }
    void set_current_thread_name(const std::string& name) override {
        platform::set_current_thread_name(name);
    }
};

}  // namespace

net::NetSystem& system_net() {
    static SystemNet system;
    return system;
}

}  // namespace lumenvale::platform
