#include "lumenvale-net/src/stun.h"

#include <algorithm>

#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

constexpr std::array<std::uint8_t, 4> cookie_bytes{0x21, 0x12, 0xA4, 0x42};
constexpr std::uint8_t family_ipv4 = 1;
constexpr std::uint8_t family_ipv6 = 2;

std::uint16_t read16(base::ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::optional<SocketAddress> decode_mapped_address(base::ByteView value) {
    if (value.size() < 8) return std::nullopt;
    const std::uint16_t port = read16(value, 2);
    if (value[1] == family_ipv4) {
        return SocketAddress::v4({value[4], value[5], value[6], value[7]}, port);
    }
    if (value[1] == family_ipv6 && value.size() >= 20) {
        Ipv6Address ip;
        std::copy(value.begin() + 4, value.begin() + 20, ip.begin());
        return SocketAddress::v6(ip, port);
    }
    return std::nullopt;
}

StunTransactionId new_transaction_id(base::Random& random) {
    StunTransactionId id;
    random.fill(id);
    return id;
}

}  // namespace

std::array<std::uint8_t, stun_header_size> build_binding_request(const StunTransactionId& id) {
    std::array<std::uint8_t, stun_header_size> request{};
    request[0] = static_cast<std::uint8_t>(stun_binding_request >> 8);
    request[1] = static_cast<std::uint8_t>(stun_binding_request);
    std::copy(cookie_bytes.begin(), cookie_bytes.end(), request.begin() + 4);
    std::copy(id.begin(), id.end(), request.begin() + 8);
    return request;
}

bool is_stun_datagram(base::ByteView datagram) {
    return datagram.size() >= stun_header_size && datagram[0] < 0x40 &&
           std::equal(cookie_bytes.begin(), cookie_bytes.end(), datagram.begin() + 4) &&
           read16(datagram, 2) == datagram.size() - stun_header_size;
}

std::optional<SocketAddress> decode_xor_mapped_address(base::ByteView value,
                                                       const StunTransactionId& id) {
    if (value.size() < 8) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(read16(value, 2) ^ 0x2112);
    if (value[1] == family_ipv4) {
        Ipv4Address ip;
        for (int i = 0; i < 4; ++i) ip[i] = value[4 + i] ^ cookie_bytes[i];
        return SocketAddress::v4(ip, port);
    }
    if (value[1] == family_ipv6 && value.size() >= 20) {
        Ipv6Address ip;
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t mask = i < 4 ? cookie_bytes[i] : id[i - 4];
            ip[i] = value[4 + i] ^ mask;
        }
        return SocketAddress::v6(ip, port);
    }
    return std::nullopt;
}

std::optional<StunAnswer> read_binding_response(base::ByteView datagram) {
    if (!is_stun_datagram(datagram)) return std::nullopt;
    if (read16(datagram, 0) != stun_binding_success || read16(datagram, 2) < 4) return std::nullopt;
    StunAnswer answer;
    std::copy(datagram.begin() + 8, datagram.begin() + 20, answer.id.begin());

    std::optional<SocketAddress> mapped;
    std::size_t at = stun_header_size;
    while (datagram.size() - at >= 4) {
        const std::uint16_t type = read16(datagram, at);
        const std::size_t length = read16(datagram, at + 2);
        if (length > datagram.size() - at - 4) return std::nullopt;
        const base::ByteView value = datagram.subspan(at + 4, length);
        if (type == stun_attribute_xor_mapped_address) {
            const auto address = decode_xor_mapped_address(value, answer.id);
            if (!address) return std::nullopt;
            answer.mapped = *address;
            return answer;
        }
        if (type == stun_attribute_mapped_address) {
            if (auto address = decode_mapped_address(value)) mapped = address;
        }
        // A final attribute whose padding is missing ends the walk here.
        const std::size_t step = 4 + (length + 3) / 4 * 4;
        if (step >= datagram.size() - at) break;
        at += step;
    }
    if (!mapped) return std::nullopt;
    answer.mapped = *mapped;
    return answer;
}

Duration next_unreachable_backoff(Duration previous, Duration keepalive) {
    const Duration lower = std::min(
        std::max(times(keepalive, 4), Duration{std::chrono::seconds{2}}), max_unreachable_backoff);
    return std::clamp(times(previous, 2), lower, max_unreachable_backoff);
}

void run_stun_transactions(Node& node, Time now) {
    for (auto& transaction : node.stun_transactions) {
        if (transaction.next > now) continue;
        if (transaction.sent) {
            ++transaction.attempts;
            if (transaction.attempts >= stun_timeouts.size()) {
                transaction.sent.reset();
                transaction.attempts = 0;
                transaction.mapped.reset();
                transaction.next = later(now, node.timings.stun_keepalive);
                continue;
            }
        }
        transaction.id = new_transaction_id(*node.random);
        transaction.sent = now;
        transaction.next = later(now, stun_timeouts[transaction.attempts]);
        const auto request = build_binding_request(transaction.id);
        queue_outgoing(node, transaction.server, base::Bytes(request.begin(), request.end()), 0);
    }
}

namespace {

// The same address and port, whatever the flow label or scope; an IPv4-mapped IPv6 server
// address counts as its IPv4 form, which is how the answer's source arrives.
bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
    const SocketAddress x = unmap_ipv4(a);
    const SocketAddress y = unmap_ipv4(b);
    return x.family() == y.family() && x.port() == y.port() &&
           std::ranges::equal(x.ip_bytes(), y.ip_bytes());
}

}  // namespace

void read_stun_response(Node& node, Time now, const SocketAddress& source,
                        base::ByteView datagram) {
    const auto answer = read_binding_response(datagram);
    if (!answer) return;
    for (auto& transaction : node.stun_transactions) {
        if (!transaction.sent || transaction.id != answer->id) continue;
        // Anyone who saw the request could answer it: only the server it went to is believed.
        if (!same_endpoint(transaction.server, source)) continue;
        transaction.sent.reset();
        transaction.attempts = 0;
        transaction.next = later(now, node.timings.stun_keepalive);
        if (transaction.mapped != answer->mapped) {
            transaction.mapped = answer->mapped;
            announce_local_candidates(node, now);
        }
        return;
    }
}

void restart_stun_probes(Node& node, Time now) {
    for (auto& transaction : node.stun_transactions) {
        transaction.next = now;
        transaction.sent.reset();
        transaction.attempts = 0;
        transaction.mapped.reset();
    }
    node.external_addresses.clear();
    // The lighthouses know the old address: register again at the next housekeeping pass, so
    // that their introductions point peers at the new one.
    node.last_lighthouse_report.reset();
    for (auto& [key, peer] : node.peers) {
        peer.next_path_check = now;
        peer.last_path_check.reset();
        peer.missed_checks = 0;
        peer.failure.reset();
        peer.retry_at.reset();
        peer.fresh_port.reset();
        for (auto& row : peer.candidates) {
            row.last_seen.reset();
            row.restart(now);
        }
    }
    mark_all_peers_due(node);
    announce_local_candidates(node, now);
}

void take_unreachable_verdict(Node& node, PeerRecord& peer, const PeerKey& key, Time now) {
    if (peer.retry_at) {
        if (now < *peer.retry_at) return;
        peer.retry_at.reset();
        peer.failure.reset();
        for (auto& row : peer.candidates) {
            const CandidateState state = row.state;
            row.restart(now);
            if (state == CandidateState::valid) row.state = state;
        }
        push_node_event(node, NodeEvent::of(NodeEvent::Kind::need_candidates, key));
        return;
    }
    if (peer.failure || peer.candidates.empty()) return;
    for (const auto& row : peer.candidates) {
        if (row.state != CandidateState::failed) return;
    }

    const bool we_symmetric = node.nat_kind == NatKind::address_dependent;
    const bool they_symmetric = peer.peer_nat_kind == NatKind::address_dependent;
    const std::string_view reason = we_symmetric && they_symmetric   ? reason_both_symmetric
                                    : we_symmetric || they_symmetric ? reason_symmetric_nat
                                                                     : reason_blocked;

    if (node.fresh_port_checks && reason == reason_blocked && !peer.fresh_port) {
        // Id 0 names the main sockets: a counter that wraps skips it.
        if (++node.fresh_port_counter == 0) node.fresh_port_counter = 1;
        peer.fresh_port = node.fresh_port_counter;
        for (auto& row : peer.candidates) row.restart(now);
        push_node_event(node, NodeEvent::of(NodeEvent::Kind::fresh_port, key));
        return;
    }

    peer.fresh_port.reset();
    for (auto& row : peer.candidates) row.socket_id = 0;
    peer.failure = reason;
    peer.unreachable_backoff =
        next_unreachable_backoff(peer.unreachable_backoff, node.timings.keepalive);
    peer.retry_at = later(now, peer.unreachable_backoff);
    NodeEvent event = NodeEvent::of(NodeEvent::Kind::unreachable, key);
    event.reason = reason;
    push_node_event(node, event);
}

}  // namespace lumenvale::net
