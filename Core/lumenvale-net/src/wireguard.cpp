#include "lumenvale-net/src/wireguard.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace {

constexpr std::size_t ipv4_header_size = 20;
constexpr std::size_t ipv6_header_size = 40;

Received refused(WireGuardError error) {
    Received received;
    received.kind = ReceiveKind::refused;
    received.error = error;
    return received;
}

// Copies a datagram the session made over the message it answers, in the message's buffer.
void write_reply(Packet& message, ByteView reply) {
    std::memcpy(message.storage.data() + message.offset, reply.data(), reply.size());
    message.size = reply.size();
}

// Answers a handshake message that came while the session is under load with the cookie reply
// the gate made, written over the message.
Received answer_under_load(Packet& message, ByteView cookie_reply) {
    write_reply(message, cookie_reply);
    Received received;
    received.kind = ReceiveKind::cookie_reply;
    received.error = WireGuardError::under_load;
    received.reply = true;
    return received;
}

// Room a packet of `size` bytes needs after it to be padded and tagged in place.
std::size_t tailroom_for(std::size_t size, std::size_t mtu) {
    return padded_size(size, mtu) - size + tag_size;
}

bool has_room(const Packet& packet, std::size_t mtu) {
    return packet.offset >= send_headroom && packet.offset <= packet.storage.size() &&
           packet.size <= packet.storage.size() - packet.offset &&
           packet.storage.size() - packet.offset - packet.size >= tailroom_for(packet.size, mtu);
}

}  // namespace

std::string_view to_string(WireGuardError error) {
    static constexpr std::array<std::pair<WireGuardError, std::string_view>, 16> names{{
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
        {WireGuardError::under_load, "under load, cookie sent"},
        {WireGuardError::rate_limited, "handshake rate limited"},
        {WireGuardError::handshake_flood, "handshake flood"},
        {WireGuardError::no_room, "no room around the packet"},
    }};
    for (const auto& [value, name] : names) {
        if (value == error) return name;
    }
    return "unknown error";
}

Session::Session(SessionConfig config, base::Random& random, base::MonotonicTime now)
    : random_(random),
      gate_(config.gate ? std::move(config.gate)
                        : std::make_shared<HandshakeGate>(config.static_private, random, now)),
      handshake_(std::move(config.static_private), config.peer_public,
                 std::move(config.preshared_key)),
      signer_(config.peer_public),
      wall_anchor_(config.wall_anchor),
      mtu_(config.mtu),
      timers_(config.persistent_keepalive),
      index_base_(config.local_index & ~std::uint32_t{0xff}) {}

Session::Session(SessionConfig config, base::Random& random, base::MonotonicTime now,
                 StaticAgreement agreement)
    : random_(random),
      gate_(config.gate ? std::move(config.gate)
                        : std::make_shared<HandshakeGate>(config.static_private, random, now)),
      handshake_(std::move(config.static_private), config.peer_public,
                 std::move(config.preshared_key), std::move(agreement)),
      signer_(config.peer_public),
      wall_anchor_(config.wall_anchor),
      mtu_(config.mtu),
      timers_(config.persistent_keepalive),
      index_base_(config.local_index & ~std::uint32_t{0xff}) {}

Session::Session(const Session& other, base::Random& random, std::shared_ptr<HandshakeGate> gate)
    : random_(random),
      gate_(gate ? std::move(gate) : std::shared_ptr<HandshakeGate>(other.gate_->copy(random))),
      handshake_(other.handshake_.copy()),
      signer_(other.signer_.copy()),
      wall_anchor_(other.wall_anchor_),
      mtu_(other.mtu_),
      timers_(other.timers_),
      index_base_(other.index_base_),
      index_slot_(other.index_slot_),
      last_handshake_sent_(other.last_handshake_sent_),
      want_handshake_(other.want_handshake_),
      tx_bytes_(other.tx_bytes_),
      rx_bytes_(other.rx_bytes_) {
    const auto copy_of = [](const std::unique_ptr<Keypair>& keypair) -> std::unique_ptr<Keypair> {
        return keypair ? std::make_unique<Keypair>(keypair->copy()) : nullptr;
    };
    previous_ = copy_of(other.previous_);
    current_ = copy_of(other.current_);
    next_ = copy_of(other.next_);
    for (const HeldPacket& packet : other.held_) held_.push_back(packet);
}

std::unique_ptr<Session> Session::copy(base::Random& random,
                                       std::shared_ptr<HandshakeGate> gate) const {
    const std::lock_guard lock(mutex_);
    return std::unique_ptr<Session>(new Session(*this, random, std::move(gate)));
}

void Session::copy_state_from(const Session& other) {
    if (this == &other) return;
    const std::scoped_lock lock(mutex_, other.mutex_);
    handshake_ = other.handshake_.copy();
    signer_ = other.signer_.copy();
    wall_anchor_ = other.wall_anchor_;
    mtu_ = other.mtu_;
    timers_ = other.timers_;
    index_base_ = other.index_base_;
    index_slot_ = other.index_slot_;
    const auto copy_into = [](std::unique_ptr<Keypair>& to, const std::unique_ptr<Keypair>& from) {
        if (!from) {
            to.reset();
        } else if (to) {
            to->copy_from(*from);
        } else {
            to = std::make_unique<Keypair>(from->copy());
        }
    };
    copy_into(previous_, other.previous_);
    copy_into(current_, other.current_);
    copy_into(next_, other.next_);
    // The held inner packets replaced are wiped first, as when the session is dropped.
    for (auto& packet : held_) base::wipe(packet.buffer.data(), packet.buffer.size());
    held_ = other.held_;
    last_handshake_sent_ = other.last_handshake_sent_;
    want_handshake_ = other.want_handshake_;
    tx_bytes_ = other.tx_bytes_;
    rx_bytes_ = other.rx_bytes_;
}

Session::~Session() {
    wipe_key_material();
}

void Session::wipe_key_material() {
    previous_.reset();
    current_.reset();
    next_.reset();
    handshake_.clear();
    for (auto& packet : held_) base::wipe(packet.buffer.data(), packet.buffer.size());
    held_.clear();
}

bool Session::has_key_material() const {
    const std::lock_guard lock(mutex_);
    return previous_ || current_ || next_ || handshake_.pending_initiation_index();
}

std::size_t Session::held_packets() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

SessionStats Session::stats(base::MonotonicTime now) const {
    const std::lock_guard lock(mutex_);
    SessionStats stats;
    if (auto last = timers_.last_handshake()) {
        stats.time_since_last_handshake = std::max(now - *last, std::chrono::nanoseconds{0});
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

base::UtcTime Session::wall_time(base::MonotonicTime now) const {
    return wall_anchor_.utc +
           std::chrono::duration_cast<base::UtcTime::duration>(now - wall_anchor_.monotonic);
}

bool Session::can_send(base::MonotonicTime now) const {
    return current_ && now - current_->created() < reject_after_time &&
           current_->send_counter() < reject_after_messages;
}

bool Session::should_flush(base::MonotonicTime now) const {
    return !held_.empty() && can_send(now);
}

void Session::hold(ByteView packet) {
    if (held_.size() >= max_held_packets) {
        base::wipe(held_.front().buffer.data(), held_.front().buffer.size());
        held_.pop_front();
    }
    // Room to seal in place later: the header before, padding and tag after.
    base::Bytes buffer(send_headroom + packet.size() + tailroom_for(packet.size(), mtu_));
    std::copy(packet.begin(), packet.end(), buffer.begin() + send_headroom);
    held_.push_back({std::move(buffer), packet.size()});
}

void Session::sealed_one(base::MonotonicTime now, std::size_t bytes, bool data) {
    tx_bytes_ += bytes;
    if (data) timers_.data_sent(now, [this] { return jitter(); });
    timers_.any_authenticated_packet_sent();
    timers_.any_authenticated_packet_traversal(now);
    // Keys in use for long, or for many messages, are replaced in good time; the initiator of
    // the current pair starts that, so both sides do not rekey at once.
    if (current_->send_counter() > rekey_after_messages ||
        (current_->initiator() && now - current_->created() >= rekey_after_time)) {
        want_handshake_ = true;
    }
}

SendResult Session::encapsulate(base::MonotonicTime now, std::span<Packet> packets) {
    const std::lock_guard lock(mutex_);
    SendResult result;
    bool sending = held_.empty() && can_send(now);
    for (Packet& packet : packets) {
        if (!has_room(packet, mtu_)) {
            result.error = WireGuardError::no_room;
            break;
        }
        std::optional<std::uint64_t> counter;
        if (sending && !(counter = current_->take_counter())) sending = false;
        if (!sending) {
            hold(packet.bytes());
            ++result.held;
            continue;
        }
        const std::size_t inner = packet.size;
        packet.size = current_->seal(packet.storage, packet.offset, inner, padded_size(inner, mtu_),
                                     *counter);
        packet.offset -= send_headroom;
        ++result.sealed;
        sealed_one(now, packet.size, inner != 0);
    }
    if (result.held > 0 && can_send(now)) {
        result.flush_held = true;
    } else if (result.held > 0 || want_handshake_) {
        result.initiation = initiate_locked(now, false);
    }
    return result;
}

HeldDatagrams Session::flush_held(base::MonotonicTime now) {
    const std::lock_guard lock(mutex_);
    HeldDatagrams flushed;
    flushed.datagrams.reserve(held_.size());
    while (!held_.empty() && can_send(now)) {
        const std::optional<std::uint64_t> counter = current_->take_counter();
        if (!counter) break;
        base::Bytes buffer = std::move(held_.front().buffer);
        const std::size_t inner = held_.front().size;
        held_.pop_front();
        // `buffer` was sized for exactly this, so the message fills it.
        const std::size_t size =
            current_->seal(buffer, send_headroom, inner, padded_size(inner, mtu_), *counter);
        buffer.resize(size);
        sealed_one(now, size, inner != 0);
        flushed.datagrams.push_back(std::move(buffer));
    }
    return flushed;
}

std::optional<ControlDatagram> Session::initiate_handshake(base::MonotonicTime now,
                                                           bool even_if_in_progress) {
    const std::lock_guard lock(mutex_);
    return initiate_locked(now, even_if_in_progress);
}

std::optional<ControlDatagram> Session::initiate_locked(base::MonotonicTime now,
                                                        bool even_if_in_progress) {
    if (!even_if_in_progress && last_handshake_sent_ &&
        now - *last_handshake_sent_ < rekey_timeout) {
        return std::nullopt;
    }
    return send_initiation(now, false);
}

std::optional<ControlDatagram> Session::send_initiation(base::MonotonicTime now, bool retry) {
    ControlDatagram datagram;
    const std::span<std::uint8_t, handshake_initiation_size> message(datagram.bytes);
    if (!handshake_.create_initiation(next_local_index(), wall_time(now), random_, message)) {
        return std::nullopt;
    }
    datagram.size = handshake_initiation_size;
    signer_.sign(message, now);
    if (!retry) timers_.reset_handshake_attempts();
    last_handshake_sent_ = now;
    want_handshake_ = false;
    tx_bytes_ += handshake_initiation_size;
    timers_.any_authenticated_packet_traversal(now);
    timers_.any_authenticated_packet_sent();
    timers_.handshake_initiated(now, jitter());
    return datagram;
}

std::optional<ControlDatagram> Session::send_keepalive(base::MonotonicTime now) {
    if (!can_send(now)) return std::nullopt;
    const std::optional<std::uint64_t> counter = current_->take_counter();
    if (!counter) return std::nullopt;
    ControlDatagram datagram;
    datagram.size = current_->seal(datagram.bytes, send_headroom, 0, 0, *counter);
    sealed_one(now, datagram.size, false);
    return datagram;
}

TimerResult Session::update_timers(base::MonotonicTime now) {
    const std::lock_guard lock(mutex_);
    for (;;) {
        switch (timers_.take_due(now)) {
            case Timers::Due::none:
                if (want_handshake_) {
                    if (auto initiation = initiate_locked(now, false)) {
                        return {std::move(initiation), should_flush(now)};
                    }
                }
                return {std::nullopt, should_flush(now)};
            case Timers::Due::zero_key_material:
                wipe_key_material();
                break;
            case Timers::Due::handshake_give_up:
                for (auto& packet : held_) base::wipe(packet.buffer.data(), packet.buffer.size());
                held_.clear();
                break;
            case Timers::Due::handshake_retransmit:
                return {send_initiation(now, true), false};
            case Timers::Due::new_handshake:
                return {initiate_locked(now, false), false};
            case Timers::Due::send_keepalive:
            case Timers::Due::persistent_keepalive:
                if (can_send(now)) return {send_keepalive(now), should_flush(now)};
                // Without usable keys the keepalive becomes a handshake, so that a tunnel
                // kept alive on purpose does not stay down once its keys have expired.
                return {initiate_locked(now, false), false};
        }
    }
}

Received Session::decapsulate(base::MonotonicTime now, const SourceAddress& source,
                              Packet& message) {
    const std::lock_guard lock(mutex_);
    return receive_locked(now, source, message);
}

ReceivedBatch Session::decapsulate(base::MonotonicTime now, const SourceAddress& source,
                                   std::span<Packet> messages, std::span<Received> results) {
    const std::lock_guard lock(mutex_);
    ReceivedBatch batch;
    const std::size_t count = std::min(messages.size(), results.size());
    for (std::size_t i = 0; i < count; ++i) {
        results[i] = receive_locked(now, source, messages[i]);
        if (results[i].authenticated()) ++batch.authenticated;
        batch.flush_held = batch.flush_held || results[i].flush_held;
    }
    return batch;
}

Received Session::receive_locked(base::MonotonicTime now, const SourceAddress& source,
                                 Packet& message) {
    if (message.offset > message.storage.size() ||
        message.size > message.storage.size() - message.offset) {
        return refused(WireGuardError::invalid_message);
    }
    if (message.size < 4) return refused(WireGuardError::invalid_message);
    switch (wire::get_u32_le(message.bytes().data())) {
        case message_handshake_initiation:
            return handle_initiation(now, source, message);
        case message_handshake_response:
            return handle_response(now, source, message);
        case message_cookie_reply:
            return handle_cookie_reply(now, message);
        case message_transport_data:
            return handle_transport(now, message);
        default:
            return refused(WireGuardError::invalid_message);
    }
}

Received Session::receive_initiation(base::MonotonicTime now, AdmittedInitiation initiation,
                                     Packet& message) {
    const std::lock_guard lock(mutex_);
    if (message.offset > message.storage.size() ||
        message.size > message.storage.size() - message.offset ||
        message.size != handshake_initiation_size ||
        wire::get_u32_le(message.bytes().data()) != message_handshake_initiation) {
        return refused(WireGuardError::invalid_message);
    }
    return answer_initiation(now, std::move(initiation).take(), message);
}

Received Session::handle_initiation(base::MonotonicTime now, const SourceAddress& source,
                                    Packet& message) {
    if (message.size != handshake_initiation_size) return refused(WireGuardError::invalid_message);
    ByteArray<cookie_reply_size> cookie_reply;
    GateResult admitted = gate_->admit_initiation(now, source, message.bytes(), cookie_reply);
    switch (admitted.verdict) {
        case GateVerdict::pass:
            return answer_initiation(now, std::move(*admitted.initiation).take(), message);
        case GateVerdict::cookie_reply:
            return answer_under_load(message, cookie_reply);
        case GateVerdict::invalid_mac:
            return refused(WireGuardError::invalid_mac);
        case GateVerdict::rate_limited:
            return refused(WireGuardError::rate_limited);
        case GateVerdict::unknown_key:
            return refused(WireGuardError::wrong_key);
    }
    return refused(WireGuardError::invalid_message);
}

Received Session::answer_initiation(base::MonotonicTime now, OpenedInitiation opened,
                                    Packet& message) {
    ByteArray<handshake_response_size> response;
    auto keys = handshake_.consume_initiation(std::move(opened), message.bytes(), now,
                                              next_local_index(), random_, response);
    if (!keys) return refused(keys.error());
    signer_.sign(response, now);
    write_reply(message, response);
    rx_bytes_ += handshake_initiation_size;
    tx_bytes_ += handshake_response_size;

    // The responder may send with the new keys only once the initiator has used them, so
    // they wait as the next pair; older pairs than the current one are dropped.
    next_ = std::make_unique<Keypair>(std::move(*keys), now);
    previous_.reset();
    want_handshake_ = false;
    // The response counts as a handshake sent: no initiation of ours crosses it within the
    // rekey timeout.
    last_handshake_sent_ = now;
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(now);
    timers_.any_authenticated_packet_sent();
    timers_.session_derived(now);
    Received received;
    received.kind = ReceiveKind::handshake;
    received.reply = true;
    return received;
}

Received Session::handle_response(base::MonotonicTime now, const SourceAddress& source,
                                  Packet& message) {
    if (message.size != handshake_response_size) return refused(WireGuardError::invalid_message);
    const ByteView bytes = message.bytes();
    const auto pending = handshake_.pending_initiation_index();
    if (!pending || wire::get_u32_le(bytes.data() + response_receiver_offset) != *pending) {
        return refused(WireGuardError::wrong_index);
    }
    ByteArray<cookie_reply_size> cookie_reply;
    switch (gate_->admit(now, source, bytes, cookie_reply)) {
        case GateVerdict::pass:
            break;
        case GateVerdict::cookie_reply:
            return answer_under_load(message, cookie_reply);
        case GateVerdict::rate_limited:
            return refused(WireGuardError::rate_limited);
        case GateVerdict::invalid_mac:
        case GateVerdict::unknown_key:
            return refused(WireGuardError::invalid_mac);
    }
    auto keys = handshake_.consume_response(bytes);
    if (!keys) return refused(keys.error());
    rx_bytes_ += handshake_response_size;

    // The initiator sends with the new keys at once; the pair it replaces stays to read
    // messages still on their way.
    previous_ = next_ ? std::move(next_) : std::move(current_);
    current_ = std::make_unique<Keypair>(std::move(*keys), now);
    timers_.any_authenticated_packet_received();
    timers_.any_authenticated_packet_traversal(now);
    timers_.session_derived(now);
    timers_.handshake_complete(now);
    want_handshake_ = false;  // any rekey asked for while this handshake ran is done

    // The keys must be confirmed to the responder at once: by the held packets, or, without
    // any, by a keepalive written over the response.
    Received received;
    received.kind = ReceiveKind::handshake;
    if (should_flush(now)) {
        received.flush_held = true;
        return received;
    }
    if (const std::optional<std::uint64_t> counter = current_->take_counter()) {
        message.size =
            current_->seal(message.storage, message.offset + send_headroom, 0, 0, *counter);
        sealed_one(now, message.size, false);
        received.reply = true;
    }
    return received;
}

Received Session::handle_cookie_reply(base::MonotonicTime now, const Packet& message) {
    if (message.size != cookie_reply_size) return refused(WireGuardError::invalid_message);
    const ByteView bytes = message.bytes();
    const std::uint32_t receiver = wire::get_u32_le(bytes.data() + cookie_receiver_offset);
    const bool for_initiation = handshake_.pending_initiation_index() == receiver;
    const bool for_response = next_ && next_->local_index() == receiver;
    if (!for_initiation && !for_response) return refused(WireGuardError::wrong_index);
    if (auto ok = signer_.consume_cookie_reply(bytes, now); !ok) return refused(ok.error());
    Received received;
    received.kind = ReceiveKind::cookie_taken;
    return received;
}

Received Session::handle_transport(base::MonotonicTime now, Packet& message) {
    if (message.size < transport_min_size) return refused(WireGuardError::invalid_message);
    const MutableByteView bytes = message.bytes();
    Keypair* keypair = keypair_for(wire::get_u32_le(bytes.data() + transport_receiver_offset));
    if (!keypair) return refused(WireGuardError::wrong_index);
    if (now - keypair->created() >= reject_after_time) {
        return refused(WireGuardError::expired_session);
    }
    auto size = keypair->open(bytes);
    if (!size) return refused(size.error());
    rx_bytes_ += bytes.size();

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

    Received received;
    received.flush_held = should_flush(now);
    message.offset += transport_header_size;
    const std::uint8_t* plain = bytes.data() + transport_header_size;
    if (*size == 0) {
        message.size = 0;
        received.kind = ReceiveKind::keepalive;
        return received;
    }
    // The inner packet, trimmed to the length its IP header gives; the rest is padding.
    const int version = plain[0] >> 4;
    std::size_t length = 0;
    if (version == 4 && *size >= ipv4_header_size) {
        length = wire::get_u16_be(plain + 2);
        if (length < ipv4_header_size) length = 0;
    } else if (version == 6 && *size >= ipv6_header_size) {
        length = ipv6_header_size + wire::get_u16_be(plain + 4);
    }
    if (length == 0 || length > *size) {
        message.size = *size;
        Received bad = refused(WireGuardError::invalid_packet);
        bad.flush_held = received.flush_held;
        return bad;
    }
    message.size = length;
    received.kind = ReceiveKind::packet;
    received.ip_version = static_cast<std::uint8_t>(version);
    return received;
}

}  // namespace lumenvale::net::wireguard
