// A deterministic network simulator for peer nodes, on a manual clock.
//
// Hosts sit on a public network or behind NATs. A NAT maps a private (address, port) to a public
// port either once for every destination (endpoint-independent mapping) or once per destination
// (address-and-port-dependent mapping, with random ports), and lets answers in by its filtering
// rule (from anyone, from the address it sent to, or from that address and port). A NAT may also
// block UDP altogether. Links lose and delay datagrams at random, so datagrams can arrive out of
// order; STUN servers answer Binding requests with the source address they see.
//
// Nodes are driven as their owners drive them: every datagram that reaches a node goes to
// `handle_udp_datagram` with the socket it arrived on, each node is ticked at its
// `next_deadline`, and its `outgoing` queue is sent after every call. Fresh-port probe sockets
// get their own local port (hence their own NAT mapping). Inner packets a node delivers are
// collected per node. Every random choice comes from the seed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net::testing {

using namespace std::chrono_literals;

enum class NatMapping { endpoint_independent, address_and_port_dependent };
enum class NatFiltering { endpoint_independent, address_dependent, address_and_port_dependent };

struct NatSpec {
    Ipv4Address public_ip{};
    NatMapping mapping = NatMapping::endpoint_independent;
    NatFiltering filtering = NatFiltering::address_and_port_dependent;
    bool block_udp = false;
    Duration mapping_lifetime = 120s;
};

struct LinkSpec {
    double loss = 0;        // probability that a datagram is lost
    Duration delay = 10ms;  // one way
    Duration jitter = 0ms;  // added uniformly at random: datagrams may overtake each other
};

// A key pair for a simulated node.
base::Secret<32> key_from_seed(std::uint64_t seed);

class SimNetwork;

class SimNode {
  public:
    const std::string& name() const { return name_; }
    Node& node() { return node_; }
    const PeerKey& key() const { return node_.public_key; }
    Ipv4Address overlay_ip() const { return node_.overlay_ip; }
    // Where the node's main socket is (its own, private address when behind a NAT).
    SocketAddress address() const { return address_; }

    // One inner UDP packet from this node's overlay address to `to`'s, carrying `payload`.
    void send_udp(const SimNode& to, base::ByteView payload, std::uint16_t port = 5000);
    void send_packet(base::ByteView packet);
    // Inner packets delivered to the host, in order; `take_received` empties the list.
    std::vector<base::Bytes>& received() { return received_; }
    std::vector<base::Bytes> take_received();
    // The UDP payloads of those packets (others are left out), as texts; empties the list too.
    std::vector<std::string> take_udp_payloads();
    std::vector<NodeEvent>& events() { return events_; }
    PeerPath path_to(const SimNode& peer) const;
    PeerRecord* peer(const SimNode& other);

    void add_peer(const SimNode& other, bool lighthouse = false, bool with_endpoint = true);

  private:
    friend class SimNetwork;
    SimNode(SimNetwork& network, std::string name, NodeConfig config, SocketAddress address,
            std::optional<std::size_t> nat, std::uint64_t seed);

    SimNetwork& network_;
    std::string name_;
    base::FixedRandom random_;
    Node node_;
    SocketAddress address_;
    std::optional<std::size_t> nat_;
    std::map<std::uint32_t, std::uint16_t> probe_ports_;  // socket id -> local port
    std::vector<base::Bytes> received_;
    std::vector<NodeEvent> events_;
    bool online_ = true;
};

class SimNetwork {
  public:
    explicit SimNetwork(std::uint64_t seed);
    ~SimNetwork();

    Time now() const { return now_; }
    std::mt19937_64& rng() { return rng_; }

    std::size_t add_nat(const NatSpec& peer_spec);
    // A node at `ip`:`port`, on the public network or, with `nat`, on that NAT's private side.
    // Its local addresses are its own address; its STUN servers are every server added before.
    SimNode& add_node(const std::string& name, Ipv4Address ip, std::uint16_t port,
                      std::optional<std::size_t> nat = std::nullopt,
                      std::function<void(NodeConfig&)> configure = {});
    void add_stun_server(const SocketAddress& at);
    void set_link(const LinkSpec& link) { link_ = link; }

    // Drops every datagram between the two public addresses (both directions) while set.
    void block_between(Ipv4Address a, Ipv4Address b, bool blocked);
    // A NAT forgets every mapping (as after a reboot): old public ports stop working.
    void reset_nat(std::size_t nat);
    // Moves a node to another address (and NAT), as when a device changes networks; the node
    // is told its new local address.
    void move_node(SimNode& node, Ipv4Address ip, std::optional<std::size_t> nat);
    // A node that is offline neither sends nor receives nor ticks.
    void set_online(SimNode& node, bool online);

    // Runs the network and the nodes for `duration` of simulated time.
    void run_for(Duration duration);
    // Runs until `done` holds (checked after every event) or `limit` passes; true when it held.
    bool run_until(const std::function<bool()>& done, Duration limit);

    // Delivers a raw datagram to a node's main socket, as if from `source` (for tests that
    // inject frames).
    void inject(SimNode& to, const SocketAddress& source, base::ByteView datagram);

    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t dropped() const { return dropped_; }
    // Every datagram that crossed the public network, source and destination as seen there.
    struct Seen {
        SocketAddress source;
        SocketAddress destination;
        std::uint8_t first_byte = 0;
        std::size_t size = 0;
    };
    const std::vector<Seen>& seen() const { return seen_; }
    void clear_seen() { seen_.clear(); }

    Ipv4Address nat_ip(std::size_t nat) const { return nats_.at(nat).peer_spec.public_ip; }

  private:
    friend class SimNode;
    struct Datagram {
        Time at{};
        std::uint64_t order = 0;
        SocketAddress source;       // as the receiver sees it
        SocketAddress destination;  // public address of the receiver (before inbound NAT)
        base::Bytes payload;
        std::optional<std::size_t> lan;  // sent across this NAT's private network
        bool operator>(const Datagram& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    struct Mapping {
        SocketAddress inside;
        std::uint16_t public_port = 0;
        std::optional<SocketAddress> destination;  // for per-destination mappings
        std::set<SocketAddress> sent_to;
        Time last_used{};
    };
    struct Nat {
        NatSpec peer_spec;
        std::vector<Mapping> mappings;
        std::uint16_t next_port = 20000;
    };

    void send_from(SimNode& node, std::uint32_t socket_id, const OutgoingPacket& packet);
    void route(SocketAddress source, std::optional<std::size_t> source_nat,
               const SocketAddress& destination, base::Bytes payload);
    void deliver(const Datagram& datagram);
    void drain(SimNode& node);
    void step_to(Time t);
    Time next_event_time() const;
    SimNode* node_at(const SocketAddress& address, std::optional<std::size_t> nat,
                     std::uint32_t* socket_id);
    std::uint16_t nat_port(Nat& nat);
    bool lose();

    std::mt19937_64 rng_;
    std::uint64_t seed_;
    Time now_;
    LinkSpec link_;
    std::vector<Nat> nats_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    std::vector<SocketAddress> stun_servers_;
    std::vector<Datagram> queue_;  // a heap on `operator>`
    std::uint64_t order_ = 0;
    std::set<std::pair<Ipv4Address, Ipv4Address>> blocked_;
    std::uint64_t delivered_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<Seen> seen_;
};

}  // namespace lumenvale::net::testing
