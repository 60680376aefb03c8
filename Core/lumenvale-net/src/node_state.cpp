#include "lumenvale-net/src/node_state.h"

#include <algorithm>
#include <utility>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/stream.h"
#include "lumenvale-net/src/wireguard.h"

namespace lumenvale::net {

namespace {

// Fixed for every node and every version of the probe format.
constexpr std::string_view probe_label = "lumenvale-probe-v1";
static_assert(probe_label.size() == 18);

// Session indices are 24 bits: the WireGuard index is the session index times 256.
constexpr std::uint32_t max_session_index = 0xffffff;

SocketAddress unmap_endpoint(const SocketAddress& endpoint) {
    return unmap_ipv4(endpoint);
}

// The next session index not in use, counting on from `peer_counter` and wrapping before 2^24
// (0 is never used).
std::uint32_t take_session_index(Node& node) {
    for (std::uint32_t tries = 0; tries < max_session_index; ++tries) {
        if (node.peer_counter == 0 || node.peer_counter > max_session_index) node.peer_counter = 1;
        const std::uint32_t index = node.peer_counter++;
        if (!node.session_index.contains(index)) return index;
    }
    return 0;  // 2^24 - 1 peers at once: no index left
}

void wipe_hook(const Node& node, std::string_view what, base::ByteView bytes) {
    if (node.wipe_hook) node.wipe_hook(what, bytes, node.wipe_hook_context);
}

void drop_peer_record(Node& node, PeerRecord& peer) {
    peer.session.reset();  // its deleter reports the wiped storage
    base::wipe(peer.probe_key.data(), peer.probe_key.size());
    wipe_hook(node, "probe key", peer.probe_key.view());
}

void wipe_agreement(Node& node, std::optional<base::Secret<32>>& agreement) {
    if (!agreement) return;
    base::wipe(agreement->data(), agreement->size());
    wipe_hook(node, "agreement", agreement->view());
}

// The node's agreement with a peer's key, worked out the first time it is asked for.
const std::optional<base::Secret<32>>& agreement_with(Node& node, const PeerKey& key) {
    auto it = node.agreements.find(key);
    if (it == node.agreements.end()) {
        it = node.agreements.emplace(key, base::crypto::x25519(node.private_key, key)).first;
    }
    return it->second;
}

}  // namespace

PeerRecord::PeerRecord() = default;
PeerRecord::~PeerRecord() = default;
PeerRecord::PeerRecord(PeerRecord&&) noexcept = default;
PeerRecord& PeerRecord::operator=(PeerRecord&&) noexcept = default;

Node::Node() : peers(PeerMap::allocator_type(PeerPoolRef::make())) {}
Node::~Node() {
    drop_node(*this);
}
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;

Ipv4Address overlay_address(const PeerKey& key) {
    const std::uint8_t k1 = key[1];
    const std::uint8_t last = k1 <= 253 ? static_cast<std::uint8_t>(k1 + 1) : k1 == 254 ? 1 : 2;
    return {10, 77, key[0], last};
}

std::uint32_t ipv4_number(const Ipv4Address& ip) {
    return std::uint32_t{ip[0]} << 24 | std::uint32_t{ip[1]} << 16 | std::uint32_t{ip[2]} << 8 |
           ip[3];
}

base::Secret<32> derive_probe_key(const base::Secret<32>& private_key, const PeerKey& peer) {
    return probe_key_from_agreement(base::crypto::x25519(private_key, peer));
}

base::Secret<32> probe_key_from_agreement(const std::optional<base::Secret<32>>& shared) {
    base::Secret<32> probe_key;
    base::crypto::Blake2s digest(32);
    digest.update(base::as_bytes(probe_label));
    if (shared) {
        digest.update(shared->view());
    } else {
        // A key of small order gives no shared secret; its probes then never verify.
        base::Secret<32> zeros;
        digest.update(zeros.view());
    }
    digest.finish(probe_key.span());
    return probe_key;
}

PeerKey public_key_from_secret(const base::Secret<32>& secret) {
    return base::crypto::x25519_public_key(secret);
}

std::string peer_label(const PeerKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string label;
    for (int i = 0; i < 4; ++i) {
        label += digits[key[i] >> 4];
        label += digits[key[i] & 0xf];
    }
    return label;
}

void push_node_event(Node& node, NodeEvent event) {
    if (node.events.size() >= max_events) node.events.pop_front();
    node.events.push_back(std::move(event));
}

PeerRecord* find_peer(Node& node, const PeerKey& key) {
    const auto it = node.peers.find(key);
    if (it == node.peers.end()) return nullptr;
    mark_peer_due(node, it->second);
    return &it->second;
}

void mark_all_peers_due(Node& node) {
    std::fill(node.peer_due.begin(), node.peer_due.end(), Time::min());
    node.marked_peers.clear();
    node.all_peers_marked = true;
}

const PeerRecord* find_peer(const Node& node, const PeerKey& key) {
    const auto it = node.peers.find(key);
    return it == node.peers.end() ? nullptr : &it->second;
}

bool may_reach(const Node& node, const PeerKey& a, const PeerKey& b) {
    const auto allows = [&](const PeerKey& from, const PeerKey& to) {
        const PeerRecord* peer = find_peer(node, from);
        return !peer || !peer->reach || peer->reach->contains(to);
    };
    return allows(a, b) && allows(b, a);
}

Node new_node(NodeConfig config, Time now, base::Random& random) {
    Node node;
    node.live = LiveFlag(true);
    node.random = &random;
    node.private_key = std::move(config.private_key);
    node.public_key = public_key_from_secret(node.private_key);
    node.overlay_ip = overlay_address(node.public_key);
    make_session_shared_state(node, now);
    for (const auto& server : config.stun_servers) {
        StunTransaction transaction;
        transaction.server = server;
        transaction.next = now;
        node.stun_transactions.push_back(transaction);
    }
    node.advertise = std::move(config.advertise);
    node.timings = config.timings;
    node.acting_lighthouse = config.lighthouse;
    node.configured_lighthouse = config.lighthouse;
    node.lighthouse_policy = config.policy;
    node.lighthouses_wanted = config.lighthouses_wanted;
    node.nat64_prefix = config.nat64_prefix;
    node.fresh_port_checks = config.fresh_port_checks;
    node.last_housekeeping = now;
    node.started_at = now;
    if (config.streams) node.streams = make_stream_stack(*config.streams, node.overlay_ip, random);
    return node;
}

void add_peer(Node& node, const PeerSpec& peer_spec, Time now) {
    if (peer_spec.public_key == node.public_key) return;
    const std::optional<SocketAddress> endpoint =
        peer_spec.endpoint ? std::optional(unmap_endpoint(*peer_spec.endpoint)) : std::nullopt;
    std::optional<std::set<PeerKey>> reach;
    if (peer_spec.reach) reach.emplace(peer_spec.reach->begin(), peer_spec.reach->end());

    if (PeerRecord* peer = find_peer(node, peer_spec.public_key)) {
        peer->allow = peer_spec.allow;
        peer->helper = peer_spec.helper;
        peer->reach = std::move(reach);
        if (peer_spec.lighthouse) {
            peer->lighthouse = true;
            peer->configured_lighthouse = true;
            node.last_lighthouse_report.reset();
        }
        if (endpoint) upsert_peer_candidate(*peer, *endpoint, CandidateKind::configured, now);
        return;
    }

    const Ipv4Address address = overlay_address(peer_spec.public_key);
    if (peer_spec.granted && (address == node.overlay_ip || overlay_owner(node, address))) return;

    if (peer_spec.lighthouse) node.last_lighthouse_report.reset();
    const std::uint32_t index = take_session_index(node);
    if (index == 0) return;

    PeerRecord peer;
    // The rows go into the pool just before the record itself.
    peer.candidates = CandidateRows(CandidateRows::allocator_type(node.peers.get_allocator()));
    peer.session_index = index;
    const std::optional<base::Secret<32>>& agreement = agreement_with(node, peer_spec.public_key);
    peer.session = make_peer_session(node, peer_spec.public_key, index, agreement);
    node.session_index[index] = peer_spec.public_key;
    peer.overlay_ip = address;
    node.overlay_index[ipv4_number(peer.overlay_ip)] = peer_spec.public_key;
    peer.probe_key = probe_key_from_agreement(agreement);
    peer.next_path_check = now;
    peer.lighthouse = peer_spec.lighthouse;
    peer.configured_lighthouse = peer_spec.lighthouse;
    peer.helper = peer_spec.helper;
    peer.allow = peer_spec.allow;
    peer.reach = std::move(reach);
    if (endpoint) upsert_peer_candidate(peer, *endpoint, CandidateKind::configured, now);
    node.peers.emplace(peer_spec.public_key, std::move(peer));
    node.walk_order_stale = true;
}

const PeerKey* overlay_owner(const Node& node, const Ipv4Address& address) {
    const auto it = node.overlay_index.find(ipv4_number(address));
    if (it == node.overlay_index.end() || !node.peers.contains(it->second)) return nullptr;
    return &it->second;
}

void drop_datagrams_from_peer(std::deque<OffsitePacket>& outbox, const PeerKey& key) {
    std::erase_if(outbox, [&](const OffsitePacket& entry) { return entry.key == key; });
}

bool remove_peer(Node& node, const PeerKey& key) {
    auto it = node.peers.find(key);
    if (it == node.peers.end()) return false;
    PeerRecord peer = std::move(it->second);
    node.peers.erase(it);
    node.walk_order_stale = true;
    node.offsite_peers.erase(key);
    drop_datagrams_from_peer(node.offsite_outbox, key);
    std::erase_if(node.session_index, [&](const auto& entry) { return entry.second == key; });
    std::erase_if(node.overlay_index, [&](const auto& entry) { return entry.second == key; });
    node.registrations.erase(key);
    for (auto& [other_key, other] : node.peers) {
        if (other.relay == key) other.relay.reset();
    }
    if (node.streams) node.streams->abort_streams_to(peer.overlay_ip);
    drop_peer_record(node, peer);
    if (auto agreement = node.agreements.find(key); agreement != node.agreements.end()) {
        wipe_agreement(node, agreement->second);
        node.agreements.erase(agreement);
    }
    return true;
}

std::map<PeerKey, std::optional<base::Secret<32>>> take_agreements(Node& node,
                                                                   const std::set<PeerKey>& keep) {
    for (auto it = node.agreements.begin(); it != node.agreements.end();) {
        if (keep.contains(it->first)) {
            ++it;
        } else {
            wipe_agreement(node, it->second);
            it = node.agreements.erase(it);
        }
    }
    return std::exchange(node.agreements, {});
}

void drop_node(Node& node) {
    if (!node.live) return;
    for (auto& [key, peer] : node.peers) drop_peer_record(node, peer);
    node.peers.clear();
    node.walk_order.clear();
    node.peer_due.clear();
    node.memory_order.clear();
    node.marked_peers.clear();
    node.walk_order_stale = true;
    for (auto& [key, agreement] : node.agreements) wipe_agreement(node, agreement);
    node.agreements.clear();
    node.registrations.clear();
    base::wipe(node.private_key.data(), node.private_key.size());
    wipe_hook(node, "private key", node.private_key.view());
    node.live = LiveFlag{};
}

void SessionDeleter::operator()(wireguard::Session* session) const {
    // Destroyed in place first, so the hook sees the storage the session's secrets lived in.
    session->~Session();
    if (hook) {
        hook("session",
             {reinterpret_cast<const std::uint8_t*>(session), sizeof(wireguard::Session)}, context);
    }
    ::operator delete(static_cast<void*>(session));
}

}  // namespace lumenvale::net
