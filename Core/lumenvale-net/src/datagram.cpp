#include "lumenvale-net/src/datagram.h"

#include <algorithm>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

// What one slot costs besides its payload.
constexpr std::size_t slot_overhead = sizeof(base::Bytes) + 1;

std::uint16_t read16(base::ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::optional<DatagramFragment> read_fragment(base::ByteView udp_payload) {
    if (udp_payload.size() < fragment_header_size) return std::nullopt;
    DatagramFragment fragment;
    fragment.id = std::uint32_t{udp_payload[0]} << 24 | std::uint32_t{udp_payload[1]} << 16 |
                  std::uint32_t{udp_payload[2]} << 8 | udp_payload[3];
    fragment.index = read16(udp_payload, 4);
    fragment.count = read16(udp_payload, 6);
    if (fragment.count == 0 || fragment.count > max_fragment_count ||
        fragment.index >= fragment.count) {
        return std::nullopt;
    }
    fragment.payload = udp_payload.subspan(fragment_header_size);
    return fragment;
}

std::vector<base::Bytes> cut_into_fragments(std::uint32_t id, base::ByteView message) {
    const std::size_t count = std::max<std::size_t>(
        1, (message.size() + fragment_payload_size - 1) / fragment_payload_size);
    std::vector<base::Bytes> fragments;
    fragments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * fragment_payload_size;
        const std::size_t end = std::min(begin + fragment_payload_size, message.size());
        base::Bytes fragment{
            static_cast<std::uint8_t>(id >> 24),   static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),    static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(i >> 8),     static_cast<std::uint8_t>(i),
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        fragment.insert(fragment.end(), message.begin() + begin, message.begin() + end);
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

std::size_t ReassemblyTable::pending_bytes_of(const PeerKey& sender) const {
    const auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.bytes;
}

std::size_t ReassemblyTable::entries_of(const PeerKey& sender) const {
    const auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.entries;
}

void ReassemblyTable::erase(Entries::iterator it) {
    auto totals = senders_.find(it->first.first);
    totals->second.entries -= 1;
    totals->second.bytes -= it->second.cost;
    if (totals->second.entries == 0) senders_.erase(totals);
    total_bytes_ -= it->second.cost;
    entries_.erase(it);
}

ReassemblyTable::Entries::iterator ReassemblyTable::oldest_of(const PeerKey& sender,
                                                              Entries::iterator keep) {
    auto oldest = entries_.end();
    const auto first = entries_.lower_bound({sender, 0});
    for (auto it = first; it != entries_.end() && it->first.first == sender; ++it) {
        if (it == keep) continue;
        if (oldest == entries_.end() || it->second.started < oldest->second.started ||
            (it->second.started == oldest->second.started &&
             it->second.order < oldest->second.order)) {
            oldest = it;
        }
    }
    return oldest;
}

bool ReassemblyTable::make_room(const PeerKey& sender, Entries::iterator current,
                                std::size_t extra) {
    // The sender's own cap: its older messages go first, then this one.
    while (pending_bytes_of(sender) + extra > max_pending_bytes_per_sender) {
        const auto oldest = oldest_of(sender, current);
        if (oldest == entries_.end()) {
            erase(current);
            return false;
        }
        erase(oldest);
    }
    // The node's cap: the sender that holds the most loses its oldest message.
    while (total_bytes_ + extra > max_pending_bytes_per_node) {
        const auto largest = std::max_element(
            senders_.begin(), senders_.end(),
            [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
        const auto victim = oldest_of(largest->first, current);
        if (victim == entries_.end()) {
            erase(current);
            return false;
        }
        erase(victim);
    }
    return true;
}

std::optional<base::Bytes> ReassemblyTable::add(const PeerKey& sender,
                                                const DatagramFragment& fragment, Time now) {
    if (fragment.count == 1) return base::Bytes(fragment.payload.begin(), fragment.payload.end());

    auto it = entries_.find({sender, fragment.id});
    if (it == entries_.end()) {
        if (entries_of(sender) >= max_unfinished_per_sender)
            erase(oldest_of(sender, entries_.end()));
        Entry entry;
        entry.slots.resize(fragment.count);
        entry.filled.resize(fragment.count, false);
        entry.started = now;
        entry.order = next_order_++;
        entry.cost = fragment.count * slot_overhead;
        it = entries_.emplace(EntryKey{sender, fragment.id}, std::move(entry)).first;
        auto& totals = senders_[sender];
        totals.entries += 1;
        totals.bytes += it->second.cost;
        total_bytes_ += it->second.cost;
    }
    Entry& entry = it->second;
    if (entry.slots.size() != fragment.count || entry.filled[fragment.index]) return std::nullopt;

    // A message never holds more than the largest one a sender may send.
    if (entry.payload_bytes + fragment.payload.size() > max_datagram_size) {
        erase(it);
        return std::nullopt;
    }
    if (!make_room(sender, it, fragment.payload.size())) return std::nullopt;

    Entry& kept = it->second;
    kept.slots[fragment.index].assign(fragment.payload.begin(), fragment.payload.end());
    kept.filled[fragment.index] = true;
    kept.received += 1;
    kept.payload_bytes += fragment.payload.size();
    kept.cost += fragment.payload.size();
    senders_[sender].bytes += fragment.payload.size();
    total_bytes_ += fragment.payload.size();
    if (kept.received != kept.slots.size()) return std::nullopt;

    base::Bytes message;
    message.reserve(kept.payload_bytes);
    for (const auto& slot : kept.slots) message.insert(message.end(), slot.begin(), slot.end());
    erase(it);
    return message;
}

void ReassemblyTable::expire(Time now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (elapsed(now, it->second.started) >= fragment_lifetime) erase(it);
        it = next;
    }
}

bool send_datagram(Node& node, const PeerKey& key, base::ByteView message, Time now) {
    if (!node.streams || message.size() > max_datagram_size) return false;
    const PeerRecord* peer = find_peer(node, key);
    if (!peer) return false;
    const Ipv4Address destination = peer->overlay_ip;
    const std::uint32_t id = node.next_datagram_id++;
    std::vector<base::Bytes> packets;
    for (const auto& fragment : cut_into_fragments(id, message)) {
        packets.push_back(*build_ipv4_udp_packet(node.overlay_ip, destination, datagram_port,
                                                 datagram_port, fragment));
    }
    for (const auto& packet : packets) send_tunnel_packet(node, now, packet);
    return true;
}

void handle_datagram_fragment(Node& node, const PeerKey& sender, base::ByteView udp_payload,
                              Time now) {
    const auto fragment = read_fragment(udp_payload);
    if (!fragment) return;
    auto message = node.fragments.add(sender, *fragment, now);
    if (!message) return;
    PeerRecord* peer = find_peer(node, sender);
    if (peer) peer->datagrams_received += 1;
    if (node.datagrams.size() >= max_received_datagrams) node.datagrams.pop_front();
    node.datagrams.push_back({sender, std::move(*message)});
}

}  // namespace lumenvale::net
