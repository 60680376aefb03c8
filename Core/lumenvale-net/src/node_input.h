// What arrives on the node's UDP sockets, and what comes out of its tunnels.
//
// `handle_udp_datagram` tells the outer frames apart by their first bytes: STUN answers,
// WireGuard messages of a peer, relay requests to this node as a lighthouse (0xF3), packets a
// lighthouse relayed to us (0xF4), and the authenticated path probes and their replies (0xF5,
// 0xF6) that hole punching sends. `handle_tunnel_packet` runs one WireGuard message through its
// peer's session, marks the peer and its address alive, may move the peer's path there, and
// routes every decrypted packet: control messages, datagram fragments, TCP for the node's own
// stream stack, and, after the access rules, packets for the host (only those addressed to this
// node's overlay address).
//
// Every malformed, unauthenticated or unexpected datagram is dropped without a trace. Runs on
// the thread that owns the node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr std::size_t path_probe_size = 57;
inline constexpr std::size_t path_probe_reply_ipv4_size = 64;
inline constexpr std::size_t path_probe_reply_ipv6_size = 76;
inline constexpr std::size_t probe_tag_size = 16;

// One datagram from `source`, read on the socket `socket_id` (0 the main sockets).
void handle_udp_datagram(Node& node, Time now, std::uint32_t socket_id, const SocketAddress& source,
                         base::ByteView data);
// The same, decrypting in the datagram's own buffer (which it then leaves changed): the node
// step reads its sockets into one buffer and hands it here, so a packet is copied only once,
// into the queue for the host.
void handle_udp_datagram_in_place(Node& node, Time now, std::uint32_t socket_id,
                                  const SocketAddress& source, base::MutableByteView data);

// The peer a WireGuard message belongs to: by the initiator's static key for a handshake
// initiation, by the receiver index for the other types. An initiation passes the node's
// handshake gate first (mac1, load, a bucket; this one has no source address), so junk costs
// no Diffie-Hellman; what the gate opened is kept for the session that answers, so
// `handle_tunnel_packet` with the same message does not open it again. `relay` names the peer
// that carried the message (the lighthouse, or the peer whose relay-service room it came
// through): the gate's bucket is then that peer's, not the one all unnamed relays share.
std::optional<PeerKey> identify_wireguard_peer(Node& node, base::ByteView data, Time now,
                                               const std::optional<PeerKey>& relay = std::nullopt);

// One WireGuard message of a known peer. `source` is where it came from, none when it came
// through a lighthouse (`lighthouse` names it) or the daemon's relay service.
void handle_tunnel_packet(Node& node, const PeerKey& key,
                          const std::optional<SocketAddress>& source, base::ByteView message,
                          const std::optional<PeerKey>& lighthouse, Time now);

// The probe frames: 0xF5 with the sender's key and a probe id, and the 0xF6 reply with the
// address the probe came from; both end in a 16-byte keyed BLAKE2s tag under the pair's probe
// key.
std::array<std::uint8_t, path_probe_size> build_path_probe(const PeerKey& own_key,
                                                           std::uint64_t probe_id,
                                                           const base::Secret<32>& probe_key);
base::Bytes build_path_probe_reply(const PeerKey& own_key, base::ByteView probe_id_bytes,
                                   const SocketAddress& observed,
                                   const base::Secret<32>& probe_key);
std::array<std::uint8_t, probe_tag_size> probe_tag(const base::Secret<32>& probe_key,
                                                   base::ByteView covered);

}  // namespace lumenvale::net
