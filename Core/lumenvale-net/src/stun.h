// The node's STUN client (RFC 5389 Binding requests, nothing else) and the unreachable verdict.
//
// One transaction per STUN server asks for the address under which the node's main socket is
// seen from outside: four sends at growing intervals, then the server is given up until the
// next keepalive interval. The answers feed the local candidates and the NAT kind. When hole
// punching towards a peer fails on every candidate, the node's NAT kind and the peer's decide
// what follows: one more round from a fresh local port, or an "unreachable" report and retries
// at a back-off that doubles up to 600 s.
//
// The readers are pure and may run on any thread; the node operations run on the thread that
// owns the node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

struct Node;
struct PeerRecord;

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::size_t stun_header_size = 20;
inline constexpr std::uint16_t stun_binding_request = 0x0001;
inline constexpr std::uint16_t stun_binding_success = 0x0101;
inline constexpr std::uint16_t stun_attribute_mapped_address = 0x0001;
inline constexpr std::uint16_t stun_attribute_xor_mapped_address = 0x0020;

using StunTransactionId = std::array<std::uint8_t, 12>;

// Retransmission timeouts, indexed by the attempt.
inline constexpr std::array<Duration, 4> stun_timeouts{
    std::chrono::milliseconds{500}, std::chrono::milliseconds{1000},
    std::chrono::milliseconds{2000}, std::chrono::milliseconds{4000}};

struct StunTransaction {
    Time next{};               // when the tick next looks at it
    StunTransactionId id{};    // of the request outstanding
    std::optional<Time> sent;  // present while a request is outstanding
    SocketAddress server;
    std::optional<SocketAddress> mapped;  // the last answer's address
    std::uint32_t attempts = 0;           // retransmissions of the outstanding request
};

// The 20-byte Binding request with that transaction id.
std::array<std::uint8_t, stun_header_size> build_binding_request(const StunTransactionId& id);

// A datagram is STUN when it is at least 20 bytes, starts below 0x40, carries the magic cookie
// and its length field matches.
bool is_stun_datagram(base::ByteView datagram);

// What a Binding success response says: the transaction it answers and the mapped address
// (XOR-MAPPED-ADDRESS, else the last usable MAPPED-ADDRESS). None for anything else, for an
// attribute that runs past the end, and for an XOR-MAPPED-ADDRESS that does not decode.
struct StunAnswer {
    StunTransactionId id{};
    SocketAddress mapped;
};
std::optional<StunAnswer> read_binding_response(base::ByteView datagram);

// The value of an XOR-MAPPED-ADDRESS attribute; none for a short value or another family.
std::optional<SocketAddress> decode_xor_mapped_address(base::ByteView value,
                                                       const StunTransactionId& id);

// Why a peer cannot be reached.
inline constexpr std::string_view reason_blocked = "blocked";
inline constexpr std::string_view reason_symmetric_nat = "symmetric-nat";
inline constexpr std::string_view reason_both_symmetric = "both-symmetric";

inline constexpr Duration max_unreachable_backoff = std::chrono::seconds{600};
// The next back-off after `previous`: the lower bound (4 x keepalive, at least 2 s) at first,
// then doubling up to 600 s. A keepalive so long that the lower bound passes 600 s gives 600 s.
Duration next_unreachable_backoff(Duration previous, Duration keepalive);

// ---- node operations

// Tick step: every due transaction sends, retransmits or gives up.
void run_stun_transactions(Node& node, Time now);
// A STUN datagram (already recognised) arrived from `source` (NAT64 and IPv4-mapped forms
// already turned into IPv4): the transaction whose outstanding request has the answer's id and
// went to that address takes the answer; any other answer is dropped.
void read_stun_response(Node& node, Time now, const SocketAddress& source, base::ByteView datagram);
// After a network change: every transaction due now without its answer, no external
// addresses, every peer's checks restarted from nothing, then the candidates re-announced.
void restart_stun_probes(Node& node, Time now);
// Tick step for a peer without direct path and relay: retry when due, or, with every candidate
// failed, a fresh-port round or the unreachable verdict.
void take_unreachable_verdict(Node& node, PeerRecord& peer, const base::ByteArray<32>& key,
                              Time now);

}  // namespace lumenvale::net
