// The MACs of WireGuard handshake messages and the cookie mechanism that protects a responder
// under load.
//
// Every handshake message ends in mac1 (keyed by the receiver's public key, so only a sender
// that knows it can make the receiver spend a Diffie-Hellman) and mac2 (keyed by a cookie the
// receiver handed out, binding the sender to its address and port). `MacSigner` is the sending
// side for one peer; the receiving side is the node-wide gate (wireguard_gate). The functions
// may run on any thread; a `MacSigner` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_error.h"

namespace lumenvale::net::wireguard {

using base::ByteArray;
using base::ByteView;
using base::MutableByteView;
using base::Secret;

// HASH(label || public key): the key of mac1, and the key that seals cookies.
ByteArray<32> mac1_key(const ByteArray<32>& receiver_public);
ByteArray<32> cookie_key(const ByteArray<32>& receiver_public);

// True when the handshake message's mac1 (its last 32..16 bytes) matches.
bool check_mac1(const ByteArray<32>& key, ByteView message);

class MacSigner {
  public:
    explicit MacSigner(const ByteArray<32>& peer_public);

    // A second signer in the same state (the cookie it holds, the last mac1 it wrote).
    MacSigner copy() const;

    // Fills in mac1 and mac2 of a handshake message addressed to the peer; mac2 is zero unless
    // the peer gave us a cookie within the last two minutes.
    void sign(MutableByteView message, base::MonotonicTime now);
    // Reads a cookie reply to the last message signed; keeps the cookie it carries.
    std::expected<void, WireGuardError> consume_cookie_reply(ByteView reply,
                                                             base::MonotonicTime now);
    void clear();

  private:
    struct CopyOf {};
    MacSigner(CopyOf, const MacSigner& other);

    ByteArray<32> mac1_key_;
    Secret<32> cookie_key_;
    std::optional<ByteArray<16>> last_mac1_;
    std::optional<Secret<16>> cookie_;
    base::MonotonicTime cookie_received_{};
};

}  // namespace lumenvale::net::wireguard
