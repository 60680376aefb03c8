#include "lumenvale-net/src/node_access.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "lumenvale-net/src/ip.h"

namespace lumenvale::net {

namespace {

constexpr std::uint8_t icmp_echo_reply = 0;
constexpr std::uint8_t icmp_unreachable = 3;
constexpr std::uint8_t icmp_time_exceeded = 11;

bool rule_admits(const AccessRule& rule, std::uint8_t protocol, std::uint16_t port) {
    if (port < rule.lo || port > rule.hi) return false;
    switch (rule.protocol) {
        case AccessProtocol::tcp:
            return protocol == ip_protocol_tcp;
        case AccessProtocol::udp:
            return protocol == ip_protocol_udp;
        case AccessProtocol::any:
            return protocol == ip_protocol_tcp || protocol == ip_protocol_udp;
    }
    return false;
}

bool is_live(Time last_seen, Time now) {
    return elapsed(now, last_seen) < flow_lifetime;
}

}  // namespace

void FlowTable::record(const FlowKey& key, Time now) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second = std::max(it->second, now);
        return;
    }
    if (entries_.size() >= max_flows) {
        // Nothing can have expired before the earliest expiry: skip the walk until then.
        if (now >= earliest_expiry_) prune(now);
        while (entries_.size() >= max_flows) evict_one();
    }
    entries_.emplace(key, now);
    add_age(key, now);
    earliest_expiry_ = std::min(earliest_expiry_, later(now, flow_lifetime));
}

std::size_t FlowTable::held_by(const Ipv4Address& peer) const {
    const auto it = ages_.find(peer);
    return it == ages_.end() ? 0 : it->second.size();
}

void FlowTable::prune(Time now) {
    ++prunes_;
    earliest_expiry_ = never;
    ages_.clear();
    holders_.clear();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!is_live(it->second, now)) {
            it = entries_.erase(it);
        } else {
            earliest_expiry_ = std::min(earliest_expiry_, later(it->second, flow_lifetime));
            ages_[it->first.peer].emplace_back(it->second, it->first);
            ++it;
        }
    }
    for (auto& [peer, ages] : ages_) {
        std::make_heap(ages.begin(), ages.end(), std::greater<>());
        holders_.emplace(ages.size(), peer);
    }
}

void FlowTable::evict_one() {
    const auto largest = std::prev(holders_.end());
    const Ipv4Address peer = largest->second;
    Ages& ages = ages_.at(peer);
    for (;;) {
        std::pop_heap(ages.begin(), ages.end(), std::greater<>());
        AgeItem& top = ages.back();
        const auto entry = entries_.find(top.second);
        if (entry->second == top.first) {
            entries_.erase(entry);
            ages.pop_back();
            break;
        }
        top.first = entry->second;  // seen since: back in with its newer time
        std::push_heap(ages.begin(), ages.end(), std::greater<>());
    }
    holders_.erase(largest);
    if (ages.empty()) {
        ages_.erase(peer);
    } else {
        holders_.emplace(ages.size(), peer);
    }
}

void FlowTable::add_age(const FlowKey& key, Time seen) {
    Ages& ages = ages_[key.peer];
    if (!ages.empty()) holders_.erase({ages.size(), key.peer});
    ages.emplace_back(seen, key);
    std::push_heap(ages.begin(), ages.end(), std::greater<>());
    holders_.emplace(ages.size(), key.peer);
}

bool FlowTable::admit(const FlowKey& key, Time now) {
    const auto it = entries_.find(key);
    if (it == entries_.end() || !is_live(it->second, now)) return false;
    it->second = std::max(it->second, now);
    return true;
}

void record_outgoing_flow(FlowTable& flows, base::ByteView packet, Time now) {
    const auto header = read_ipv4_header(packet);
    if (!header) return;
    const auto ports = transport_ports(packet, *header);
    if (!ports) return;
    flows.record({header->destination, ports->destination, header->protocol, ports->source}, now);
}

bool access_admits(std::span<const AccessRule> rules, bool helper, FlowTable& flows,
                   base::ByteView packet, Time now) {
    if (helper) return false;
    if (rules.empty()) return true;
    const auto header = read_ipv4_header(packet);
    if (!header) return false;
    // Later fragments carry no ports: a peer bound by rules cannot pass them.
    if (header->is_later_fragment()) return false;

    const auto ports = transport_ports(packet, *header);
    if (ports) {
        for (const auto& rule : rules) {
            if (rule_admits(rule, header->protocol, ports->destination)) return true;
        }
        return flows.admit({header->source, ports->source, header->protocol, ports->destination},
                           now);
    }
    if (header->protocol == ip_protocol_icmp) {
        if (header->total_length <= header->header_length) return false;
        const std::uint8_t type = packet[header->header_length];
        return type == icmp_echo_reply || type == icmp_unreachable || type == icmp_time_exceeded;
    }
    // TCP or UDP too short for its ports, and every other protocol.
    return false;
}

}  // namespace lumenvale::net
