// Sending over tunnels and paths. Every inner packet for a peer goes through
// `send_tunnel_packet`: it finds the peer by the destination overlay address, records the flow
// for the peer's access rules, asks the lighthouses for the peer's candidates while no path is
// known, encrypts with the peer's session and hands the datagram to the path choice: the
// confirmed direct address, or else every candidate that has not failed plus the relay
// lighthouse (or the daemon's relay service). Nothing is written to a socket here: datagrams
// wait in the node's `outgoing` queue.
//
// Runs on the thread that owns the node.
#pragma once

#include <cstdint>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr std::uint8_t frame_relay_request = 0xF3;
inline constexpr std::uint8_t frame_relayed_packet = 0xF4;
inline constexpr std::uint8_t frame_path_probe = 0xF5;
inline constexpr std::uint8_t frame_path_probe_reply = 0xF6;
inline constexpr std::size_t relay_header_size = 33;
// A direct path to a peer known only to the daemon's relay service counts this long.
inline constexpr Duration offsite_path_lifetime = std::chrono::seconds{45};
inline constexpr Duration probe_socket_idle = std::chrono::seconds{30};

// One inner IPv4 packet from the host (or the node itself) to a peer.
void send_tunnel_packet(Node& node, Time now, base::ByteView packet);
// One WireGuard datagram to a peer over its path (the packet is copied where it goes to more
// than one place).
void send_to_peer(Node& node, const PeerKey& key, base::Bytes packet);
// The same for a peer already found (`record` is the node's record of `key`).
void send_to_peer(Node& node, const PeerKey& key, const PeerRecord& record, base::Bytes packet);
// Appends a datagram, reaching an IPv4 destination through NAT64 when only IPv6 works; drops it
// when its family cannot be sent.
void queue_outgoing(Node& node, const SocketAddress& destination, base::Bytes payload,
                    std::uint32_t socket_id);

// Where traffic to the peer goes now. Reads `now` for the daemon's relayed peers.
PeerPath current_peer_path(const Node& node, const PeerKey& key, Time now);
// Makes the address the peer's confirmed direct path.
void set_direct_path(Node& node, const PeerKey& key, const SocketAddress& address, Time now);
// Sends a handshake initiation now, even while one is in progress.
void poke_handshake(Node& node, const PeerKey& key, Time now);
// One step of the stream stack; its packets go out through the tunnels.
void pump_streams(Node& node, Time now);

// True when reopening the sockets on another port would break nothing under way.
bool is_node_idle(const Node& node);
// The fresh-port socket ids still referenced by a peer, ascending, without repeats.
std::vector<std::uint32_t> probe_sockets_in_use(const Node& node);
bool is_probe_socket_current(const std::vector<std::uint32_t>& in_use, Time now,
                             std::uint32_t socket_id, Time last_used);

}  // namespace lumenvale::net
