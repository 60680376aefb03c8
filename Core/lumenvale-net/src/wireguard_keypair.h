// One pair of transport keys produced by a WireGuard handshake, with its send counter and the
// sliding window that refuses replayed and too-old counters on receipt.
//
// A session holds up to three key pairs (previous, current, next); each is used by the
// session's thread only. Each direction's key lives in a cipher object of its own, which
// wipes it, and the library contexts keyed with it, when the pair is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_error.h"
#include "lumenvale-net/src/wireguard_noise.h"

namespace lumenvale::net::wireguard {

// Counters seen within the last `replay_window_bits` of the highest one.
class ReplayWindow {
  public:
    // True when the counter is acceptable (not seen, not too old, not past the limit).
    bool check(std::uint64_t counter) const;
    // Records an authenticated counter; false when `check` would have refused it.
    bool accept(std::uint64_t counter);

  private:
    std::array<std::uint64_t, replay_window_blocks> blocks_{};
    std::uint64_t highest_ = 0;
};

// Bytes an inner packet of `size` bytes takes once padded: up to a multiple of 16, but never
// past `mtu` (a packet longer than the MTU pads what the MTU leaves of it).
std::size_t padded_size(std::size_t size, std::size_t mtu);
// Bytes a transport message takes for an inner packet of `size` bytes.
std::size_t transport_message_size(std::size_t size, std::size_t mtu = default_tunnel_mtu);

class Keypair {
  public:
    Keypair(SessionKeys keys, base::MonotonicTime created);

    // A second key pair in the same state: keys, counters and replay window.
    Keypair copy() const;
    // Takes the state of `other` (as `copy` gives it) into this pair, reusing its storage.
    void copy_from(const Keypair& other);

    std::uint32_t local_index() const { return local_index_; }
    std::uint32_t remote_index() const { return remote_index_; }
    bool initiator() const { return initiator_; }
    base::MonotonicTime created() const { return created_; }
    std::uint64_t send_counter() const { return send_counter_; }

    // Takes the next send counter; none when the pair has sent all it may.
    std::optional<std::uint64_t> take_counter();
    // Seals the inner packet at `storage[offset, offset + size)` in place into a transport
    // message with the given counter: the header goes into the `send_headroom` bytes before it,
    // padding to `padded` bytes and the tag after it. The message starts at `offset -
    // send_headroom`; its size is returned. The caller checked the room.
    std::size_t seal(MutableByteView storage, std::size_t offset, std::size_t size,
                     std::size_t padded, std::uint64_t counter);
    // Opens a transport message addressed to this key pair in place (the inner packet is then
    // at `message[transport_header_size, ...)`) and records its counter. Returns the size of
    // the (padded) inner packet.
    std::expected<std::size_t, WireGuardError> open(MutableByteView message);

    // The initiator asks for a fresh handshake once when this pair grows old on receipt.
    bool rekey_requested_on_receive = false;

  private:
    struct CopyOf {};
    Keypair(CopyOf, const Keypair& other);

    base::crypto::ChaCha20Poly1305 send_;
    base::crypto::ChaCha20Poly1305 receive_;
    std::uint32_t local_index_;
    std::uint32_t remote_index_;
    bool initiator_;
    base::MonotonicTime created_;
    std::uint64_t send_counter_ = 0;
    ReplayWindow replay_;
};

}  // namespace lumenvale::net::wireguard
