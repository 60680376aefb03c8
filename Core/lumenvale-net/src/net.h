// The node on the system's sockets (net_system.h): one UDP port open on IPv4 and IPv6 at once (the
// `SocketSet`), up to eight short-lived fresh-port probe socket pairs, sending the node's queued
// datagrams on the right socket, reading datagrams into the node, the host's interface addresses as
// the node's local addresses, and the poll over all of them.
//
// `BoundNode` is a node with its sockets. `node_step` is one unit of work: read every socket
// (at most 1024 datagrams each), tick when due, send what was queued, and every 30 s drop stale
// probe sockets and take a lost port back while nothing would break. The daemon's loop and the
// runner thread (net_runner.h) both drive a node through these calls.
//
// A `BoundNode` is used by one thread at a time (the daemon's loop, or under the node lock).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/net_system.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr int socket_buffer_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_reads_per_socket = 1024;
inline constexpr std::size_t max_probe_sockets = 8;
inline constexpr std::size_t receive_buffer_bytes = 65535;
// Datagrams read with one call, each into a slot of `receive_buffer_bytes`.
inline constexpr std::size_t receive_batch_size = 32;
inline constexpr Duration interface_check_interval = std::chrono::seconds{30};
inline constexpr Duration error_rebind_interval = std::chrono::seconds{5};
inline constexpr int address_in_use_retries = 39;
inline constexpr Duration address_in_use_pause = std::chrono::milliseconds{5};

// The node's main sockets.
struct SocketSet {
    SocketAddress bind_address;
    UdpSocket ipv4;  // may be closed
    UdpSocket ipv6;  // IPv6-only; may be closed
    std::uint16_t requested_port = 0;
    std::uint16_t bound_port = 0;
};

// One fresh-port probe pair, named by its socket id (never 0).
struct ProbeSocket {
    Time last_used{};
    SocketSet sockets;
    std::uint32_t socket_id = 0;
};

// A node with its sockets.
struct BoundNode {
    Node node;
    base::Bytes receive_buffer;
    // `receive_batch_size` slots, made at the first read and never filled in advance (so only
    // the pages datagrams land on take memory).
    std::unique_ptr<std::uint8_t[]> receive_slots;
    std::vector<ProbeSocket> probe_sockets;
    Time next_interface_check{};
    std::optional<Time> last_error_rebind;
    SocketSet sockets;
    const base::Clock* clock = nullptr;
    NetSystem* system = nullptr;
};

SocketAddress to_socket_address(const UdpEndpoint& endpoint);
UdpEndpoint to_endpoint(const SocketAddress& address);

// ---- sockets

// Why a socket pair did not open: the system's error, or none of the two sockets ("no socket").
struct PairError {
    std::optional<SocketError> cause;
    std::string text() const { return cause ? cause->text() : "no socket"; }
    bool address_in_use() const { return cause && cause->kind == SocketErrorKind::address_in_use; }
};

// Opens the pair for a bind address: a specific address gives one socket of its family; the
// unspecified IPv4 address gives an IPv4 socket and an IPv6-only socket on the same port when
// it can be had; the unspecified IPv6 address the same the other way round. Fails with
// "no socket" when neither opens.
std::expected<SocketSet, PairError> open_socket_pair(NetSystem& system,
                                                     const SocketAddress& bind_address);
void close_socket(UdpSocket& ipv4, UdpSocket& ipv6);
void set_socket_buffers(UdpSocket& socket);
std::expected<UdpSocket, SocketError> bind_udp6_only(NetSystem& system,
                                                     const SocketAddress& address);
std::expected<std::size_t, SocketError> send_to_address(UdpSocket& socket, base::ByteView payload,
                                                        const SocketAddress& destination);

// Sends every queued datagram in order on its socket, opening a probe pair for a socket id seen
// for the first time. Failed sends drop their datagram.
void send_queued_packets(BoundNode& bound);
// Reads a probe pair into the node; a hard error is returned (the caller drops the pair).
std::expected<void, SocketError> read_probe_socket(ProbeSocket& probe, BoundNode& bound, Time now);
// True when a fixed port was asked for and the sockets no longer hold it.
bool socket_port_drifted(const SocketSet& sockets);

struct LocalAddresses {
    std::vector<SocketAddress> addresses;
    bool ipv4_usable = false;
    bool ipv6_usable = false;
};
// The node's own addresses as peers could reach them: the bound addresses for a specific bind
// address, else the usable interface addresses with the sockets' ports.
LocalAddresses watch_interfaces(NetSystem& system, const SocketSet& sockets);
// The same from a given list of interface addresses (what the system reported).
LocalAddresses local_addresses_from(const SocketSet& sockets,
                                    const std::vector<SocketAddress>& interfaces);
std::expected<void, SocketError> poll_sockets(NetSystem& system,
                                              const std::vector<NativeSocket>& sockets,
                                              Duration limit);
// Main sockets, then every probe socket.
std::vector<NativeSocket> node_sockets(const BoundNode& bound);

// ---- the node step

// Opens the sockets and builds the node on them. `system`, `clock` (and `random`) must outlive
// it.
std::expected<BoundNode, std::string> bind_node(NodeConfig config, NetSystem& system,
                                                const base::Clock& clock,
                                                base::Random& random = base::system_random());
// One unit of work; an error when a socket read failed and no rebind could answer it.
std::expected<void, SocketError> node_step(BoundNode& bound);
// Closes and reopens the main sockets (the same port when possible), then restarts STUN.
void rebind_sockets(BoundNode& bound);

}  // namespace lumenvale::net
