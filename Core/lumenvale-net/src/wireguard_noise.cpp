#include "lumenvale-net/src/wireguard_noise.h"

#include <algorithm>
#include <cstring>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_cookie.h"
#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace crypto = base::crypto;

namespace {

const ByteArray<12> zero_nonce{};

// HASH(a || b), streamed: the handshake hashes on every step and copies nothing for it.
ByteArray<32> hash2(ByteView a, ByteView b) {
    crypto::Blake2s hash(32);
    hash.update(a);
    hash.update(b);
    return hash.finish();
}

void mix_hash(ByteArray<32>& hash, ByteView data) {
    hash = hash2(hash, data);
}

Secret<32> to_secret(ByteArray<32>& bytes) {
    Secret<32> secret{std::span<const std::uint8_t, 32>(bytes)};
    base::wipe(bytes.data(), bytes.size());
    return secret;
}

// HKDF over HMAC-BLAKE2s as Noise uses it: the chaining key is the HMAC key, and each output
// block is the HMAC of the previous block followed by its number.
template <std::size_t N>
std::array<Secret<32>, N> kdf(const Secret<32>& chaining_key, ByteView input) {
    static_assert(N >= 1 && N <= 3);
    ByteArray<32> prk = crypto::hmac_blake2s(chaining_key.view(), input);
    std::array<Secret<32>, N> out;
    ByteArray<33> block{};
    std::size_t block_size = 0;
    for (std::size_t i = 0; i < N; ++i) {
        block[block_size] = static_cast<std::uint8_t>(i + 1);
        ByteArray<32> t = crypto::hmac_blake2s(prk, ByteView(block.data(), block_size + 1));
        std::copy(t.begin(), t.end(), block.begin());
        block_size = 32;
        out[i] = to_secret(t);
    }
    base::wipe(prk.data(), prk.size());
    base::wipe(block.data(), block.size());
    return out;
}

// Chaining key := KDF1(chaining key, input).
void mix_key(NoiseState& state, ByteView input) {
    auto [ck] = kdf<1>(state.chaining_key, input);
    state.chaining_key = std::move(ck);
}

// (chaining key, key) := KDF2(chaining key, input).
Secret<32> mix_key_and_take(NoiseState& state, ByteView input) {
    auto [ck, key] = kdf<2>(state.chaining_key, input);
    state.chaining_key = std::move(ck);
    return std::move(key);
}

std::expected<void, WireGuardError> mix_dh(NoiseState& state, const Secret<32>& secret,
                                           const ByteArray<32>& peer_public) {
    auto shared = crypto::x25519(secret, peer_public);
    if (!shared) return std::unexpected(WireGuardError::handshake_failed);
    mix_key(state, shared->view());
    return {};
}

std::expected<Secret<32>, WireGuardError> mix_dh_and_take(NoiseState& state,
                                                          const Secret<32>& secret,
                                                          const ByteArray<32>& peer_public) {
    auto shared = crypto::x25519(secret, peer_public);
    if (!shared) return std::unexpected(WireGuardError::handshake_failed);
    return mix_key_and_take(state, shared->view());
}

// The state both sides start from once the responder's static key is hashed in.
NoiseState initial_state(const ByteArray<32>& responder_public) {
    static const ByteArray<32> initial_chaining_key =
        crypto::blake2s(base::as_bytes(noise_construction));
    static const ByteArray<32> initial_hash =
        hash2(initial_chaining_key, base::as_bytes(noise_identifier));
    NoiseState state;
    state.chaining_key = Secret<32>{std::span<const std::uint8_t, 32>(initial_chaining_key)};
    state.hash = hash2(initial_hash, responder_public);
    return state;
}

void seal_and_hash(NoiseState& state, const Secret<32>& key, ByteView plain, MutableByteView out) {
    crypto::chacha20poly1305_seal(key, zero_nonce, state.hash, plain, out);
    mix_hash(state.hash, ByteView(out.data(), plain.size() + tag_size));
}

bool open_and_hash(NoiseState& state, const Secret<32>& key, ByteView sealed, MutableByteView out) {
    if (!crypto::chacha20poly1305_open(key, zero_nonce, state.hash, sealed, out)) return false;
    mix_hash(state.hash, sealed);
    return true;
}

// Transport keys: the first half sends from the initiator, the second from the responder.
SessionKeys split(const NoiseState& state, bool initiator, std::uint32_t local_index,
                  std::uint32_t remote_index) {
    auto [first, second] = kdf<2>(state.chaining_key, {});
    SessionKeys keys;
    keys.send = initiator ? std::move(first) : std::move(second);
    keys.receive = initiator ? std::move(second) : std::move(first);
    keys.local_index = local_index;
    keys.remote_index = remote_index;
    keys.initiator = initiator;
    return keys;
}

}  // namespace

NoiseState::~NoiseState() {
    base::wipe(hash.data(), hash.size());
}

NoiseState NoiseState::copy() const {
    NoiseState out;
    out.chaining_key = chaining_key.copy();
    out.hash = hash;
    return out;
}

ByteArray<12> tai64n(base::UtcTime time) {
    constexpr std::uint64_t tai64_base = (std::uint64_t{1} << 62) + 10;
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    ByteArray<12> out;
    wire::put_u64_be(out.data(), tai64_base + static_cast<std::uint64_t>(seconds.count()));
    wire::put_u32_be(out.data() + 8, static_cast<std::uint32_t>(nanos.count()));
    return out;
}

ByteArray<12> initiation_timestamp(base::UtcTime time, const ByteArray<12>& previous) {
    constexpr std::uint32_t step = static_cast<std::uint32_t>(timestamp_granularity.count());
    ByteArray<12> label = tai64n(time);
    std::uint32_t nanos = wire::get_u32_be(label.data() + 8);
    wire::put_u32_be(label.data() + 8, nanos - nanos % step);
    if (previous < label) return label;
    // The clock has not moved on past the last label (two initiations within one step, or a
    // clock set back): one step after the last.
    std::uint64_t seconds = wire::get_u64_be(previous.data());
    nanos = wire::get_u32_be(previous.data() + 8);
    nanos = nanos - nanos % step + step;
    if (nanos >= 1'000'000'000u) {
        nanos = 0;
        ++seconds;
    }
    wire::put_u64_be(label.data(), seconds);
    wire::put_u32_be(label.data() + 8, nanos);
    return label;
}

std::expected<OpenedInitiation, WireGuardError> open_initiation_static(
    const Secret<32>& own_private, const ByteArray<32>& own_public, ByteView message) {
    if (message.size() != handshake_initiation_size ||
        wire::get_u32_le(message.data()) != message_handshake_initiation) {
        return std::unexpected(WireGuardError::invalid_message);
    }
    OpenedInitiation opened{initial_state(own_public), 0, {}, {}};
    opened.sender_index = wire::get_u32_le(message.data() + initiation_sender_offset);
    std::copy_n(message.data() + initiation_ephemeral_offset, key_size,
                opened.initiator_ephemeral.begin());
    mix_key(opened.state, opened.initiator_ephemeral);
    mix_hash(opened.state.hash, opened.initiator_ephemeral);
    auto key = mix_dh_and_take(opened.state, own_private, opened.initiator_ephemeral);
    if (!key) return std::unexpected(key.error());
    if (!open_and_hash(opened.state, *key,
                       message.subspan(initiation_static_offset, initiation_static_size),
                       opened.initiator_static)) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    return opened;
}

Handshake::Handshake(Secret<32> own_private, const ByteArray<32>& peer_public,
                     std::optional<Secret<32>> preshared_key)
    : own_private_(std::move(own_private)),
      own_public_(crypto::x25519_public_key(own_private_)),
      peer_public_(peer_public),
      preshared_key_(preshared_key ? std::move(*preshared_key) : Secret<32>{}),
      static_static_(crypto::x25519(own_private_, peer_public_)) {}

Handshake::Handshake(Secret<32> own_private, const ByteArray<32>& peer_public,
                     std::optional<Secret<32>> preshared_key, StaticAgreement agreement)
    : own_private_(std::move(own_private)),
      own_public_(agreement.own_public),
      peer_public_(peer_public),
      preshared_key_(preshared_key ? std::move(*preshared_key) : Secret<32>{}),
      static_static_(std::move(agreement.static_static)) {}

Handshake::Handshake(CopyOf, const Handshake& other)
    : own_private_(other.own_private_.copy()),
      own_public_(other.own_public_),
      peer_public_(other.peer_public_),
      preshared_key_(other.preshared_key_.copy()),
      last_timestamp_seen_(other.last_timestamp_seen_),
      last_timestamp_sent_(other.last_timestamp_sent_),
      last_initiation_consumed_(other.last_initiation_consumed_) {
    if (other.static_static_) static_static_ = other.static_static_->copy();
    if (other.pending_) {
        pending_ = Pending{other.pending_->state.copy(), other.pending_->ephemeral_private.copy(),
                           other.pending_->local_index};
    }
}

Handshake Handshake::copy() const {
    return Handshake(CopyOf{}, *this);
}

std::optional<std::uint32_t> Handshake::pending_initiation_index() const {
    if (!pending_) return std::nullopt;
    return pending_->local_index;
}

void Handshake::clear() {
    // The newest timestamp seen stays: it is no secret, and forgetting it would let an old
    // initiation be replayed once the keys are gone.
    pending_.reset();
}

std::expected<void, WireGuardError> Handshake::create_initiation(
    std::uint32_t local_index, base::UtcTime now, base::Random& random,
    std::span<std::uint8_t, 148> message) {
    if (!static_static_) return std::unexpected(WireGuardError::handshake_failed);
    Pending pending{initial_state(peer_public_), random.secret32(), local_index};
    const ByteArray<32> ephemeral_public = crypto::x25519_public_key(pending.ephemeral_private);

    std::fill(message.begin(), message.end(), 0);
    wire::put_u32_le(message.data(), message_handshake_initiation);
    wire::put_u32_le(message.data() + initiation_sender_offset, local_index);
    std::copy(ephemeral_public.begin(), ephemeral_public.end(),
              message.data() + initiation_ephemeral_offset);
    mix_key(pending.state, ephemeral_public);
    mix_hash(pending.state.hash, ephemeral_public);

    auto key = mix_dh_and_take(pending.state, pending.ephemeral_private, peer_public_);
    if (!key) return std::unexpected(key.error());
    seal_and_hash(
        pending.state, *key, own_public_,
        MutableByteView(message.data() + initiation_static_offset, initiation_static_size));

    Secret<32> timestamp_key = mix_key_and_take(pending.state, static_static_->view());
    // Timestamps must grow strictly, or the peer takes a quick second initiation for a replay.
    const ByteArray<12> timestamp = initiation_timestamp(now, last_timestamp_sent_);
    last_timestamp_sent_ = timestamp;
    seal_and_hash(
        pending.state, timestamp_key, timestamp,
        MutableByteView(message.data() + initiation_timestamp_offset, initiation_timestamp_size));
    pending_ = std::move(pending);
    return {};
}

std::expected<SessionKeys, WireGuardError> Handshake::consume_initiation(
    OpenedInitiation opened_initiation, ByteView message, base::MonotonicTime now,
    std::uint32_t local_index, base::Random& random, std::span<std::uint8_t, 92> response) {
    if (!static_static_) return std::unexpected(WireGuardError::handshake_failed);
    OpenedInitiation* opened = &opened_initiation;
    if (!base::equal_constant_time(opened->initiator_static, peer_public_)) {
        return std::unexpected(WireGuardError::wrong_key);
    }
    NoiseState& state = opened->state;
    Secret<32> timestamp_key = mix_key_and_take(state, static_static_->view());
    ByteArray<12> timestamp;
    if (!open_and_hash(state, timestamp_key,
                       message.subspan(initiation_timestamp_offset, initiation_timestamp_size),
                       timestamp)) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    if (!(last_timestamp_seen_ < timestamp)) {
        return std::unexpected(WireGuardError::invalid_timestamp);
    }
    // A genuine peer does not initiate this often; a burst of its captured initiations (each
    // newer than the last) must not make us derive keys for every one.
    if (last_initiation_consumed_ &&
        now - *last_initiation_consumed_ < handshake_initiation_min_interval &&
        now >= *last_initiation_consumed_) {
        return std::unexpected(WireGuardError::handshake_flood);
    }

    // The response: our ephemeral key, the three Diffie-Hellman results, the pre-shared key,
    // and an empty payload sealed under the final key.
    const Secret<32> ephemeral_private = random.secret32();
    const ByteArray<32> ephemeral_public = crypto::x25519_public_key(ephemeral_private);
    std::fill(response.begin(), response.end(), 0);
    wire::put_u32_le(response.data(), message_handshake_response);
    wire::put_u32_le(response.data() + response_sender_offset, local_index);
    wire::put_u32_le(response.data() + response_receiver_offset, opened->sender_index);
    std::copy(ephemeral_public.begin(), ephemeral_public.end(),
              response.data() + response_ephemeral_offset);
    mix_key(state, ephemeral_public);
    mix_hash(state.hash, ephemeral_public);
    if (auto ok = mix_dh(state, ephemeral_private, opened->initiator_ephemeral); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = mix_dh(state, ephemeral_private, opened->initiator_static); !ok) {
        return std::unexpected(ok.error());
    }
    auto [ck, tau, key] = kdf<3>(state.chaining_key, preshared_key_.view());
    state.chaining_key = std::move(ck);
    mix_hash(state.hash, tau.view());
    seal_and_hash(state, key, {},
                  MutableByteView(response.data() + response_empty_offset, tag_size));

    // Only now, with everything checked, does the initiation change our state.
    last_timestamp_seen_ = timestamp;
    last_initiation_consumed_ = now;
    pending_.reset();
    return split(state, false, local_index, opened->sender_index);
}

std::expected<SessionKeys, WireGuardError> Handshake::consume_response(ByteView message) {
    if (message.size() != handshake_response_size ||
        wire::get_u32_le(message.data()) != message_handshake_response) {
        return std::unexpected(WireGuardError::invalid_message);
    }
    if (!pending_ ||
        wire::get_u32_le(message.data() + response_receiver_offset) != pending_->local_index) {
        return std::unexpected(WireGuardError::unexpected_message);
    }
    // Work on a copy so that a forged response leaves the pending initiation intact.
    NoiseState state;
    state.chaining_key = pending_->state.chaining_key.copy();
    state.hash = pending_->state.hash;
    ByteArray<32> responder_ephemeral;
    std::copy_n(message.data() + response_ephemeral_offset, key_size, responder_ephemeral.begin());
    mix_key(state, responder_ephemeral);
    mix_hash(state.hash, responder_ephemeral);
    if (auto ok = mix_dh(state, pending_->ephemeral_private, responder_ephemeral); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = mix_dh(state, own_private_, responder_ephemeral); !ok) {
        return std::unexpected(ok.error());
    }
    auto [ck, tau, key] = kdf<3>(state.chaining_key, preshared_key_.view());
    state.chaining_key = std::move(ck);
    mix_hash(state.hash, tau.view());
    ByteArray<0> nothing;
    if (!open_and_hash(state, key, message.subspan(response_empty_offset, tag_size), nothing)) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    const std::uint32_t local_index = pending_->local_index;
    pending_.reset();
    return split(state, true, local_index,
                 wire::get_u32_le(message.data() + response_sender_offset));
}

}  // namespace lumenvale::net::wireguard
