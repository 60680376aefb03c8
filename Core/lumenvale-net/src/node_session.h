// The node's side of each peer's WireGuard session: creating it, and the few calls the node
// makes of it (encrypt an inner packet, read a message and flush what it answers, start a
// handshake, run its timers, ask whether a handshake completed), each returning owned bytes
// ready for the outgoing queue. Also the lookup that names the peer an unsolicited handshake
// initiation comes from. Keeping these in one place keeps the node's logic independent of the
// session's own interface.
//
// Runs on the thread that owns the node.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr std::uint32_t wireguard_keepalive_seconds = 25;
// Room the session needs beyond an inner packet.
inline constexpr std::size_t tunnel_overhead = 148;
// The largest output of one message: a whole inner packet, or a held one with its header.
inline constexpr std::size_t max_message_output = 65535 + tunnel_overhead;

// The sessions read the time of the node call in progress. Wall-clock time (for handshake
// timestamps) follows the same steps from the moment the node was built.
class PassClock final : public base::Clock {
  public:
    PassClock(Time now, base::UtcTime utc_now)
        : now_(now), mono_anchor_(now), utc_anchor_(utc_now) {}
    void set(Time now) {
        if (now > now_) now_ = now;
    }
    base::MonotonicTime now() const override { return now_; }
    base::UtcTime utc_now() const override {
        return utc_anchor_ +
               std::chrono::duration_cast<base::UtcTime::duration>(now_ - mono_anchor_);
    }

  private:
    Time now_;
    Time mono_anchor_;
    base::UtcTime utc_anchor_;
};

// Gives the node the clock its sessions read; `new_node` calls it.
void make_pass_clock(Node& node, Time now);

SessionPtr make_peer_session(Node& node, const PeerKey& key, std::uint32_t session_index);

// The datagram for one inner packet; none when the session holds it (no keys yet: a handshake
// initiation may come back instead, which is what goes out then).
std::optional<base::Bytes> session_encapsulate(Node& node, PeerRecord& peer, base::ByteView packet,
                                               Time now);
// A handshake initiation, even while one is in progress; none when the session cannot make one.
std::optional<base::Bytes> session_initiate(Node& node, PeerRecord& peer, Time now);
// What the session's timers want sent now (an initiation, a keepalive or a held packet).
std::optional<base::Bytes> session_timers(Node& node, PeerRecord& peer, Time now);
// True once a handshake has completed.
bool session_has_handshake(Node& node, const PeerRecord& peer, Time now);

struct SessionInput {
    // The message was authenticated as the peer's: it refreshes liveness and may move paths.
    bool received = false;
    std::vector<base::Bytes> to_send;  // answers and packets released by it, in order
    std::vector<base::Bytes> inner;    // decrypted inner packets
};
SessionInput session_decapsulate(Node& node, PeerRecord& peer,
                                 const std::optional<SocketAddress>& source, base::ByteView message,
                                 Time now);

// The peer whose key opens the static field of a 148-byte handshake initiation addressed to
// this node (its mac1 is checked first, so junk costs no Diffie-Hellman).
std::optional<PeerKey> identify_initiator(const Node& node, base::ByteView message);

}  // namespace lumenvale::net
