// UDP sockets for the peer node: IPv4 sockets and IPv6-only sockets, non-blocking and not
// inherited by child processes, with send-to, receive-from, a poll over many sockets, and the
// host's interface addresses of both families.
//
// Errors come back as kinds the node acts on: would-block ends a read loop, an interrupted call
// is retried, the errors an ICMP message leaves on a UDP socket (network or host unreachable,
// network reset, connection reset or refused) are skipped, address-in-use makes a bind retry,
// and everything else is a hard error. The code is the system's.
//
// A socket is used by one thread at a time; the free functions may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

struct UdpEndpoint {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;
};

enum class SocketErrorKind {
    would_block,
    interrupted,
    icmp_left,
    address_in_use,
    message_too_long,
    other,
};

struct SocketError {
    SocketErrorKind kind = SocketErrorKind::other;
    int code = 0;
    std::string text() const;
};

// The handle `poll_readable` waits on.
using NativeSocket = int;

class UdpSocket {
  public:
    UdpSocket() = default;
    // A UDP socket of the family; an IPv6 socket is IPv6-only.
    static std::expected<UdpSocket, SocketError> open(bool ipv6);

    std::expected<void, SocketError> bind(const UdpEndpoint& at);
    std::expected<void, SocketError> set_non_blocking();
    // Receive then send buffer; a refusal by the system is ignored.
    void set_buffers(int bytes);
    std::expected<UdpEndpoint, SocketError> local_address() const;
    std::expected<void, SocketError> connect(const UdpEndpoint& to);

    // One datagram; a payload above 2^31 - 1 bytes fails with `message_too_long`.
    std::expected<std::size_t, SocketError> send_to(base::ByteView payload, const UdpEndpoint& to);
    // On a connected socket.
    std::expected<std::size_t, SocketError> send(base::ByteView payload);

    struct Received {
        std::size_t size = 0;
        UdpEndpoint from;
    };
    std::expected<Received, SocketError> receive_from(base::MutableByteView buffer);

    NativeSocket native() const { return fd_.get(); }
    bool is_open() const { return static_cast<bool>(fd_); }
    bool is_ipv6() const { return ipv6_; }
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    bool ipv6_ = false;
};

// Waits until one of the handles is readable or the limit passes; an empty list sleeps.
std::expected<void, SocketError> poll_readable(std::span<const NativeSocket> sockets,
                                               std::chrono::milliseconds limit);

// The addresses of the host's interfaces, both families, in the order the system gives (port 0).
std::vector<UdpEndpoint> interface_addresses();

// Blocking name resolution of "host:port" or "[v6]:port": the results in the system's order,
// empty when the text does not resolve.
std::vector<UdpEndpoint> resolve_host_port(const std::string& text);

}  // namespace lumenvale::platform
