#include "lumenvale-net/src/wireguard_cookie.h"

#include <algorithm>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace crypto = base::crypto;

namespace {

ByteArray<32> labelled_hash(std::string_view label, const ByteArray<32>& key) {
    crypto::Blake2s hash(32);
    hash.update(base::as_bytes(label));
    hash.update(key);
    return hash.finish();
}

ByteArray<16> mac(ByteView key, ByteView data) {
    ByteArray<16> out;
    crypto::blake2s_mac(key, data, out);
    return out;
}

// mac1 covers everything before it; mac2 covers everything before it, mac1 included.
ByteView mac1_input(ByteView message) {
    return message.first(message.size() - 2 * mac_size);
}
ByteView mac2_input(ByteView message) {
    return message.first(message.size() - mac_size);
}
ByteView mac1_of(ByteView message) {
    return message.subspan(message.size() - 2 * mac_size, mac_size);
}

Secret<32> secret_of(const ByteArray<32>& bytes) {
    return Secret<32>{std::span<const std::uint8_t, 32>(bytes)};
}

}  // namespace

ByteArray<32> mac1_key(const ByteArray<32>& receiver_public) {
    return labelled_hash(label_mac1, receiver_public);
}

ByteArray<32> cookie_key(const ByteArray<32>& receiver_public) {
    return labelled_hash(label_cookie, receiver_public);
}

bool check_mac1(const ByteArray<32>& key, ByteView message) {
    if (message.size() < 2 * mac_size) return false;
    return base::equal_constant_time(mac(key, mac1_input(message)), mac1_of(message));
}

MacSigner::MacSigner(const ByteArray<32>& peer_public)
    : mac1_key_(mac1_key(peer_public)), cookie_key_(secret_of(cookie_key(peer_public))) {}

MacSigner::MacSigner(CopyOf, const MacSigner& other)
    : mac1_key_(other.mac1_key_),
      cookie_key_(other.cookie_key_.copy()),
      last_mac1_(other.last_mac1_),
      cookie_received_(other.cookie_received_) {
    if (other.cookie_) cookie_ = other.cookie_->copy();
}

MacSigner MacSigner::copy() const {
    return MacSigner(CopyOf{}, *this);
}

void MacSigner::sign(MutableByteView message, base::MonotonicTime now) {
    const ByteArray<16> mac1 = mac(mac1_key_, mac1_input(message));
    std::copy(mac1.begin(), mac1.end(), message.end() - 2 * mac_size);
    last_mac1_ = mac1;
    ByteArray<16> mac2{};
    if (cookie_ && now - cookie_received_ < cookie_refresh_time) {
        mac2 = mac(cookie_->view(), mac2_input(message));
    }
    std::copy(mac2.begin(), mac2.end(), message.end() - mac_size);
}

std::expected<void, WireGuardError> MacSigner::consume_cookie_reply(ByteView reply,
                                                                    base::MonotonicTime now) {
    if (reply.size() != cookie_reply_size ||
        wire::get_u32_le(reply.data()) != message_cookie_reply) {
        return std::unexpected(WireGuardError::invalid_message);
    }
    if (!last_mac1_) return std::unexpected(WireGuardError::unexpected_message);
    ByteArray<24> nonce;
    std::copy_n(reply.data() + cookie_nonce_offset, nonce.size(), nonce.begin());
    Secret<16> cookie;
    if (!crypto::xchacha20poly1305_open(cookie_key_, nonce, *last_mac1_,
                                        reply.subspan(cookie_encrypted_offset), cookie.span())) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    cookie_ = std::move(cookie);
    cookie_received_ = now;
    return {};
}

void MacSigner::clear() {
    last_mac1_.reset();
    cookie_.reset();
}

}  // namespace lumenvale::net::wireguard
