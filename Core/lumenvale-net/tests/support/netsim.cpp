#include "lumenvale-net/tests/support/netsim.h"

#include <algorithm>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net::testing {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

base::Bytes stun_success(const base::ByteView request, const SocketAddress& seen) {
    base::Bytes response{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    response.insert(response.end(), request.begin() + 8, request.begin() + 20);
    const Ipv4Address ip = seen.ipv4();
    const std::uint16_t port = seen.port() ^ 0x2112;
    response.insert(
        response.end(),
        {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
         static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(ip[0] ^ 0x21),
         static_cast<std::uint8_t>(ip[1] ^ 0x12), static_cast<std::uint8_t>(ip[2] ^ 0xa4),
         static_cast<std::uint8_t>(ip[3] ^ 0x42)});
    return response;
}

constexpr std::uint16_t first_probe_port = 40000;

}  // namespace

base::Secret<32> key_from_seed(std::uint64_t seed) {
    base::Secret<32> key;
    std::uint64_t state = seed * 7919 + 17;
    for (std::size_t i = 0; i < 32; i += 8) {
        const std::uint64_t word = splitmix(state);
        for (int b = 0; b < 8; ++b) key.data()[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return key;
}

// ---- SimNode

SimNode::SimNode(SimNetwork& network, std::string name, NodeConfig config, SocketAddress address,
                 std::optional<std::size_t> nat, std::uint64_t seed)
    : network_(network),
      name_(std::move(name)),
      random_(seed),
      node_(new_node(std::move(config), network.now(), random_)),
      address_(address),
      nat_(nat) {
    const SocketAddress local[] = {address_};
    set_local_addresses(node_, local, true, false, network.now());
}

void SimNode::send_udp(const SimNode& to, base::ByteView payload, std::uint16_t port) {
    const auto packet = build_ipv4_udp_packet(overlay_ip(), to.overlay_ip(), port, port, payload);
    send_packet(*packet);
}

void SimNode::send_packet(base::ByteView packet) {
    send_tunnel_packet(node_, network_.now(), packet);
    network_.drain(*this);
}

std::vector<base::Bytes> SimNode::take_received() {
    return std::exchange(received_, {});
}

std::vector<std::string> SimNode::take_udp_payloads() {
    std::vector<std::string> out;
    for (const auto& packet : take_received()) {
        if (auto udp = read_ipv4_udp(packet)) {
            out.emplace_back(reinterpret_cast<const char*>(udp->payload.data()),
                             udp->payload.size());
        }
    }
    return out;
}

PeerPath SimNode::path_to(const SimNode& peer) const {
    return current_peer_path(node_, peer.key(), network_.now());
}

PeerRecord* SimNode::peer(const SimNode& other) {
    return find_peer(node_, other.key());
}

void SimNode::add_peer(const SimNode& other, bool lighthouse, bool with_endpoint) {
    PeerSpec peer_spec;
    peer_spec.public_key = other.key();
    peer_spec.lighthouse = lighthouse;
    if (with_endpoint) peer_spec.endpoint = other.address();
    net::add_peer(node_, peer_spec, network_.now());
    network_.drain(*this);
}

// ---- SimNetwork

SimNetwork::SimNetwork(std::uint64_t seed)
    : rng_(seed), seed_(seed), now_(Time{} + std::chrono::hours{1}) {}

SimNetwork::~SimNetwork() = default;

std::size_t SimNetwork::add_nat(const NatSpec& peer_spec) {
    Nat nat;
    nat.peer_spec = peer_spec;
    nats_.push_back(std::move(nat));
    return nats_.size() - 1;
}

SimNode& SimNetwork::add_node(const std::string& name, Ipv4Address ip, std::uint16_t port,
                              std::optional<std::size_t> nat,
                              std::function<void(NodeConfig&)> configure) {
    NodeConfig config;
    config.private_key = key_from_seed(seed_ * 1000 + nodes_.size() + 1);
    config.stun_servers = stun_servers_;
    if (configure) configure(config);
    const std::uint64_t node_seed = seed_ * 1000 + nodes_.size() + 500;
    nodes_.push_back(std::unique_ptr<SimNode>(
        new SimNode(*this, name, std::move(config), SocketAddress::v4(ip, port), nat, node_seed)));
    SimNode& node = *nodes_.back();
    drain(node);
    return node;
}

void SimNetwork::add_stun_server(const SocketAddress& at) {
    stun_servers_.push_back(at);
}

void SimNetwork::block_between(Ipv4Address a, Ipv4Address b, bool blocked) {
    if (blocked) {
        blocked_.insert({a, b});
        blocked_.insert({b, a});
    } else {
        blocked_.erase({a, b});
        blocked_.erase({b, a});
    }
}

void SimNetwork::reset_nat(std::size_t nat) {
    nats_.at(nat).mappings.clear();
}

void SimNetwork::move_node(SimNode& node, Ipv4Address ip, std::optional<std::size_t> nat) {
    node.address_ = SocketAddress::v4(ip, node.address_.port());
    node.nat_ = nat;
    node.probe_ports_.clear();
    const SocketAddress local[] = {node.address_};
    set_local_addresses(node.node_, local, true, false, now_);
    restart_stun_probes(node.node_, now_);
    drain(node);
}

void SimNetwork::set_online(SimNode& node, bool online) {
    node.online_ = online;
}

bool SimNetwork::lose() {
    if (link_.loss <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss;
}

std::uint16_t SimNetwork::nat_port(Nat& nat) {
    if (nat.peer_spec.mapping == NatMapping::endpoint_independent) return nat.next_port++;
    for (;;) {
        const auto port =
            static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1024, 65535)(rng_));
        const bool used = std::any_of(nat.mappings.begin(), nat.mappings.end(),
                                      [&](const Mapping& m) { return m.public_port == port; });
        if (!used) return port;
    }
}

void SimNetwork::send_from(SimNode& node, std::uint32_t socket_id, const OutgoingPacket& packet) {
    std::uint16_t port = node.address_.port();
    if (socket_id != 0) {
        auto found = node.probe_ports_.find(socket_id);
        if (found == node.probe_ports_.end()) {
            const auto next =
                static_cast<std::uint16_t>(first_probe_port + node.probe_ports_.size());
            found = node.probe_ports_.emplace(socket_id, next).first;
        }
        port = found->second;
    }
    route(node.address_.with_port(port), node.nat_, packet.destination, packet.payload);
}

void SimNetwork::route(SocketAddress source, std::optional<std::size_t> source_nat,
                       const SocketAddress& destination, base::Bytes payload) {
    if (!destination.is_ipv4()) {
        ++dropped_;
        return;
    }
    // On the same private network: straight across, no NAT.
    bool same_lan = false;
    if (source_nat) {
        for (const auto& other : nodes_) {
            if (other->nat_ == source_nat && other->address_.ipv4() == destination.ipv4()) {
                same_lan = true;
            }
        }
    }
    if (source_nat && !same_lan) {
        Nat& nat = nats_.at(*source_nat);
        if (nat.peer_spec.block_udp) {
            ++dropped_;
            return;
        }
        const bool per_destination =
            nat.peer_spec.mapping == NatMapping::address_and_port_dependent;
        auto mapping =
            std::find_if(nat.mappings.begin(), nat.mappings.end(), [&](const Mapping& m) {
                return m.inside == source && (!per_destination || m.destination == destination) &&
                       elapsed(now_, m.last_used) < nat.peer_spec.mapping_lifetime;
            });
        if (mapping == nat.mappings.end()) {
            Mapping fresh;
            fresh.inside = source;
            fresh.public_port = nat_port(nat);
            if (per_destination) fresh.destination = destination;
            nat.mappings.push_back(fresh);
            mapping = std::prev(nat.mappings.end());
        }
        mapping->sent_to.insert(destination);
        mapping->last_used = now_;
        source = SocketAddress::v4(nat.peer_spec.public_ip, mapping->public_port);
    }
    seen_.push_back(
        {source, destination, payload.empty() ? std::uint8_t{0} : payload[0], payload.size()});
    if (blocked_.contains({source.ipv4(), destination.ipv4()}) || lose()) {
        ++dropped_;
        return;
    }
    Duration delay = link_.delay;
    if (link_.jitter > Duration::zero()) {
        delay +=
            Duration{std::uniform_int_distribution<std::int64_t>(0, link_.jitter.count())(rng_)};
    }
    queue_.push_back({later(now_, delay), order_++, source, destination, std::move(payload),
                      same_lan ? source_nat : std::nullopt});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>{});
}

SimNode* SimNetwork::node_at(const SocketAddress& address, std::optional<std::size_t> nat,
                             std::uint32_t* socket_id) {
    for (const auto& node : nodes_) {
        if (node->nat_ != nat || node->address_.ipv4() != address.ipv4()) continue;
        if (node->address_.port() == address.port()) {
            *socket_id = 0;
            return node.get();
        }
        for (const auto& [id, port] : node->probe_ports_) {
            if (port == address.port()) {
                *socket_id = id;
                return node.get();
            }
        }
    }
    return nullptr;
}

void SimNetwork::deliver(const Datagram& datagram) {
    // A STUN server answers with the address it saw.
    if (std::find(stun_servers_.begin(), stun_servers_.end(), datagram.destination) !=
        stun_servers_.end()) {
        if (is_stun_datagram(datagram.payload) && datagram.payload[1] == 0x01) {
            route(datagram.destination, std::nullopt, datagram.source,
                  stun_success(datagram.payload, datagram.source));
        }
        return;
    }
    std::optional<std::size_t> nat = datagram.lan;
    SocketAddress target = datagram.destination;
    for (std::size_t i = 0; i < nats_.size(); ++i) {
        if (nats_[i].peer_spec.public_ip != datagram.destination.ipv4()) continue;
        Nat& n = nats_[i];
        auto mapping = std::find_if(n.mappings.begin(), n.mappings.end(), [&](const Mapping& m) {
            return m.public_port == datagram.destination.port();
        });
        if (mapping == n.mappings.end() ||
            elapsed(now_, mapping->last_used) >= n.peer_spec.mapping_lifetime ||
            n.peer_spec.block_udp) {
            ++dropped_;
            return;
        }
        const bool allowed = std::any_of(mapping->sent_to.begin(), mapping->sent_to.end(),
                                         [&](const SocketAddress& to) {
                                             switch (n.peer_spec.filtering) {
                                                 case NatFiltering::endpoint_independent:
                                                     return true;
                                                 case NatFiltering::address_dependent:
                                                     return to.ipv4() == datagram.source.ipv4();
                                                 case NatFiltering::address_and_port_dependent:
                                                     return to == datagram.source;
                                             }
                                             return false;
                                         });
        if (!allowed) {
            ++dropped_;
            return;
        }
        nat = i;
        target = mapping->inside;
        break;
    }
    std::uint32_t socket_id = 0;
    SimNode* node = node_at(target, nat, &socket_id);
    if (!node || !node->online_) {
        ++dropped_;
        return;
    }
    ++delivered_;
    handle_udp_datagram(node->node_, now_, socket_id, datagram.source, datagram.payload);
    drain(*node);
}

void SimNetwork::drain(SimNode& node) {
    Node& n = node.node_;
    while (!n.outgoing.empty()) {
        OutgoingPacket packet = std::move(n.outgoing.front());
        n.outgoing.pop_front();
        if (node.online_) send_from(node, packet.socket_id, packet);
    }
    while (!n.tun_queue.empty()) {
        node.received_.push_back(std::move(n.tun_queue.front()));
        n.tun_queue.pop_front();
    }
    while (!n.events.empty()) {
        node.events_.push_back(std::move(n.events.front()));
        n.events.pop_front();
    }
}

void SimNetwork::inject(SimNode& to, const SocketAddress& source, base::ByteView datagram) {
    handle_udp_datagram(to.node_, now_, 0, source, datagram);
    drain(to);
}

Time SimNetwork::next_event_time() const {
    Time next = never;
    if (!queue_.empty()) next = queue_.front().at;
    for (const auto& node : nodes_) {
        if (!node->online_) continue;
        next = std::min(next, std::max(next_deadline(node->node_, now_), now_));
    }
    return next;
}

void SimNetwork::step_to(Time t) {
    now_ = std::max(now_, t);
    while (!queue_.empty() && queue_.front().at <= now_) {
        std::pop_heap(queue_.begin(), queue_.end(), std::greater<>{});
        Datagram datagram = std::move(queue_.back());
        queue_.pop_back();
        deliver(datagram);
    }
    for (const auto& node : nodes_) {
        if (!node->online_) continue;
        if (now_ >= next_deadline(node->node_, now_)) {
            node_tick(node->node_, now_);
            drain(*node);
        }
    }
}

void SimNetwork::run_for(Duration duration) {
    run_until([] { return false; }, duration);
}

bool SimNetwork::run_until(const std::function<bool()>& done, Duration limit) {
    const Time end = later(now_, limit);
    if (done()) return true;
    for (;;) {
        Time next = next_event_time();
        // A deadline that stays due after its tick would stall the clock: move on a little.
        if (next <= now_) next = now_ + 1us;
        if (next > end) {
            now_ = end;
            return done();
        }
        step_to(next);
        if (done()) return true;
    }
}

}  // namespace lumenvale::net::testing
