// The node's side of each peer's WireGuard session: creating it on the node's handshake gate,
// and the few calls the node makes of it (seal an inner packet, read a message, start a
// handshake, run the timers, ask whether a handshake completed), each handing back owned
// datagrams ready for the outgoing queue. Also the step that names the peer an unsolicited
// handshake initiation comes from: it passes the gate (mac1, load and cookie, the sender's
// bucket) before its one Diffie-Hellman, and keeps what it opened for the session that answers.
//
// Runs on the thread that owns the node.
#pragma once

#include <optional>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard_gate.h"

namespace lumenvale::net {

inline constexpr std::uint32_t wireguard_keepalive_seconds = 25;
// Room the session needs around an inner packet: its header before, padding and tag after.
inline constexpr std::size_t tunnel_overhead = 148;

struct AdmittedMessage {
    base::ByteArray<148> message{};
    PeerKey key{};
    std::optional<wireguard::AdmittedInitiation> initiation;
};

// Gives a new node its handshake gate and wall-clock anchor; `new_node` calls it.
void make_session_shared_state(Node& node, Time now);

// The session with a peer; `agreement` is the node's X25519 agreement with the peer's key.
SessionPtr make_peer_session(Node& node, const PeerKey& key, std::uint32_t session_index,
                             const std::optional<base::Secret<32>>& agreement);

// The datagrams one inner packet gives: the sealed packet; or, while the session holds it for
// a handshake, a handshake initiation (or nothing); and any held packets the keys released.
std::vector<base::Bytes> session_encapsulate(Node& node, PeerRecord& peer, base::ByteView packet,
                                             Time now);
// A handshake initiation, even while one is in progress; none when the session cannot make one.
std::optional<base::Bytes> session_initiate(Node& node, PeerRecord& peer, Time now);
// What the session's timers want sent now (an initiation or a keepalive, and released packets).
std::vector<base::Bytes> session_timers(Node& node, PeerRecord& peer, Time now);
// True once a handshake has completed.
bool session_has_handshake(const PeerRecord& peer, Time now);

struct SessionInput {
    // The message was authenticated as the peer's: it refreshes liveness and may move paths.
    bool received = false;
    std::vector<base::Bytes> to_send;  // for the peer: handshake answers and released packets
    std::optional<base::Bytes> cookie_reply;  // for the message's source only
    std::optional<base::Bytes> inner;         // the decrypted inner packet
};
// Reads the message in place: answers and the inner packet are worked out in its buffer. A
// message without a `source` may name the peer that relayed it (`relay`), whose bucket at the
// handshake gate it then draws on.
SessionInput session_decapsulate(Node& node, PeerRecord& peer,
                                 const std::optional<SocketAddress>& source,
                                 base::MutableByteView message, Time now,
                                 const std::optional<PeerKey>& relay = std::nullopt);

// Who a WireGuard message is for: the peer (by the initiator's static key for an initiation,
// by the receiver index otherwise), or a cookie reply for the source when the gate is under
// load and the initiation carried no valid cookie. A message without a `source` may name the
// peer that relayed it, as for `session_decapsulate`.
struct Identified {
    std::optional<PeerKey> peer;
    std::optional<base::Bytes> cookie_reply;
};
Identified identify_message(Node& node, const std::optional<SocketAddress>& source,
                            base::ByteView data, Time now,
                            const std::optional<PeerKey>& relay = std::nullopt);

}  // namespace lumenvale::net
