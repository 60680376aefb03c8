#include "lumenvale-net/src/node_session.h"

#include <algorithm>

#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/src/wireguard_gate.h"

namespace lumenvale::net {

namespace {

using wireguard::ReceiveKind;

constexpr std::size_t initiation_size = wireguard::handshake_initiation_size;
constexpr std::size_t response_size = wireguard::handshake_response_size;
constexpr std::size_t cookie_reply_size = wireguard::cookie_reply_size;
constexpr std::size_t transport_min_size = wireguard::transport_min_size;

std::uint32_t read_u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

wireguard::SourceAddress source_of(const std::optional<SocketAddress>& source,
                                   const std::optional<PeerKey>& relay) {
    if (!source)
        return relay ? wireguard::SourceAddress::relayed_by(*relay) : wireguard::SourceAddress{};
    if (source->is_ipv4()) {
        const Ipv4Address ip = source->ipv4();
        return wireguard::SourceAddress::ipv4(ip, source->port());
    }
    return wireguard::SourceAddress::ipv6(source->ipv6(), source->port());
}

base::Bytes bytes_of(const wireguard::ControlDatagram& datagram) {
    const base::ByteView view = datagram.view();
    return base::Bytes(view.begin(), view.end());
}

void take_held(PeerRecord& peer, Time now, std::vector<base::Bytes>& out) {
    wireguard::HeldDatagrams held = peer.session->flush_held(now);
    for (auto& datagram : held.datagrams) out.push_back(std::move(datagram));
}

}  // namespace

void make_session_shared_state(Node& node, Time now) {
    node.gate = std::make_shared<wireguard::HandshakeGate>(node.private_key, *node.random, now);
    node.wall_anchor = {now, base::system_clock().utc_now()};
}

SessionPtr make_peer_session(Node& node, const PeerKey& key, std::uint32_t session_index,
                             const std::optional<base::Secret<32>>& agreement) {
    wireguard::SessionConfig config;
    config.static_private = node.private_key.copy();
    config.peer_public = key;
    config.persistent_keepalive = std::chrono::seconds{wireguard_keepalive_seconds};
    config.local_index = session_index << 8;
    config.gate = node.gate;
    config.wall_anchor = {node.wall_anchor.monotonic, node.wall_anchor.utc};
    return SessionPtr(
        new wireguard::Session(std::move(config), *node.random, node.wall_anchor.monotonic,
                               wireguard::StaticAgreement{
                                   node.public_key,
                                   agreement ? std::optional(agreement->copy()) : std::nullopt}),
        SessionDeleter{node.wipe_hook, node.wipe_hook_context});
}

std::vector<base::Bytes> session_encapsulate(Node& /*node*/, PeerRecord& peer,
                                             base::ByteView packet, Time now) {
    std::vector<base::Bytes> out;
    // Sealed in place: header room before the packet, padding and tag room after it.
    base::Bytes buffer(wireguard::send_headroom + packet.size() + tunnel_overhead);
    std::copy(packet.begin(), packet.end(), buffer.begin() + wireguard::send_headroom);
    wireguard::Packet sealed{buffer, wireguard::send_headroom, packet.size()};
    const wireguard::SendResult result = peer.session->encapsulate(now, {&sealed, 1});
    if (result.sealed == 1) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sealed.offset));
        buffer.resize(sealed.size);
        out.push_back(std::move(buffer));
    }
    if (result.initiation) out.push_back(bytes_of(*result.initiation));
    if (result.flush_held) take_held(peer, now, out);
    return out;
}

std::optional<base::Bytes> session_initiate(Node& /*node*/, PeerRecord& peer, Time now) {
    const auto initiation = peer.session->initiate_handshake(now, true);
    if (!initiation) return std::nullopt;
    return bytes_of(*initiation);
}

std::vector<base::Bytes> session_timers(Node& /*node*/, PeerRecord& peer, Time now) {
    std::vector<base::Bytes> out;
    const wireguard::TimerResult result = peer.session->update_timers(now);
    if (result.datagram) out.push_back(bytes_of(*result.datagram));
    if (result.flush_held) take_held(peer, now, out);
    return out;
}

bool session_has_handshake(const PeerRecord& peer, Time now) {
    return peer.session->stats(now).time_since_last_handshake.has_value();
}

SessionInput session_decapsulate(Node& node, PeerRecord& peer,
                                 const std::optional<SocketAddress>& source,
                                 base::MutableByteView message, Time now,
                                 const std::optional<PeerKey>& relay) {
    SessionInput input;
    // Every answer the session writes over a message is no longer than the message.
    wireguard::Packet packet{message, 0, message.size()};

    wireguard::Received received;
    auto& admitted = node.admitted_initiation;
    if (admitted && admitted->initiation && admitted->key == peer.session->peer_public() &&
        message.size() == initiation_size &&
        std::equal(message.begin(), message.end(), admitted->message.begin())) {
        wireguard::AdmittedInitiation initiation = std::move(*admitted->initiation);
        admitted.reset();
        received = peer.session->receive_initiation(now, std::move(initiation), packet);
    } else {
        received = peer.session->decapsulate(now, source_of(source, relay), packet);
    }

    const auto reply = [&] {
        const base::MutableByteView bytes = packet.bytes();
        return base::Bytes(bytes.begin(), bytes.end());
    };
    switch (received.kind) {
        case ReceiveKind::refused:
        case ReceiveKind::cookie_taken:
            break;
        case ReceiveKind::cookie_reply:
            if (received.reply && source) input.cookie_reply = reply();
            break;
        case ReceiveKind::handshake:
            input.received = true;
            if (received.reply) input.to_send.push_back(reply());
            break;
        case ReceiveKind::keepalive:
            input.received = true;
            break;
        case ReceiveKind::packet:
            input.received = true;
            input.inner = reply();
            break;
    }
    if (received.flush_held) take_held(peer, now, input.to_send);
    return input;
}

Identified identify_message(Node& node, const std::optional<SocketAddress>& source,
                            base::ByteView data, Time now, const std::optional<PeerKey>& relay) {
    Identified identified;
    if (data.size() < 4) return identified;
    std::uint32_t receiver = 0;
    switch (read_u32_le(data.data())) {
        case 1: {
            if (data.size() != initiation_size) return identified;
            base::ByteArray<cookie_reply_size> cookie;
            wireguard::GateResult result =
                node.gate->admit_initiation(now, source_of(source, relay), data, cookie);
            if (result.verdict == wireguard::GateVerdict::cookie_reply && source) {
                identified.cookie_reply = base::Bytes(cookie.begin(), cookie.end());
                return identified;
            }
            if (result.verdict != wireguard::GateVerdict::pass || !result.initiation) {
                return identified;
            }
            const PeerKey initiator = result.initiation->initiator();
            if (!node.peers.contains(initiator)) return identified;
            // The session that answers goes on from what the gate opened.
            auto admitted = std::make_unique<AdmittedMessage>();
            std::copy(data.begin(), data.end(), admitted->message.begin());
            admitted->key = initiator;
            admitted->initiation = std::move(result.initiation);
            node.admitted_initiation = std::move(admitted);
            identified.peer = initiator;
            return identified;
        }
        case 2:
            if (data.size() != response_size) return identified;
            receiver = read_u32_le(data.data() + 8);
            break;
        case 3:
            if (data.size() != cookie_reply_size) return identified;
            receiver = read_u32_le(data.data() + 4);
            break;
        case 4:
            if (data.size() < transport_min_size) return identified;
            receiver = read_u32_le(data.data() + 4);
            break;
        default:
            return identified;
    }
    const auto found = node.session_index.find(receiver >> 8);
    if (found != node.session_index.end()) identified.peer = found->second;
    return identified;
}

}  // namespace lumenvale::net
