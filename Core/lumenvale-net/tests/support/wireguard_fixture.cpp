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

std::optional<base::Bytes> bytes_of(const std::optional<ControlDatagram>& datagram) {
    if (!datagram) return std::nullopt;
    return base::Bytes(datagram->view().begin(), datagram->view().end());
}

Received receive(Session& session, base::ByteView message, base::MonotonicTime now,
                 const SourceAddress& source) {
    Received received;
    base::Bytes buffer(message.begin(), message.end());
    Packet packet{buffer, 0, buffer.size()};
    const wireguard::Received result = session.decapsulate(now, source, packet);
    received.kind = result.kind;
    received.authenticated = result.authenticated();
    if (result.reply) received.datagrams.emplace_back(packet.bytes().begin(), packet.bytes().end());
    if (result.kind == ReceiveKind::packet) {
        received.inner.emplace_back(packet.bytes().begin(), packet.bytes().end());
    }
    if (result.kind == ReceiveKind::refused) received.error = result.error;
    if (result.flush_held) {
        for (auto& datagram : session.flush_held(now).datagrams) {
            received.datagrams.push_back(std::move(datagram));
        }
    }
    return received;
}

std::vector<base::Bytes> send_one(Session& session, base::ByteView packet,
                                  base::MonotonicTime now) {
    base::Bytes buffer(send_headroom + packet.size() + send_tailroom);
    std::copy(packet.begin(), packet.end(), buffer.begin() + send_headroom);
    Packet slot{buffer, send_headroom, packet.size()};
    const SendResult result = session.encapsulate(now, std::span<Packet>(&slot, 1));
    std::vector<base::Bytes> out;
    if (auto initiation = bytes_of(result.initiation)) out.push_back(std::move(*initiation));
    if (result.sealed == 1) out.emplace_back(slot.bytes().begin(), slot.bytes().end());
    if (result.flush_held) {
        for (auto& datagram : session.flush_held(now).datagrams) out.push_back(std::move(datagram));
    }
    return out;
}

std::optional<base::Bytes> first_datagram(Session& session, base::ByteView packet,
                                          base::MonotonicTime now) {
    auto out = send_one(session, packet, now);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
}

SessionPair::SessionPair(std::optional<std::chrono::nanoseconds> keepalive)
    : a_private(random.secret32()), b_private(random.secret32()) {
    a_public = base::crypto::x25519_public_key(a_private);
    b_public = base::crypto::x25519_public_key(b_private);
    const WallAnchor anchor{clock.now(), clock.utc_now()};
    a = std::make_unique<Session>(
        SessionConfig{a_private.copy(), b_public, std::nullopt, keepalive, 256, nullptr, anchor},
        random, clock.now());
    b = std::make_unique<Session>(
        SessionConfig{b_private.copy(), a_public, std::nullopt, keepalive, 512, nullptr, anchor},
        random, clock.now());
}

SessionPair::Delivered SessionPair::deliver(Session& to, base::ByteView message) {
    Delivered delivered;
    std::vector<std::pair<Session*, base::Bytes>> pending{
        {&to, base::Bytes(message.begin(), message.end())}};
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (i > 2000) throw std::runtime_error("sessions keep answering each other");
        Session* target = pending[i].first;
        Received received = receive(*target, pending[i].second, now());
        Session* back = &other(*target);
        for (auto& datagram : received.datagrams) pending.emplace_back(back, std::move(datagram));
        auto& inner = target == a.get() ? delivered.at_a : delivered.at_b;
        for (auto& packet : received.inner) inner.push_back(std::move(packet));
        if (received.error) delivered.errors.push_back(*received.error);
    }
    return delivered;
}

SessionPair::Delivered SessionPair::send(Session& from, base::ByteView packet) {
    Delivered delivered;
    for (auto& datagram : send_one(from, packet, now())) {
        Delivered step = deliver(other(from), datagram);
        for (auto* list : {&delivered.at_a, &delivered.at_b}) {
            auto& source = list == &delivered.at_a ? step.at_a : step.at_b;
            list->insert(list->end(), source.begin(), source.end());
        }
        delivered.errors.insert(delivered.errors.end(), step.errors.begin(), step.errors.end());
    }
    return delivered;
}

void SessionPair::handshake(Session& initiator) {
    auto initiation = bytes_of(initiator.initiate_handshake(now(), true));
    if (!initiation) throw std::runtime_error("no initiation");
    deliver(other(initiator), *initiation);
}

}  // namespace lumenvale::net::wireguard::testing
