// The node-wide gate every WireGuard handshake message passes before any Diffie-Hellman.
//
// A handshake initiation makes its responder spend public-key work, so a stranger who knows
// only our public key could make us spend it at will. The gate checks, cheapest first:
//   1. mac1 (keyed by our public key): junk and messages for another node end here, for one
//      keyed BLAKE2s and no lock;
//   2. load: whether this node has seen more than `handshakes_per_second_under_load` handshake
//      messages in the last second (or was under load within the last second);
//   3. under load only, mac2: it must be keyed by a cookie we handed to this very source address
//      and port within the last two minutes; without one the sender gets a cookie reply, which
//      it can only read at that address, and the message goes no further. A message that came
//      without an address (through a lighthouse or a relay) can have no cookie, since a cookie
//      reply needs an address to go to: it is not asked for one;
//   4. a token bucket per source address (IPv4 address, or the /64 of an IPv6 address), or, for
//      a message without an address, per peer that relayed it (one shared bucket when that peer
//      is not known): `handshakes_per_source_per_second`, bursts of
//      `handshake_burst_per_source`;
//   5. only then, for an initiation, one Diffie-Hellman and the opening of the initiator's static
//      key (`admit_initiation`); the result names the initiator and carries the opened state,
//      so the session that answers does not repeat that work.
// One gate serves all sessions of a node and the node's `identify_wireguard_peer`. It counts what
// it refused, so that its owner can report floods in a summary instead of once per datagram.
//
// Thread safety: any thread. mac1 is checked without a lock; the load window, the buckets and
// the cookie secret sit behind one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_error.h"
#include "lumenvale-net/src/wireguard_noise.h"

namespace lumenvale::net::wireguard {

// Where a message came from: the IP address (4 or 16 bytes) followed by the UDP port (2 bytes,
// big-endian). Empty when the message came without an address (through a relay); such a
// message may still name the peer that relayed it.
class SourceAddress {
  public:
    SourceAddress() = default;
    static SourceAddress ipv4(std::span<const std::uint8_t, 4> address, std::uint16_t port);
    static SourceAddress ipv6(std::span<const std::uint8_t, 16> address, std::uint16_t port);
    // No address; relayed by the peer with this public key.
    static SourceAddress relayed_by(std::span<const std::uint8_t, 32> relay);

    // Address and port: what a cookie is bound to.
    ByteView bytes() const { return ByteView(bytes_.data(), size_); }
    // What the per-source bucket counts by: the IPv4 address, or the first 8 bytes of an IPv6
    // address (one /64 is one sender); for a relayed message, the first 8 bytes of the relaying
    // peer's key (see `relayed`).
    ByteView sender() const;
    bool empty() const { return size_ == 0; }
    // Without an address, but relayed by a known peer.
    bool relayed() const { return relayed_; }

  private:
    ByteArray<18> bytes_{};
    std::uint8_t size_ = 0;
    bool relayed_ = false;
};

class HandshakeGate;

// An initiation that passed the gate and whose static key opened: only the gate makes one.
class AdmittedInitiation {
  public:
    const ByteArray<32>& initiator() const { return opened_.initiator_static; }
    OpenedInitiation take() && { return std::move(opened_); }

  private:
    friend class HandshakeGate;
    explicit AdmittedInitiation(OpenedInitiation opened) : opened_(std::move(opened)) {}
    OpenedInitiation opened_;
};

enum class GateVerdict : std::uint8_t {
    pass,          // go on with the handshake
    invalid_mac,   // not for us, or junk: drop
    cookie_reply,  // under load without a valid mac2: the cookie reply was written; send it
                   // back to the message's source address, and drop the message
    rate_limited,  // the sender used up its bucket: drop
    unknown_key,   // (initiations) the static key did not open: drop
};

struct [[nodiscard]] GateResult {
    GateVerdict verdict = GateVerdict::invalid_mac;
    std::optional<AdmittedInitiation> initiation;  // pass, for `admit_initiation`
};

// Datagrams the gate refused since it was made, by reason.
struct GateCounts {
    std::uint64_t invalid_mac = 0;
    std::uint64_t cookie_replies = 0;
    std::uint64_t rate_limited = 0;
    std::uint64_t unknown_key = 0;
};

class HandshakeGate {
  public:
    HandshakeGate(const Secret<32>& own_private, base::Random& random, base::MonotonicTime now);
    HandshakeGate(const HandshakeGate&) = delete;
    HandshakeGate& operator=(const HandshakeGate&) = delete;

    // A second gate in the same state (keys, load, cookie secret, buckets and counts) that
    // draws from `random`, which must outlive it.
    std::unique_ptr<HandshakeGate> copy(base::Random& random) const;
    // Takes the state of `other` (as `copy` gives it) into this gate, keeping its own random
    // generator and reusing its storage. The keys change too: no other thread may use this
    // gate meanwhile.
    void copy_state_from(const HandshakeGate& other);

    const ByteArray<32>& own_public() const { return own_public_; }

    // Steps 1 to 4 for a handshake initiation or response addressed to us. `cookie_reply` is
    // written only for the cookie_reply verdict.
    [[nodiscard]] GateVerdict admit(base::MonotonicTime now, const SourceAddress& source,
                                    ByteView message,
                                    std::span<std::uint8_t, cookie_reply_size> cookie_reply);

    // Steps 1 to 5 for a handshake initiation (exactly 148 bytes of type 1).
    [[nodiscard]] GateResult admit_initiation(
        base::MonotonicTime now, const SourceAddress& source, ByteView message,
        std::span<std::uint8_t, cookie_reply_size> cookie_reply);

    [[nodiscard]] bool under_load(base::MonotonicTime now);
    // Holds the gate under load (or releases it) whatever the message rate.
    void force_under_load(bool on);
    [[nodiscard]] GateCounts counts() const;

  private:
    HandshakeGate(const HandshakeGate& other, base::Random& random);

    struct Bucket {
        std::chrono::nanoseconds credit{};  // time-denominated tokens: one message costs 1/rate
        base::MonotonicTime last{};
    };
    struct SenderHash {
        std::uint64_t seed = 0;
        std::size_t operator()(const ByteArray<9>& key) const;
    };

    bool under_load_locked(base::MonotonicTime now) const;
    ByteArray<16> cookie_for(base::MonotonicTime now, const SourceAddress& source);
    bool take_token(base::MonotonicTime now, const SourceAddress& source);
    void write_cookie_reply(base::MonotonicTime now, const SourceAddress& source, ByteView message,
                            std::span<std::uint8_t, cookie_reply_size> reply);

    Secret<32> own_private_;
    ByteArray<32> own_public_;
    ByteArray<32> mac1_key_;
    Secret<32> cookie_key_;
    base::Random& random_;

    mutable std::mutex mutex_;
    Secret<32> cookie_secret_;
    base::MonotonicTime cookie_secret_created_;
    base::MonotonicTime window_start_;
    std::uint32_t handshakes_in_window_ = 0;
    std::optional<base::MonotonicTime> last_under_load_;
    bool forced_under_load_ = false;
    std::unordered_map<ByteArray<9>, Bucket, SenderHash> buckets_;

    std::atomic<std::uint64_t> invalid_mac_{0};
    std::atomic<std::uint64_t> cookie_replies_{0};
    std::atomic<std::uint64_t> rate_limited_{0};
    std::atomic<std::uint64_t> unknown_key_{0};
};

}  // namespace lumenvale::net::wireguard
