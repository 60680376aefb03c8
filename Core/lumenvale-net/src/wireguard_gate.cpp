#include "lumenvale-net/src/wireguard_gate.h"

#include <algorithm>
#include <cstring>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_cookie.h"
#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace crypto = base::crypto;

namespace {

// Tags of the bucket keys: 4 and 8 (the sender's address bytes) for addresses, this one for the
// peers that relay messages without an address, 0 for the one bucket of the other such messages.
constexpr std::uint8_t relayed_sender_tag = 0x80;

// The bucket key: tag and up to 8 bytes.
ByteArray<9> sender_key(const SourceAddress& source) {
    ByteArray<9> key{};
    const ByteView sender = source.sender();
    key[0] = source.relayed() ? relayed_sender_tag : static_cast<std::uint8_t>(sender.size());
    std::copy(sender.begin(), sender.end(), key.begin() + 1);
    return key;
}

constexpr std::chrono::nanoseconds token_cost =
    std::chrono::nanoseconds{std::chrono::seconds{1}} / handshakes_per_source_per_second;
constexpr std::chrono::nanoseconds bucket_capacity = token_cost * handshake_burst_per_source;

std::uint64_t seed_from(base::Random& random) {
    ByteArray<8> bytes;
    random.fill(bytes);
    return wire::get_u64_le(bytes.data());
}

}  // namespace

SourceAddress SourceAddress::ipv4(std::span<const std::uint8_t, 4> address, std::uint16_t port) {
    SourceAddress source;
    std::copy(address.begin(), address.end(), source.bytes_.begin());
    source.bytes_[4] = static_cast<std::uint8_t>(port >> 8);
    source.bytes_[5] = static_cast<std::uint8_t>(port);
    source.size_ = 6;
    return source;
}

SourceAddress SourceAddress::ipv6(std::span<const std::uint8_t, 16> address, std::uint16_t port) {
    SourceAddress source;
    std::copy(address.begin(), address.end(), source.bytes_.begin());
    source.bytes_[16] = static_cast<std::uint8_t>(port >> 8);
    source.bytes_[17] = static_cast<std::uint8_t>(port);
    source.size_ = 18;
    return source;
}

SourceAddress SourceAddress::relayed_by(std::span<const std::uint8_t, 32> relay) {
    SourceAddress source;
    std::copy_n(relay.begin(), 8, source.bytes_.begin());
    source.relayed_ = true;
    return source;
}

ByteView SourceAddress::sender() const {
    if (size_ == 6) return ByteView(bytes_.data(), 4);
    if (size_ == 18) return ByteView(bytes_.data(), 8);
    if (relayed_) return ByteView(bytes_.data(), 8);
    return {};
}

std::size_t HandshakeGate::SenderHash::operator()(const ByteArray<9>& key) const {
    // FNV-1a over the key; the table is bounded, and its seed is random, so a sender cannot
    // aim at one chain.
    std::uint64_t hash = 0xcbf29ce484222325ull ^ seed;
    for (std::uint8_t byte : key) hash = (hash ^ byte) * 0x100000001b3ull;
    return static_cast<std::size_t>(hash);
}

HandshakeGate::HandshakeGate(const Secret<32>& own_private, base::Random& random,
                             base::MonotonicTime now)
    : own_private_(own_private.copy()),
      own_public_(crypto::x25519_public_key(own_private)),
      mac1_key_(mac1_key(own_public_)),
      cookie_key_(Secret<32>{std::span<const std::uint8_t, 32>(cookie_key(own_public_))}),
      random_(random),
      cookie_secret_(random.secret32()),
      cookie_secret_created_(now),
      window_start_(now),
      buckets_(16, SenderHash{seed_from(random)}) {}

HandshakeGate::HandshakeGate(const HandshakeGate& other, base::Random& random)
    : own_private_(other.own_private_.copy()),
      own_public_(other.own_public_),
      mac1_key_(other.mac1_key_),
      cookie_key_(other.cookie_key_.copy()),
      random_(random),
      cookie_secret_(other.cookie_secret_.copy()),
      cookie_secret_created_(other.cookie_secret_created_),
      window_start_(other.window_start_),
      handshakes_in_window_(other.handshakes_in_window_),
      last_under_load_(other.last_under_load_),
      forced_under_load_(other.forced_under_load_),
      buckets_(other.buckets_),
      invalid_mac_(other.invalid_mac_.load(std::memory_order_relaxed)),
      cookie_replies_(other.cookie_replies_.load(std::memory_order_relaxed)),
      rate_limited_(other.rate_limited_.load(std::memory_order_relaxed)),
      unknown_key_(other.unknown_key_.load(std::memory_order_relaxed)) {}

std::unique_ptr<HandshakeGate> HandshakeGate::copy(base::Random& random) const {
    const std::lock_guard lock(mutex_);
    return std::unique_ptr<HandshakeGate>(new HandshakeGate(*this, random));
}

void HandshakeGate::copy_state_from(const HandshakeGate& other) {
    if (this == &other) return;
    const std::scoped_lock lock(mutex_, other.mutex_);
    own_private_ = other.own_private_.copy();
    own_public_ = other.own_public_;
    mac1_key_ = other.mac1_key_;
    cookie_key_ = other.cookie_key_.copy();
    cookie_secret_ = other.cookie_secret_.copy();
    cookie_secret_created_ = other.cookie_secret_created_;
    window_start_ = other.window_start_;
    handshakes_in_window_ = other.handshakes_in_window_;
    last_under_load_ = other.last_under_load_;
    forced_under_load_ = other.forced_under_load_;
    buckets_ = other.buckets_;
    invalid_mac_.store(other.invalid_mac_.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
    cookie_replies_.store(other.cookie_replies_.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
    rate_limited_.store(other.rate_limited_.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    unknown_key_.store(other.unknown_key_.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
}

bool HandshakeGate::under_load_locked(base::MonotonicTime now) const {
    if (forced_under_load_) return true;
    if (now - window_start_ < std::chrono::seconds{1} &&
        handshakes_in_window_ >= handshakes_per_second_under_load) {
        return true;
    }
    return last_under_load_ && now - *last_under_load_ < under_load_linger;
}

bool HandshakeGate::under_load(base::MonotonicTime now) {
    const std::lock_guard lock(mutex_);
    return under_load_locked(now);
}

void HandshakeGate::force_under_load(bool on) {
    const std::lock_guard lock(mutex_);
    forced_under_load_ = on;
}

GateCounts HandshakeGate::counts() const {
    return {invalid_mac_.load(std::memory_order_relaxed),
            cookie_replies_.load(std::memory_order_relaxed),
            rate_limited_.load(std::memory_order_relaxed),
            unknown_key_.load(std::memory_order_relaxed)};
}

ByteArray<16> HandshakeGate::cookie_for(base::MonotonicTime now, const SourceAddress& source) {
    // The secret behind the cookies changes every two minutes, so a cookie cannot be kept.
    if (now - cookie_secret_created_ >= cookie_refresh_time) {
        cookie_secret_ = random_.secret32();
        cookie_secret_created_ = now;
    }
    ByteArray<16> cookie;
    crypto::blake2s_mac(cookie_secret_.view(), source.bytes(), cookie);
    return cookie;
}

bool HandshakeGate::take_token(base::MonotonicTime now, const SourceAddress& source) {
    const ByteArray<9> key = sender_key(source);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= max_gate_senders) {
            // Full: forget senders whose bucket has refilled (they lose nothing), then, if
            // still full, the one heard from longest ago.
            std::erase_if(buckets_, [&](const auto& entry) {
                return now - entry.second.last >= bucket_capacity;
            });
            if (buckets_.size() >= max_gate_senders) {
                buckets_.erase(std::min_element(
                    buckets_.begin(), buckets_.end(),
                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
            }
        }
        found = buckets_.emplace(key, Bucket{bucket_capacity, now}).first;
    }
    Bucket& bucket = found->second;
    if (now > bucket.last) {
        bucket.credit = std::min(bucket_capacity, bucket.credit + (now - bucket.last));
    }
    bucket.last = std::max(bucket.last, now);
    if (bucket.credit < token_cost) return false;
    bucket.credit -= token_cost;
    return true;
}

void HandshakeGate::write_cookie_reply(base::MonotonicTime now, const SourceAddress& source,
                                       ByteView message,
                                       std::span<std::uint8_t, cookie_reply_size> reply) {
    // Addressed to the sender index of the message, the cookie sealed under our cookie key
    // with the message's mac1 as associated data.
    const ByteArray<16> cookie = cookie_for(now, source);
    ByteArray<24> nonce;
    random_.fill(nonce);
    std::fill(reply.begin(), reply.end(), 0);
    wire::put_u32_le(reply.data(), message_cookie_reply);
    std::copy_n(message.data() + 4, 4, reply.data() + cookie_receiver_offset);
    std::copy(nonce.begin(), nonce.end(), reply.data() + cookie_nonce_offset);
    crypto::xchacha20poly1305_seal(
        cookie_key_, nonce, message.subspan(message.size() - 2 * mac_size, mac_size), cookie,
        MutableByteView(reply.data() + cookie_encrypted_offset, cookie_size + tag_size));
}

GateVerdict HandshakeGate::admit(base::MonotonicTime now, const SourceAddress& source,
                                 ByteView message,
                                 std::span<std::uint8_t, cookie_reply_size> cookie_reply) {
    if (message.size() < 4 + 2 * mac_size || !check_mac1(mac1_key_, message)) {
        invalid_mac_.fetch_add(1, std::memory_order_relaxed);
        return GateVerdict::invalid_mac;
    }
    const std::lock_guard lock(mutex_);
    const bool loaded = under_load_locked(now);
    if (now - window_start_ >= std::chrono::seconds{1}) {
        window_start_ = now;
        handshakes_in_window_ = 0;
    }
    if (++handshakes_in_window_ >= handshakes_per_second_under_load) last_under_load_ = now;
    // A message without an address could never show a cookie: its sender's bucket alone
    // limits it.
    if (loaded && !source.empty()) {
        ByteArray<16> mac2;
        const ByteArray<16> cookie = cookie_for(now, source);
        crypto::blake2s_mac(cookie, message.first(message.size() - mac_size), mac2);
        if (!base::equal_constant_time(mac2, message.last(mac_size))) {
            write_cookie_reply(now, source, message, cookie_reply);
            cookie_replies_.fetch_add(1, std::memory_order_relaxed);
            return GateVerdict::cookie_reply;
        }
    }
    if (!take_token(now, source)) {
        rate_limited_.fetch_add(1, std::memory_order_relaxed);
        return GateVerdict::rate_limited;
    }
    return GateVerdict::pass;
}

GateResult HandshakeGate::admit_initiation(
    base::MonotonicTime now, const SourceAddress& source, ByteView message,
    std::span<std::uint8_t, cookie_reply_size> cookie_reply) {
    if (message.size() != handshake_initiation_size ||
        wire::get_u32_le(message.data()) != message_handshake_initiation) {
        invalid_mac_.fetch_add(1, std::memory_order_relaxed);
        return {GateVerdict::invalid_mac, std::nullopt};
    }
    const GateVerdict verdict = admit(now, source, message, cookie_reply);
    if (verdict != GateVerdict::pass) return {verdict, std::nullopt};
    auto opened = open_initiation_static(own_private_, own_public_, message);
    if (!opened) {
        unknown_key_.fetch_add(1, std::memory_order_relaxed);
        return {GateVerdict::unknown_key, std::nullopt};
    }
    return {GateVerdict::pass, AdmittedInitiation(std::move(*opened))};
}

}  // namespace lumenvale::net::wireguard
