// The peer node: one value that holds everything the overlay network needs on this device. Its
// own X25519 identity and overlay address, one record per peer with the peer's WireGuard
// session, candidates and paths, the STUN client, the lighthouse state, the flow and fragment
// tables, and the queues through which it hands work to its owner: UDP datagrams to send
// (`outgoing`), inner packets for the host (`tun_queue`), events, received datagrams and packets
// for the daemon's relay service (`offsite_outbox`).
//
// The node has no thread, socket or clock of its own. Its owner (the runner thread or the
// daemon's loop) calls it with the current monotonic time and drains its queues after every
// pass. It is single-threaded: one caller at a time, under the owner's lock.
//
// Peers are kept in key order, so every walk over them is the same on every run.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/control.h"
#include "lumenvale-net/src/datagram.h"
#include "lumenvale-net/src/node.h"
#include "lumenvale-net/src/node_access.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net {

namespace wireguard {
class Session;
class HandshakeGate;
}  // namespace wireguard

using namespace std::chrono_literals;

// The node's timings; every builder of a configuration starts from these defaults.
struct NodeTimings {
    Duration punch_timeout = 3s;
    Duration lighthouse_report_interval = 15s;
    Duration registration_expiry = 45s;
    Duration keepalive = 25s;
    Duration fast_keepalive = 1s;
    Duration probe_interval = 100ms;
    Duration punch_give_up = 10s;
    Duration handshake_poke_interval = 1s;
    Duration stun_keepalive = 25s;
    Duration housekeeping_interval = 100ms;
};

struct LighthousePolicy {
    std::uint32_t score = 0;
    LighthouseRole role = LighthouseRole::automatic;
    bool capable = false;
};

// The overlay TCP streams of a node built for an embedding application (stream.h).
struct StreamSettings {
    std::size_t buffer_bytes = 1048576;  // each of a socket's two buffers
    std::uint32_t listen_backlog = 2;
    Duration keep_alive = 5s;
    Duration inactivity = 30s;
};

// What builds a node. The private key is wiped when the configuration goes.
struct NodeConfig {
    base::Secret<32> private_key;
    SocketAddress listen_address;  // where the sockets bind (not used by `new_node`)
    std::vector<SocketAddress> advertise;
    std::vector<SocketAddress> stun_servers;
    NodeTimings timings;
    LighthousePolicy policy;
    std::uint64_t lighthouses_wanted = 3;
    bool lighthouse = false;
    std::optional<Nat64Prefix> nat64_prefix;
    bool fresh_port_checks = true;
    // Absent: the node carries no streams (the daemon's node never does).
    std::optional<StreamSettings> streams;
};

// What `add_peer` receives.
struct PeerSpec {
    PeerKey public_key{};
    std::vector<AccessRule> allow;
    std::optional<std::vector<PeerKey>> reach;
    std::optional<SocketAddress> endpoint;
    bool lighthouse = false;
    bool helper = false;
    // Let in by a grant rather than configured by the owner. Such a peer never takes the overlay
    // address of a peer the node already has, nor the node's own: its key is its own choice, and
    // the address comes from two of its bytes.
    bool granted = false;
};

// One UDP datagram for the owner to send. Socket id 0 names the node's main sockets, any other
// value a fresh-port probe socket.
struct OutgoingPacket {
    base::Bytes payload;
    SocketAddress destination;
    std::uint32_t socket_id = 0;
};

struct OffsitePacket {
    PeerKey key{};
    base::Bytes packet;
};

struct ReceivedDatagram {
    PeerKey sender{};
    base::Bytes message;
};

// What `current_peer_path` reports.
struct PeerPath {
    enum class Kind : std::uint8_t { none = 0, direct = 1, relay = 2 };
    Kind kind = Kind::none;
    std::optional<SocketAddress> addr;  // with `direct`
    friend bool operator==(const PeerPath&, const PeerPath&) = default;
};
std::string_view path_kind_text(PeerPath::Kind kind);

struct NodeEvent {
    enum class Kind : std::uint8_t {
        local_candidates = 0,
        need_candidates = 1,
        path = 2,
        unreachable = 3,
        nat = 4,
        fresh_port = 5,
        incoming = 6,
    };
    Kind kind = Kind::local_candidates;
    PeerKey peer{};                  // need_candidates, path, unreachable, fresh_port
    PeerPath path;                   // path
    std::optional<Duration> rtt;     // path
    std::string_view reason;         // unreachable: one of the reason texts of stun.h
    NatKind nat = NatKind::unknown;  // nat
    std::uint16_t port = 0;          // incoming

    static NodeEvent of(Kind kind, const PeerKey& peer = {}) {
        NodeEvent event;
        event.kind = kind;
        event.peer = peer;
        return event;
    }
};
inline constexpr std::size_t max_events = 256;
inline constexpr std::size_t max_offsite_packets = 512;

// A peer's registration with this node while it acts as a lighthouse.
struct LighthouseRegistration {
    std::vector<SocketAddress> candidates;
    std::uint32_t score = 0;
    bool capable = false;
    LighthouseRole role = LighthouseRole::automatic;
    Time registered{};
    SocketAddress address;  // where the registration came from
};

// Tokens for the peer-reflexive candidates that probes from new addresses may add: probes carry
// no freshness, so a replayed probe must not be able to fill the list or aim our probes at
// arbitrary addresses.
struct ProbeAddressBudget {
    double tokens = 0;
    Time updated{};
    bool started = false;
};
inline constexpr double probe_address_burst = 8;
inline constexpr Duration probe_address_refill = 2s;  // one token per this long

// Called on the way out of a node, for tests that check secrets are gone: `what` names the
// secret, `bytes` shows its storage after wiping, while it is still allocated.
using WipeHook = void (*)(std::string_view what, base::ByteView bytes, void* context);

// Destroys a peer's session in place and shows its storage to the wipe hook before freeing it.
struct SessionDeleter {
    WipeHook hook = nullptr;
    void* context = nullptr;
    void operator()(wireguard::Session* session) const;
};
using SessionPtr = std::unique_ptr<wireguard::Session, SessionDeleter>;

struct PeerRecord {
    PeerRecord();
    ~PeerRecord();
    PeerRecord(PeerRecord&&) noexcept;
    PeerRecord& operator=(PeerRecord&&) noexcept;

    // What every tick reads of every peer comes first, so that a walk over thousands of peers
    // touches few cache lines of each.
    Time next_path_check{};
    std::optional<Time> last_received;
    std::optional<Time> last_sent;
    std::optional<Time> last_path_check;
    std::optional<Time> retry_at;
    std::optional<SocketAddress> direct_path;
    CandidateRows candidates;
    std::optional<PeerKey> relay;
    bool lighthouse = false;
    bool configured_lighthouse = false;
    bool helper = false;
    std::uint32_t missed_checks = 0;
    std::optional<std::uint32_t> fresh_port;
    std::optional<std::string_view> failure;  // one of the reason texts of stun.h

    SessionPtr session;
    std::uint32_t session_index = 0;  // 24 bits; the WireGuard index is this times 256
    Ipv4Address overlay_ip{};
    Duration unreachable_backoff{0};
    std::optional<Time> punch_started;
    std::optional<Time> last_candidates_request;
    std::optional<Time> last_handshake_poke;
    // Added to the poke interval, drawn afresh at every poke: two peers that poke each other in
    // step would otherwise cross their initiations (each answering the other's and dropping its
    // own) at every poke, forever.
    Duration poke_jitter{0};
    std::optional<std::set<PeerKey>> reach;  // absent: may reach every peer
    base::Secret<32> probe_key;
    std::vector<AccessRule> allow;
    std::uint64_t datagrams_received = 0;
    std::optional<PeerKey> introducer;
    NatKind peer_nat_kind = NatKind::unknown;
    // The record's place in the node's walk order (see `Node::walk_order`).
    std::uint32_t walk_slot = 0;
    ProbeAddressBudget probe_budget;
};

// What the node dropped for reasons worth counting.
struct NodeCounters {
    std::uint64_t misaddressed_packets = 0;     // decrypted packets not addressed to this node
    std::uint64_t spoofed_packets = 0;          // inner source not the peer's overlay address
    std::uint64_t blocked_packets = 0;          // refused by the access rules
    std::uint64_t probe_addresses_refused = 0;  // probes from new addresses over the budget
};

// The user-space TCP stack that a node may carry (for an embedding application). The node
// hands it TCP packets for its own overlay address and steps it.
class StreamStack {
  public:
    virtual ~StreamStack() = default;
    // False when its receive queue is full (the packet is dropped).
    virtual bool queue_packet(base::Bytes packet) = 0;
    struct Output {
        std::vector<base::Bytes> packets;           // inner packets to send
        std::vector<std::uint16_t> accepted_ports;  // one per newly accepted stream
    };
    virtual Output step(Time now) = 0;
    // When the stack next needs a step; none when it has no timer.
    virtual std::optional<Time> next_poll(Time now) = 0;
    virtual bool has_open_streams() const = 0;
    // Aborts every stream to or from `remote`.
    virtual void abort_streams_to(const Ipv4Address& remote) = 0;
    // The readiness changes of streams since the last call: (stream id, flags).
    virtual std::vector<std::pair<std::uint64_t, std::uint32_t>> take_wakes() { return {}; }
};

// A handshake initiation that passed the node's gate for a known peer, kept until that peer's
// session answers it (node_session.h).
struct AdmittedMessage;

// True in a node built by `new_node`; a moved-from node is not live and drops nothing.
class LiveFlag {
  public:
    LiveFlag() = default;
    explicit LiveFlag(bool value) : value_(value) {}
    LiveFlag(LiveFlag&& other) noexcept : value_(std::exchange(other.value_, false)) {}
    LiveFlag& operator=(LiveFlag&& other) noexcept {
        value_ = std::exchange(other.value_, false);
        return *this;
    }
    explicit operator bool() const { return value_; }

  private:
    bool value_ = false;
};

// The node's peers by key. Their records, and the candidate rows of each, lie in the node's own
// pool (peer_pool.h), packed together.
using PeerMap = std::map<PeerKey, PeerRecord, std::less<PeerKey>,
                         PeerAllocator<std::pair<const PeerKey, PeerRecord>>>;

struct Node {
    Node();
    ~Node();
    Node(Node&&) noexcept;
    Node& operator=(Node&&) noexcept;

    // Identity
    base::Secret<32> private_key;
    PeerKey public_key{};
    Ipv4Address overlay_ip{};
    bool acting_lighthouse = false;
    bool configured_lighthouse = false;
    LighthousePolicy lighthouse_policy;
    std::uint64_t lighthouses_wanted = 3;
    bool fresh_port_checks = true;

    // Timings and timers
    NodeTimings timings;
    Time last_housekeeping{};
    Time started_at{};
    std::optional<Time> last_election;
    std::optional<Time> last_lighthouse_report;

    // Addresses
    std::vector<SocketAddress> advertise;
    std::vector<SocketAddress> local_addresses;
    bool ipv4_usable = true;
    bool ipv6_usable = true;
    std::vector<SocketAddress> mapped_addresses;    // newest first, at most 4
    std::vector<SocketAddress> external_addresses;  // newest first, at most 4
    std::optional<Nat64Prefix> nat64_prefix;
    NatKind nat_kind = NatKind::unknown;
    NatKind announced_nat_kind = NatKind::unknown;
    std::vector<LocalCandidate> announced_candidates;

    // STUN client
    std::vector<StunTransaction> stun_transactions;

    // Peers
    PeerMap peers;
    // The same peers in key order as one flat list, for the tick's walk over all of them (a
    // list lets it ask for records far ahead; a tree gives one at a time). `add_peer` and
    // `remove_peer` mark it stale and the next tick makes it again.
    std::vector<std::pair<const PeerKey*, PeerRecord*>> walk_order;
    bool walk_order_stale = true;
    // For each place of the walk order: the earliest time at which the tick's check of that
    // peer can do anything, its record staying as the last check left it. The tick passes over
    // a peer before then without reading its record, so a walk over thousands of quiet peers
    // reads this one dense list. Anything that changes a record marks it due at once:
    // `find_peer` on a node that may be changed does so, and code that changes records it
    // reached otherwise calls `mark_peer_due` (or `mark_all_peers_due`).
    std::vector<Time> peer_due;
    // A tick first works out the due times of the peers marked since the last tick, then walks
    // the due list in key order. With thousands of records scattered in memory, key order meets
    // a new page at every peer; the places of the walk order sorted by the address of their
    // records (made with the walk order) let it read many marked records page after page.
    std::vector<std::uint32_t> memory_order;
    // The places marked since the last tick while they are few (a place may appear twice); once
    // they are many, `all_peers_marked` is set instead and the tick looks at every place.
    std::vector<std::uint32_t> marked_peers;
    bool all_peers_marked = true;
    // Every tick checks every peer, due or not: the plain walk, which the due times must match
    // (tests and benchmarks compare the two).
    bool check_every_peer = false;
    // The X25519 agreement of the node's key with each peer's key (none for a key of small
    // order): the peer's handshake and probe key both start from it. A rebuilt node with the
    // same key takes over the entries of the peers it keeps; an entry is wiped when its peer
    // goes.
    std::map<PeerKey, std::optional<base::Secret<32>>> agreements;
    std::unordered_map<std::uint32_t, PeerKey> session_index;
    std::unordered_map<std::uint32_t, PeerKey> overlay_index;  // address as a big-endian number
    std::map<PeerKey, std::optional<Time>> offsite_peers;
    std::uint32_t peer_counter = 1;
    std::map<PeerKey, LighthouseRegistration> registrations;
    ReassemblyTable fragments;
    FlowTable flows;

    // Counters and scratch
    std::uint32_t current_socket_id = 0;
    std::uint32_t next_datagram_id = 1;
    std::uint32_t fresh_port_counter = 0;
    NodeCounters counters;

    // Queues, drained by the owner
    std::deque<OutgoingPacket> outgoing;
    std::deque<OffsitePacket> offsite_outbox;
    std::deque<NodeEvent> events;
    std::deque<base::Bytes> tun_queue;
    std::deque<ReceivedDatagram> datagrams;
    std::unique_ptr<StreamStack> streams;

    // Where session secrets, probe ids and transaction ids come from.
    base::Random* random = nullptr;
    // Every handshake message passes this before any Diffie-Hellman; shared by all sessions.
    std::shared_ptr<wireguard::HandshakeGate> gate;
    std::unique_ptr<AdmittedMessage> admitted_initiation;
    // The wall time that goes with one monotonic instant, for handshake timestamps.
    struct {
        Time monotonic{};
        base::UtcTime utc{};
    } wall_anchor;
    // The buffer messages are read in, reused for every message.
    base::Bytes scratch;

    WipeHook wipe_hook = nullptr;
    void* wipe_hook_context = nullptr;
    LiveFlag live;
};

// ---- construction and peers

// Builds a node; `random` (the system's generator outside tests) must outlive it.
Node new_node(NodeConfig config, Time now, base::Random& random = base::system_random());
// Adds a peer, or updates the rules, flags and endpoint of a known one (its session, other
// candidates, paths and timers stay). The node's own key is ignored. A new peer takes over an
// overlay address that another peer holds, unless it is `granted`: then it is not added at all
// when its address is the node's own or held by another peer.
void add_peer(Node& node, const PeerSpec& peer_spec, Time now);
// The peer that holds an overlay address, or none.
const PeerKey* overlay_owner(const Node& node, const Ipv4Address& address);
// Removes everything the node keeps for the key and wipes the peer's secrets; false when the
// key is unknown. Nothing more is sent to the peer and nothing more from it is accepted.
bool remove_peer(Node& node, const PeerKey& key);
// Drops the offsite packets queued for the key, keeping the order of the others.
void drop_datagrams_from_peer(std::deque<OffsitePacket>& outbox, const PeerKey& key);
// Wipes a node's secrets (its key and every peer's) before it goes; the destructor calls it.
void drop_node(Node& node);

// The record of a key, or none. The changeable form marks the peer due for the next tick's check
// (the caller may change the record).
PeerRecord* find_peer(Node& node, const PeerKey& key);
const PeerRecord* find_peer(const Node& node, const PeerKey& key);

// How many marked places the node lists one by one before it looks at every place instead: a
// look at every place costs a little for each peer, a marked record read out of memory order
// costs as much as a few dozen of those.
inline std::size_t marked_peers_limit(const Node& node) { return node.peer_due.size() / 32; }
// The next tick checks this peer whatever its last check said; for code that changes a record it
// did not reach through `find_peer`.
inline void mark_peer_due(Node& node, const PeerRecord& peer) {
    if (node.walk_order_stale || peer.walk_slot >= node.peer_due.size()) return;
    Time& due = node.peer_due[peer.walk_slot];
    if (due == Time::min()) return;
    due = Time::min();
    if (node.all_peers_marked) return;
    if (node.marked_peers.size() < marked_peers_limit(node)) {
        node.marked_peers.push_back(peer.walk_slot);
    } else {
        node.marked_peers.clear();
        node.all_peers_marked = true;
    }
}
// The same for every peer.
void mark_all_peers_due(Node& node);

// True when A may talk to B through this node: each side's reach set, when present, names the
// other. A key without a record counts as unrestricted.
bool may_reach(const Node& node, const PeerKey& a, const PeerKey& b);

// The overlay address of a key: 10.77.K0.L with L = K1 + 1, except 254 gives 1 and 255 gives 2.
Ipv4Address overlay_address(const PeerKey& key);
std::uint32_t ipv4_number(const Ipv4Address& ip);

// The MAC key of probe frames with one peer: BLAKE2s of the probe label and the X25519 shared
// secret; both sides derive the same value.
base::Secret<32> derive_probe_key(const base::Secret<32>& private_key, const PeerKey& peer);
// The same from the X25519 shared secret already worked out (none: a key of small order, whose
// probes never verify).
base::Secret<32> probe_key_from_agreement(const std::optional<base::Secret<32>>& shared);

// The node's agreements with the keys in `keep`, taken out of the node for a new node with the
// same key; the others are wiped.
std::map<PeerKey, std::optional<base::Secret<32>>> take_agreements(Node& node,
                                                                   const std::set<PeerKey>& keep);

// Appends an event; the oldest goes when 256 are queued.
void push_node_event(Node& node, NodeEvent event);

// The first four key bytes as eight lowercase hexadecimal digits.
std::string peer_label(const PeerKey& key);
// The X25519 public key of a secret (clamped as X25519 does).
PeerKey public_key_from_secret(const base::Secret<32>& secret);

}  // namespace lumenvale::net
