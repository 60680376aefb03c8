// A WireGuard tunnel session with one peer: the node keeps one per peer.
//
// The session turns inner IP packets into WireGuard messages (`encapsulate`) and messages from
// the peer into inner packets or answers (`decapsulate`), runs the handshakes that give it
// keys, rotates key pairs (previous, current, next), holds packets while no key pair can send,
// and keeps the protocol's timers (`update_timers`). It sends nothing itself: every call
// answers with at most one datagram for the caller to send, written into the caller's buffer.
// Key material is wiped when it expires and when the session is destroyed.
//
// Time comes from the injected clock, randomness from the injected generator; both must
// outlive the session. A session is used by one thread at a time (the node's owner, under the
// node lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_cookie.h"
#include "lumenvale-net/src/wireguard_error.h"
#include "lumenvale-net/src/wireguard_keypair.h"
#include "lumenvale-net/src/wireguard_noise.h"
#include "lumenvale-net/src/wireguard_timers.h"

namespace lumenvale::net::wireguard {

struct SessionConfig {
    Secret<32> static_private;
    ByteArray<32> peer_public{};
    // None: the all-zero pre-shared key of a handshake without one.
    std::optional<Secret<32>> preshared_key;
    std::optional<std::chrono::nanoseconds> persistent_keepalive;
    // The upper 24 bits name this session and stay; the low 8 bits change with every
    // handshake, so messages of an old handshake never match a new one.
    std::uint32_t local_index = 0;
    // None: the session makes its own.
    std::shared_ptr<HandshakeRateLimiter> rate_limiter;
};

// What a call of the session produced.
enum class TunnelAnswer {
    done,                  // nothing (more) to do
    error,                 // the message or call was refused; see `error`
    write_to_network,      // `packet` is a datagram to send to the peer
    write_to_tunnel_ipv4,  // `packet` is an inner IPv4 packet, trimmed to its IP length
    write_to_tunnel_ipv6,  // `packet` is an inner IPv6 packet, trimmed to its IP length
};

struct TunnelResult {
    TunnelAnswer answer = TunnelAnswer::done;
    MutableByteView packet;  // inside the caller's output buffer
    WireGuardError error{};
};

struct SessionStats {
    // None until a handshake has completed.
    std::optional<std::chrono::nanoseconds> time_since_last_handshake;
    std::uint64_t tx_bytes = 0;  // every datagram handed out for the peer
    std::uint64_t rx_bytes = 0;  // every authenticated message from the peer
};

class Session {
  public:
    Session(SessionConfig config, const base::Clock& clock, base::Random& random);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Encrypts one inner packet into `out` (at least the packet size plus 148 bytes serve).
    // Without a key pair that can send, the packet is held and the answer is a handshake
    // initiation or done.
    TunnelResult encapsulate(ByteView packet, MutableByteView out);

    // Reads one message from the peer. `source_ip` holds the sender's address bytes (4 or 16;
    // empty when the message came without one): under load, cookies are bound to it. A
    // datagram answer (handshake response, cookie reply, keepalive, held packet) means the
    // caller sends it and calls again with an empty message until the answer is done.
    TunnelResult decapsulate(ByteView source_ip, ByteView message, MutableByteView out);

    // Writes a handshake initiation into `out` (148 bytes); done when one went out within the
    // rekey timeout and `even_if_in_progress` is false.
    TunnelResult initiate_handshake(MutableByteView out, bool even_if_in_progress);

    // Runs the timers; produces at most one datagram (an initiation or a keepalive or a held
    // packet). `out` of 256 bytes serves for everything but held packets.
    TunnelResult update_timers(MutableByteView out);

    SessionStats stats() const;
    // True while any key pair or handshake secret is kept.
    bool has_key_material() const;
    const ByteArray<32>& peer_public() const { return handshake_.peer_public(); }
    HandshakeRateLimiter& rate_limiter() { return *rate_limiter_; }

  private:
    TunnelResult handle_initiation(ByteView source_ip, ByteView message, MutableByteView out);
    TunnelResult handle_response(ByteView source_ip, ByteView message, MutableByteView out);
    TunnelResult handle_cookie_reply(ByteView message);
    TunnelResult handle_transport(ByteView message, MutableByteView out);
    TunnelResult send_initiation(MutableByteView out, bool retry);
    TunnelResult send_transport(ByteView packet, base::MonotonicTime now, MutableByteView out);
    TunnelResult send_held(MutableByteView out);
    void hold(ByteView packet);
    bool can_send(base::MonotonicTime now) const;
    Keypair* keypair_for(std::uint32_t local_index);
    std::uint32_t next_local_index();
    std::chrono::nanoseconds jitter();
    void wipe_key_material();

    const base::Clock& clock_;
    base::Random& random_;
    Handshake handshake_;
    MacSigner signer_;
    std::shared_ptr<HandshakeRateLimiter> rate_limiter_;
    Timers timers_;
    std::uint32_t index_base_;
    std::uint32_t index_slot_ = 0;
    std::unique_ptr<Keypair> previous_;
    std::unique_ptr<Keypair> current_;
    std::unique_ptr<Keypair> next_;
    std::deque<base::SecretBytes> held_;
    std::optional<base::MonotonicTime> last_initiation_sent_;
    bool want_handshake_ = false;
    std::uint64_t tx_bytes_ = 0;
    std::uint64_t rx_bytes_ = 0;
};

}  // namespace lumenvale::net::wireguard
