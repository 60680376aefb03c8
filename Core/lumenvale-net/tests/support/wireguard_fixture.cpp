#include "lumenvale-net/tests/support/wireguard_fixture.h"

#include <stdexcept>

#include "lumenvale-base/src/crypto.h"

namespace lumenvale::net::wireguard::testing {

base::Bytes ipv4_packet(std::size_t size, std::uint32_t tag) {
    base::Bytes packet(size, 0);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
    packet[9] = 17;
    for (std::size_t i = 20; i < size; ++i) {
        packet[i] = static_cast<std::uint8_t>((tag >> (8 * (i % 4))) + i);
    }
    return packet;
}

std::optional<base::Bytes> datagram_of(const TunnelResult& result) {
    if (result.answer != TunnelAnswer::write_to_network) return std::nullopt;
    return base::Bytes(result.packet.begin(), result.packet.end());
}

Received receive(Session& session, base::ByteView message, base::ByteView source_ip) {
    Received received;
    base::Bytes buffer(65535);
    TunnelResult result = session.decapsulate(source_ip, message, buffer);
    while (result.answer == TunnelAnswer::write_to_network) {
        received.datagrams.emplace_back(result.packet.begin(), result.packet.end());
        result = session.decapsulate(source_ip, {}, buffer);
    }
    if (result.answer == TunnelAnswer::write_to_tunnel_ipv4 ||
        result.answer == TunnelAnswer::write_to_tunnel_ipv6) {
        received.inner.emplace_back(result.packet.begin(), result.packet.end());
    }
    if (result.answer == TunnelAnswer::error) received.error = result.error;
    return received;
}

SessionPair::SessionPair(std::optional<std::chrono::nanoseconds> keepalive)
    : a_private(random.secret32()), b_private(random.secret32()) {
    a_public = base::crypto::x25519_public_key(a_private);
    b_public = base::crypto::x25519_public_key(b_private);
    a = std::make_unique<Session>(
        SessionConfig{a_private.copy(), b_public, std::nullopt, keepalive, 256, nullptr}, clock,
        random);
    b = std::make_unique<Session>(
        SessionConfig{b_private.copy(), a_public, std::nullopt, keepalive, 512, nullptr}, clock,
        random);
}

SessionPair::Delivered SessionPair::deliver(Session& to, base::ByteView message) {
    Delivered delivered;
    std::vector<std::pair<Session*, base::Bytes>> pending{
        {&to, base::Bytes(message.begin(), message.end())}};
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (i > 64) throw std::runtime_error("sessions keep answering each other");
        Session* target = pending[i].first;
        Received received = receive(*target, pending[i].second);
        Session* other = target == a.get() ? b.get() : a.get();
        for (auto& datagram : received.datagrams) pending.emplace_back(other, std::move(datagram));
        auto& inner = target == a.get() ? delivered.at_a : delivered.at_b;
        for (auto& packet : received.inner) inner.push_back(std::move(packet));
        if (received.error) delivered.errors.push_back(*received.error);
    }
    return delivered;
}

SessionPair::Delivered SessionPair::send(Session& from, base::ByteView packet) {
    base::Bytes buffer(packet.size() + 148);
    auto datagram = datagram_of(from.encapsulate(packet, buffer));
    if (!datagram) return {};
    return deliver(&from == a.get() ? *b : *a, *datagram);
}

void SessionPair::handshake(Session& initiator) {
    base::Bytes buffer(256);
    auto initiation = datagram_of(initiator.initiate_handshake(buffer, true));
    if (!initiation) throw std::runtime_error("no initiation");
    deliver(&initiator == a.get() ? *b : *a, *initiation);
}

}  // namespace lumenvale::net::wireguard::testing
