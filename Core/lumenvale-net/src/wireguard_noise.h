// The Noise IKpsk2 handshake of WireGuard: building and reading handshake initiations and
// responses, and deriving the pair of transport keys. The responder's first steps (one
// Diffie-Hellman and the opening of the initiator's static key) are a function of their own,
// which the node's handshake gate runs once per initiation to learn its sender; the session
// that answers goes on from the state it opened.
//
// MACs (mac1, mac2) are not handled here but in wireguard_cookie and wireguard_gate. A `Handshake`
// belongs to one session and is used by one thread at a time; the free functions may run on any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_error.h"

namespace lumenvale::net::wireguard {

using base::ByteArray;
using base::ByteView;
using base::MutableByteView;
using base::Secret;

// The running state of a Noise handshake: chaining key and transcript hash.
struct NoiseState {
    Secret<32> chaining_key;
    ByteArray<32> hash{};

    NoiseState() = default;
    NoiseState(NoiseState&&) = default;
    NoiseState& operator=(NoiseState&&) = default;
    ~NoiseState();

    NoiseState copy() const;
};

// Transport keys derived by a completed handshake.
struct SessionKeys {
    Secret<32> send;
    Secret<32> receive;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    bool initiator = false;
};

// What the responder learns from an initiation once it has opened the encrypted static key.
struct OpenedInitiation {
    NoiseState state;
    std::uint32_t sender_index = 0;
    ByteArray<32> initiator_ephemeral{};
    ByteArray<32> initiator_static{};
};

// The responder's first steps on a 148-byte initiation: hash in its own static key and the
// initiator's ephemeral key, Diffie-Hellman of its static key with that ephemeral, and the
// opening of the encrypted static key. Does not check the MACs.
std::expected<OpenedInitiation, WireGuardError> open_initiation_static(
    const Secret<32>& own_private, const ByteArray<32>& own_public, ByteView message);

// TAI64N label of a UTC time: 8 bytes of seconds since 1970 plus 2^62 + 10, big-endian, then
// 4 bytes of nanoseconds, big-endian.
ByteArray<12> tai64n(base::UtcTime time);
// The timestamp an initiation carries: the TAI64N label with its nanoseconds rounded down to a
// multiple of `timestamp_granularity`, and always later than `previous` (moved on by one
// granularity step when the clock has not moved past it).
ByteArray<12> initiation_timestamp(base::UtcTime time, const ByteArray<12>& previous);

// What a handshake takes from the two static keys alone: our public key and the X25519
// agreement of our private key with the peer's public key (none when the peer's key has small
// order). A caller that keeps them for many peers or many handshakes hands them in.
struct StaticAgreement {
    ByteArray<32> own_public{};
    std::optional<Secret<32>> static_static;
};

// One session's handshake with one peer.
class Handshake {
  public:
    Handshake(Secret<32> own_private, const ByteArray<32>& peer_public,
              std::optional<Secret<32>> preshared_key);
    // The same handshake with the values that depend on the static keys alone worked out by
    // the caller; they must be those of `own_private` and `peer_public`.
    Handshake(Secret<32> own_private, const ByteArray<32>& peer_public,
              std::optional<Secret<32>> preshared_key, StaticAgreement agreement);

    // A second handshake in the same state: keys, the initiation in progress and the
    // timestamps seen and sent.
    Handshake copy() const;

    const ByteArray<32>& own_public() const { return own_public_; }
    const ByteArray<32>& peer_public() const { return peer_public_; }
    // False when the peer's key gives an all-zero shared secret; no handshake can succeed.
    bool usable() const { return static_static_.has_value(); }

    // Writes a handshake initiation without its MACs into `message` (148 bytes) and keeps the
    // initiator's state until the response arrives or another initiation replaces it.
    std::expected<void, WireGuardError> create_initiation(std::uint32_t local_index,
                                                          base::UtcTime now, base::Random& random,
                                                          std::span<std::uint8_t, 148> message);
    // The index of the initiation waiting for its response, if any.
    std::optional<std::uint32_t> pending_initiation_index() const;

    // Goes on with an initiation whose static key the gate opened: the static key must be the
    // peer's, the timestamp newer than any seen before, and the last initiation accepted at
    // least `handshake_initiation_min_interval` ago. Replaces a pending initiation of ours. On
    // success writes the response (92 bytes, without MACs) and returns the keys.
    std::expected<SessionKeys, WireGuardError> consume_initiation(
        OpenedInitiation opened, ByteView message, base::MonotonicTime now,
        std::uint32_t local_index, base::Random& random, std::span<std::uint8_t, 92> response);

    // Reads the response to our pending initiation (MACs already checked) and returns the keys.
    std::expected<SessionKeys, WireGuardError> consume_response(ByteView message);

    // Forgets every secret of a handshake in progress.
    void clear();

  private:
    struct CopyOf {};
    Handshake(CopyOf, const Handshake& other);

    struct Pending {
        NoiseState state;
        Secret<32> ephemeral_private;
        std::uint32_t local_index = 0;
    };

    Secret<32> own_private_;
    ByteArray<32> own_public_;
    ByteArray<32> peer_public_;
    Secret<32> preshared_key_;
    std::optional<Secret<32>> static_static_;
    std::optional<Pending> pending_;
    ByteArray<12> last_timestamp_seen_{};
    ByteArray<12> last_timestamp_sent_{};
    std::optional<base::MonotonicTime> last_initiation_consumed_;
};

}  // namespace lumenvale::net::wireguard
