#include "lumenvale-net/src/node_session.h"

#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/src/wireguard_noise.h"

namespace lumenvale::net {

namespace {

using wireguard::TunnelAnswer;

PassClock& clock_at(Node& node, Time now) {
    if (!node.pass_clock) {
        node.pass_clock = std::make_unique<PassClock>(now, base::system_clock().utc_now());
    }
    node.pass_clock->set(now);
    return *node.pass_clock;
}

base::Bytes copy_out(const wireguard::TunnelResult& result) {
    return base::Bytes(result.packet.begin(), result.packet.end());
}

// One output buffer per node, reused by every message: large enough for any inner packet.
base::MutableByteView scratch(Node& node) {
    if (node.scratch.size() < max_message_output) node.scratch.resize(max_message_output);
    return node.scratch;
}

}  // namespace

void make_pass_clock(Node& node, Time now) {
    clock_at(node, now);
}

SessionPtr make_peer_session(Node& node, const PeerKey& key, std::uint32_t session_index) {
    wireguard::SessionConfig config;
    config.static_private = node.private_key.copy();
    config.peer_public = key;
    config.persistent_keepalive = std::chrono::seconds{wireguard_keepalive_seconds};
    config.local_index = session_index << 8;
    return SessionPtr(new wireguard::Session(std::move(config), *node.pass_clock, *node.random),
                      SessionDeleter{node.wipe_hook, node.wipe_hook_context});
}

std::optional<base::Bytes> session_encapsulate(Node& node, PeerRecord& peer, base::ByteView packet,
                                               Time now) {
    clock_at(node, now);
    base::Bytes out(packet.size() + tunnel_overhead);
    const auto result = peer.session->encapsulate(packet, out);
    if (result.answer != TunnelAnswer::write_to_network) return std::nullopt;
    out.resize(result.packet.size());
    return out;
}

std::optional<base::Bytes> session_initiate(Node& node, PeerRecord& peer, Time now) {
    clock_at(node, now);
    base::Bytes out(256);
    const auto result = peer.session->initiate_handshake(out, true);
    if (result.answer != TunnelAnswer::write_to_network) return std::nullopt;
    out.resize(result.packet.size());
    return out;
}

std::optional<base::Bytes> session_timers(Node& node, PeerRecord& peer, Time now) {
    clock_at(node, now);
    // Held packets can be as large as any inner packet.
    const auto result = peer.session->update_timers(scratch(node));
    if (result.answer != TunnelAnswer::write_to_network) return std::nullopt;
    return copy_out(result);
}

bool session_has_handshake(Node& node, const PeerRecord& peer, Time now) {
    clock_at(node, now);
    return peer.session->stats().time_since_last_handshake.has_value();
}

SessionInput session_decapsulate(Node& node, PeerRecord& peer,
                                 const std::optional<SocketAddress>& source, base::ByteView message,
                                 Time now) {
    clock_at(node, now);
    SessionInput input;
    const base::MutableByteView out = scratch(node);
    const base::ByteView source_ip = source ? source->ip_bytes() : base::ByteView{};
    auto result = peer.session->decapsulate(source_ip, message, out);
    switch (result.answer) {
        case TunnelAnswer::write_to_network:
            input.to_send.push_back(copy_out(result));
            for (;;) {
                result = peer.session->decapsulate({}, {}, out);
                if (result.answer != TunnelAnswer::write_to_network) break;
                input.to_send.push_back(copy_out(result));
            }
            input.received = true;
            break;
        case TunnelAnswer::write_to_tunnel_ipv4:
        case TunnelAnswer::write_to_tunnel_ipv6:
            input.inner.push_back(copy_out(result));
            input.received = true;
            break;
        case TunnelAnswer::done:
            input.received = !message.empty() && message[0] == 4;
            break;
        case TunnelAnswer::error:
            break;
    }
    return input;
}

std::optional<PeerKey> identify_initiator(const Node& node, base::ByteView message) {
    const auto key = wireguard::peek_initiator(node.private_key, message);
    if (!key || !node.peers.contains(*key)) return std::nullopt;
    return key;
}

}  // namespace lumenvale::net
