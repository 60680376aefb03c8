#include "lumenvale-net/src/wireguard.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace {

TunnelResult done() {
    return {};
}
TunnelResult failed(WireGuardError error) {
    return {TunnelAnswer::error, {}, error};
}
TunnelResult to_network(MutableByteView out, std::size_t size) {
    return {TunnelAnswer::write_to_network, out.first(size), {}};
}

constexpr std::size_t ipv4_header_size = 20;
constexpr std::size_t ipv6_header_size = 40;

// An inner packet trimmed to the length its IP header gives; the rest is padding.
TunnelResult inner_packet(MutableByteView plain) {
    if (plain.empty()) return failed(WireGuardError::invalid_packet);
    const int version = plain[0] >> 4;
    if (version == 4 && plain.size() >= ipv4_header_size) {
        const std::size_t length = wire::get_u16_be(plain.data() + 2);
        if (length >= ipv4_header_size && length <= plain.size()) {
            return {TunnelAnswer::write_to_tunnel_ipv4, plain.first(length), {}};
        }
    } else if (version == 6 && plain.size() >= ipv6_header_size) {
        const std::size_t length = ipv6_header_size + wire::get_u16_be(plain.data() + 4);
        if (length <= plain.size()) {
            return {TunnelAnswer::write_to_tunnel_ipv6, plain.first(length), {}};
        }
    }
    return failed(WireGuardError::invalid_packet);
}

// The MAC check a handshake message passes before anything else: nothing when it may go on,
// else the answer (an invalid-MAC error, or a cookie reply written into `out`, which must hold
// one).
std::optional<TunnelResult> check_macs(HandshakeRateLimiter& limiter, ByteView source_ip,
                                       ByteView message, MutableByteView out) {
    switch (
        limiter.verify(message, source_ip,
                       std::span<std::uint8_t, cookie_reply_size>(out.data(), cookie_reply_size))) {
        case HandshakeRateLimiter::Verdict::invalid_mac:
            return failed(WireGuardError::invalid_mac);
        case HandshakeRateLimiter::Verdict::cookie_reply_written:
            return to_network(out, cookie_reply_size);
        case HandshakeRateLimiter::Verdict::accept:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(WireGuardError error) {
    static constexpr std::array<std::pair<WireGuardError, std::string_view>, 12> names{{
        {WireGuardError::destination_buffer_too_small, "destination buffer too small"},
        {WireGuardError::invalid_message, "invalid message"},
        {WireGuardError::wrong_index, "wrong receiver index"},
        {WireGuardError::wrong_key, "wrong static key"},
        {WireGuardError::invalid_mac, "invalid mac"},
        {WireGuardError::invalid_aead_tag, "invalid authentication tag"},
        {WireGuardError::invalid_counter, "invalid counter"},
        {WireGuardError::invalid_timestamp, "invalid timestamp"},
        {WireGuardError::invalid_packet, "invalid inner packet"},
        {WireGuardError::unexpected_message, "unexpected message"},
        {WireGuardError::expired_session, "expired session"},
        {WireGuardError::handshake_failed, "handshake failed"},
    }};
    for (const auto& [value, name] : names) {
        if (value == error) return name;
    }
    return "unknown error";
}

Session::Session(SessionConfig config, const base::Clock& clock, base::Random& random)
    : clock_(clock),
      random_(random),
      handshake_(std::move(config.static_private), config.peer_public,
                 std::move(config.preshared_key)),
      signer_(config.peer_public),
      rate_limiter_(config.rate_limiter ? std::move(config.rate_limiter)
                                        : std::make_shared<HandshakeRateLimiter>(
                                              handshake_.own_public(), clock, random)),
      timers_(config.persistent_keepalive),
      index_base_(config.local_index & ~std::uint32_t{0xff}) {}

Session::~Session() {
    wipe_key_material();
}

void Session::wipe_key_material() {
    previous_.reset();
    current_.reset();
    next_.reset();
    handshake_.clear();
    held_.clear();
}

bool Session::has_key_material() const {
    return previous_ || current_ || next_ || handshake_.pending_initiation_index();
}

SessionStats Session::stats() const {
    SessionStats stats;
    if (auto last = timers_.last_handshake()) {
        stats.time_since_last_handshake =
            std::max(clock_.now() - *last, std::chrono::nanoseconds{0});
    }
    stats.tx_bytes = tx_bytes_;
    stats.rx_bytes = rx_bytes_;
    return stats;
}

std::uint32_t Session::next_local_index() {
    for (;;) {
        const std::uint32_t index = index_base_ | (index_slot_++ & 0xff);
        if (!keypair_for(index) && handshake_.pending_initiation_index() != index) return index;
    }
}

Keypair* Session::keypair_for(std::uint32_t local_index) {
    for (Keypair* keypair : {current_.get(), previous_.get(), next_.get()}) {
        if (keypair && keypair->local_index() == local_index) return keypair;
    }
    return nullptr;
}

std::chrono::nanoseconds Session::jitter() {
    ByteArray<4> bytes;
    random_.fill(bytes);
    const std::uint32_t value = wire::get_u32_le(bytes.data());
    const auto range = std::chrono::nanoseconds(rekey_timeout_jitter_max).count() + 1;
    return std::chrono::nanoseconds{static_cast<std::int64_t>(value % range)};
}

bool Session::can_send(base::MonotonicTime now) const {
    return current_ && now - current_->created() < reject_after_time &&
           current_->send_counter() < reject_after_messages;
}

void Session::hold(ByteView packet) {
    if (held_.size() >= max_held_packets) held_.pop_front();
    held_.emplace_back(packet);
}

TunnelResult Session::encapsulate(ByteView packet, MutableByteView out) {
    const auto now = clock_.now();
    if (held_.empty() && can_send(now)) return send_transport(packet, now, out);
    hold(packet);
    if (can_send(now)) return send_held(out);
    return initiate_handshake(out, false);
}

TunnelResult Session::send_held(MutableByteView out) {
    const auto now = clock_.now();
    if (held_.empty() || !can_send(now)) return done();
    const TunnelResult result = send_transport(held_.front().view(), now, out);
    if (result.answer == TunnelAnswer::write_to_network) held_.pop_front();
    return result;
}

TunnelResult Session::send_transport(ByteView packet, base::MonotonicTime now,
                                     MutableByteView out) {
    auto size = current_->encrypt(packet, out);
    if (!size) return failed(size.error());
    tx_bytes_ += *size;
    if (!packet.empty()) timers_.data_sent(now, [this] { return jitter(); });
    timers_.any_authenticated_packet_sent();
    timers_.any_authenticated_packet_traversal(now);
    // Keys in use for long, or for many messages, are replaced in good time; the initiator of
    // the current pair starts that, so both sides do not rekey at once.
    if (current_->send_counter() > rekey_after_messages ||
        (current_->initiator() && now - current_->created() >= rekey_after_time)) {
        want_handshake_ = true;
    }
    return to_network(out, *size);
}

TunnelResult Session::initiate_handshake(MutableByteView out, bool even_if_in_progress) {
    if (!even_if_in_progress && last_initiation_sent_ &&
        clock_.now() - *last_initiation_sent_ < rekey_timeout) {
        return done();
    }
    return send_initiation(out, false);
}

TunnelResult Session::send_initiation(MutableByteView out, bool retry) {
    if (out.size() < handshake_initiation_size) {
        return failed(WireGuardError::destination_buffer_too_small);
    }
    const auto now = clock_.now();
    const std::span<std::uint8_t, handshake_initiation_size> message(out.data(),
                                                                     handshake_initiation_size);
    if (auto made =
            handshake_.create_initiation(next_local_index(), clock_.utc_now(), random_, message);
        !made) {
        return failed(made.error());
    }
    signer_.sign(message, now);
    if (!retry) timers_.reset_handshake_attempts();
    last_initiation_sent_ = now;
    want_handshake_ = false;
    tx_bytes_ += handshake_initiation_size;
    timers_.any_authenticated_packet_traversal(now);
    timers_.any_authenticated_packet_sent();
    timers_.handshake_initiated(now, jitter());
    return to_network(out, handshake_initiation_size);
}

TunnelResult Session::decapsulate(ByteView source_ip, ByteView message, MutableByteView out) {
    if (message.empty()) return send_held(out);
    if (message.size() < 4) return failed(WireGuardError::invalid_message);
    switch (wire::get_u32_le(message.data())) {
        case message_handshake_initiation:
            return handle_initiation(source_ip, message, out);
        case message_handshake_response:
            return handle_response(source_ip, message, out);
        case message_cookie_reply:
            return handle_cookie_reply(message);
        case message_transport_data:
            return handle_transport(message, out);
        default:
            return failed(WireGuardError::invalid_message);
    }
}

TunnelResult Session::handle_initiation(ByteView source_ip, ByteView message, MutableByteView out) {
    if (message.size() != handshake_initiation_size) return failed(WireGuardError::invalid_message);
    if (out.size() < handshake_response_size) {
        return failed(WireGuardError::destination_buffer_too_small);
    }
    if (auto answer = check_macs(*rate_limiter_, source_ip, message, out)) return *answer;
    const auto now = clock_.now();
    const std::span<std::uint8_t, handshake_response_size> response(out.data(),
                                                                    handshake_response_size);
    auto keys = handshake_.consume_initiation(message, next_local_index(), random_, response);
    if (!keys) return failed(keys.error());
    signer_.sign(response, now);
    rx_bytes_ += message.size();
    tx_bytes_ += handshake_response_size;

    // The responder may send with the new keys only once the initiator has used them, so
    // they wait as the next pair; older pairs than the current one are dropped.
    next_ = std::make_unique<Keypair>(std::move(*keys), now);
    previous_.reset();
    want_handshake_ = false;
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(now);
    timers_.any_authenticated_packet_sent();
    timers_.session_derived(now);
    return to_network(out, handshake_response_size);
}

TunnelResult Session::handle_response(ByteView source_ip, ByteView message, MutableByteView out) {
    if (message.size() != handshake_response_size) return failed(WireGuardError::invalid_message);
    const auto pending = handshake_.pending_initiation_index();
    if (!pending || wire::get_u32_le(message.data() + response_receiver_offset) != *pending) {
        return failed(WireGuardError::wrong_index);
    }
    if (out.size() < cookie_reply_size) return failed(WireGuardError::destination_buffer_too_small);
    if (auto answer = check_macs(*rate_limiter_, source_ip, message, out)) return *answer;
    auto keys = handshake_.consume_response(message);
    if (!keys) return failed(keys.error());
    const auto now = clock_.now();
    rx_bytes_ += message.size();

    // The initiator sends with the new keys at once; the pair it replaces stays to read
    // messages still on their way.
    previous_ = next_ ? std::move(next_) : std::move(current_);
    current_ = std::make_unique<Keypair>(std::move(*keys), now);
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(now);
    timers_.session_derived(now);
    timers_.handshake_complete(now);
    want_handshake_ = false;  // any rekey asked for while this handshake ran is done

    // Confirm the keys to the responder at once: with a held packet, or with a keepalive.
    if (!held_.empty()) return send_held(out);
    return send_transport({}, now, out);
}

TunnelResult Session::handle_cookie_reply(ByteView message) {
    if (message.size() != cookie_reply_size) return failed(WireGuardError::invalid_message);
    const std::uint32_t receiver = wire::get_u32_le(message.data() + cookie_receiver_offset);
    const bool for_initiation = handshake_.pending_initiation_index() == receiver;
    const bool for_response = next_ && next_->local_index() == receiver;
    if (!for_initiation && !for_response) return failed(WireGuardError::wrong_index);
    if (auto ok = signer_.consume_cookie_reply(message, clock_.now()); !ok) {
        return failed(ok.error());
    }
    return done();
}

TunnelResult Session::handle_transport(ByteView message, MutableByteView out) {
    if (message.size() < transport_min_size) return failed(WireGuardError::invalid_message);
    Keypair* keypair = keypair_for(wire::get_u32_le(message.data() + transport_receiver_offset));
    if (!keypair) return failed(WireGuardError::wrong_index);
    const auto now = clock_.now();
    if (now - keypair->created() >= reject_after_time)
        return failed(WireGuardError::expired_session);
    auto size = keypair->decrypt(message, out);
    if (!size) return failed(size.error());
    rx_bytes_ += message.size();

    if (keypair == next_.get()) {
        // The initiator used the keys of our response: they become the current pair.
        previous_ = std::move(current_);
        current_ = std::move(next_);
        timers_.handshake_complete(now);
    }
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(now);
    if (*size != 0) timers_.data_received(now);
    if (current_ && current_->initiator() && !current_->rekey_requested_on_receive &&
        now - current_->created() >= rekey_on_receive_after) {
        current_->rekey_requested_on_receive = true;
        want_handshake_ = true;
    }
    if (*size == 0) return send_held(out);  // a keepalive
    return inner_packet(out.first(*size));
}

TunnelResult Session::update_timers(MutableByteView out) {
    const auto now = clock_.now();
    for (;;) {
        switch (timers_.take_due(now)) {
            case Timers::Due::none:
                if (want_handshake_) {
                    const TunnelResult result = initiate_handshake(out, false);
                    if (result.answer != TunnelAnswer::done) return result;
                }
                return send_held(out);
            case Timers::Due::zero_key_material:
                wipe_key_material();
                break;
            case Timers::Due::handshake_give_up:
                held_.clear();
                break;
            case Timers::Due::handshake_retransmit:
                return send_initiation(out, true);
            case Timers::Due::new_handshake:
                return initiate_handshake(out, false);
            case Timers::Due::send_keepalive:
            case Timers::Due::persistent_keepalive:
                if (can_send(now)) return send_transport({}, now, out);
                // Without usable keys the keepalive becomes a handshake, so that a tunnel
                // kept alive on purpose does not stay down once its keys have expired.
                return initiate_handshake(out, false);
        }
    }
}

}  // namespace lumenvale::net::wireguard
