// What the node needs of the operating system, declared here and filled by the platform layer
// (platform/src/net_system.h gives the machine's own): UDP sockets, IPv4 or IPv6-only,
// non-blocking and not inherited by child processes, with send-to and receive-from; a poll over
// many of them; the host's interface addresses of both families; blocking name resolution; and a
// name for the calling thread.
//
// Errors come back as kinds the node acts on: would-block ends a read loop, an interrupted call
// is retried, the errors an ICMP message leaves on a UDP socket (network or host unreachable,
// network reset, connection reset or refused) are skipped, address-in-use makes a bind retry,
// and everything else is a hard error. The code is the system's.
//
// `UdpSocket` is a movable value that may be closed; it owns the system's socket, a
// `DatagramSocket`. A socket is used by one thread at a time; a `NetSystem` may be used from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::net {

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
    std::error_code code;  // the system's own

    // "<system message> (os error <code>)"
    std::string text() const {
        return code.message() + " (os error " + std::to_string(code.value()) + ")";
    }
};

// The handle `NetSystem::poll_readable` waits on.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket no_socket = -1;

struct UdpReceived {
    std::size_t size = 0;
    UdpEndpoint from;
};

inline bool same_endpoint(const UdpEndpoint& a, const UdpEndpoint& b) {
    return a.ipv6 == b.ipv6 && a.ip == b.ip && a.port == b.port && a.flow_info == b.flow_info &&
           a.scope_id == b.scope_id;
}

// One datagram of a batch to send.
struct UdpOutgoing {
    base::ByteView payload;
    UdpEndpoint to;
};

// What a batch send did: the datagrams that went, in order from the first; then, when a send
// failed, the error and how many datagrams that failed send took with it (at least one).
struct UdpBatchSent {
    std::size_t sent = 0;
    std::size_t failed = 0;
    std::optional<SocketError> error;
};

// Room for one datagram of a batch read, and what arrived there.
struct UdpSlot {
    base::MutableByteView buffer;
    UdpReceived received;
};

// One open socket of the system; closed when dropped.
class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;

    virtual std::expected<void, SocketError> bind(const UdpEndpoint& at) = 0;
    virtual std::expected<void, SocketError> set_non_blocking() = 0;
    // Receive then send buffer; a refusal by the system is ignored.
    virtual void set_buffers(int bytes) = 0;
    virtual std::expected<UdpEndpoint, SocketError> local_address() const = 0;
    virtual std::expected<void, SocketError> connect(const UdpEndpoint& to) = 0;
    // One datagram; a payload above 2^31 - 1 bytes fails with `message_too_long`.
    virtual std::expected<std::size_t, SocketError> send_to(base::ByteView payload,
                                                            const UdpEndpoint& to) = 0;
    // On a connected socket.
    virtual std::expected<std::size_t, SocketError> send(base::ByteView payload) = 0;
    virtual std::expected<UdpReceived, SocketError> receive_from(base::MutableByteView buffer) = 0;
    virtual NativeSocket native() const = 0;

    // The datagrams in order with as few system calls as the system allows (a run of them to
    // one address may leave as one segmented send). By default one `send_to` each.
    virtual UdpBatchSent send_batch(std::span<const UdpOutgoing> datagrams) {
        UdpBatchSent result;
        for (const UdpOutgoing& datagram : datagrams) {
            if (auto sent = send_to(datagram.payload, datagram.to); !sent) {
                result.failed = 1;
                result.error = sent.error();
                return result;
            }
            ++result.sent;
        }
        return result;
    }
    // Up to one datagram per slot without waiting: how many arrived (at least one), or the error
    // (`would_block` when none waits). By default one `receive_from`.
    virtual std::expected<std::size_t, SocketError> receive_batch(std::span<UdpSlot> slots) {
        if (slots.empty()) return 0;
        auto received = receive_from(slots[0].buffer);
        if (!received) return std::unexpected(received.error());
        slots[0].received = *received;
        return 1;
    }
};

// A socket the node holds: open (owning a `DatagramSocket`) or closed. A closed socket answers
// every call with the system's "bad file descriptor" error, and its handle is `no_socket`.
class UdpSocket {
  public:
    UdpSocket() = default;
    explicit UdpSocket(std::unique_ptr<DatagramSocket> socket) : socket_(std::move(socket)) {}

    std::expected<void, SocketError> bind(const UdpEndpoint& at) {
        return socket_ ? socket_->bind(at) : closed();
    }
    std::expected<void, SocketError> set_non_blocking() {
        return socket_ ? socket_->set_non_blocking() : closed();
    }
    void set_buffers(int bytes) {
        if (socket_) socket_->set_buffers(bytes);
    }
    std::expected<UdpEndpoint, SocketError> local_address() const {
        return socket_ ? socket_->local_address() : closed();
    }
    std::expected<void, SocketError> connect(const UdpEndpoint& to) {
        return socket_ ? socket_->connect(to) : closed();
    }
    std::expected<std::size_t, SocketError> send_to(base::ByteView payload, const UdpEndpoint& to) {
        return socket_ ? socket_->send_to(payload, to) : closed();
    }
    std::expected<std::size_t, SocketError> send(base::ByteView payload) {
        return socket_ ? socket_->send(payload) : closed();
    }
    std::expected<UdpReceived, SocketError> receive_from(base::MutableByteView buffer) {
        return socket_ ? socket_->receive_from(buffer) : closed();
    }
    UdpBatchSent send_batch(std::span<const UdpOutgoing> datagrams) {
        if (socket_) return socket_->send_batch(datagrams);
        return {0, datagrams.size(), closed().error()};
    }
    std::expected<std::size_t, SocketError> receive_batch(std::span<UdpSlot> slots) {
        return socket_ ? socket_->receive_batch(slots) : closed();
    }

    NativeSocket native() const { return socket_ ? socket_->native() : no_socket; }
    bool is_open() const { return socket_ != nullptr; }
    void close() { socket_.reset(); }

  private:
    static std::unexpected<SocketError> closed() {
        return std::unexpected(SocketError{SocketErrorKind::other,
                                           std::make_error_code(std::errc::bad_file_descriptor)});
    }

    std::unique_ptr<DatagramSocket> socket_;
};

class NetSystem {
  public:
    virtual ~NetSystem() = default;

    // A UDP socket of the family; an IPv6 socket is IPv6-only.
    virtual std::expected<UdpSocket, SocketError> open_udp(bool ipv6) = 0;
    // Waits until one of the handles is readable or the limit passes; an empty list sleeps.
    virtual std::expected<void, SocketError> poll_readable(std::span<const NativeSocket> sockets,
                                                           std::chrono::milliseconds limit) = 0;
    // The addresses of the host's interfaces, both families, in the order the system gives
    // (port 0).
    virtual std::vector<UdpEndpoint> interface_addresses() = 0;
    // Blocking name resolution of "host:port" or "[v6]:port": the results in the system's order,
    // empty when the text does not resolve.
    virtual std::vector<UdpEndpoint> resolve_host_port(const std::string& text) = 0;
    // Names the calling thread (cut to what the system keeps).
    virtual void set_current_thread_name(const std::string& name) = 0;
};

}  // namespace lumenvale::net
