// In-tunnel control messages: how peers coordinate besides WireGuard itself. A control message
// is the UDP payload of an inner packet between the two nodes' overlay addresses, port 47100 on
// both sides, so the tunnel authenticates it. Peers register with lighthouses, ask them to
// introduce other peers, receive introductions and refusals and the elected lighthouse list,
// and announce their own candidates.
//
// The codec is pure (any thread). `send_control_message` and `handle_control_message` run on the
// thread that owns the node; every malformed or unexpected message is dropped without a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

inline constexpr std::uint16_t control_port = 47100;
// A list writer puts at most this many addresses; readers take any count.
inline constexpr std::size_t max_written_candidates = 16;

enum class LighthouseRole : std::uint8_t { automatic = 0, overseer = 1, never = 2 };

struct Registration {
    std::vector<SocketAddress> candidates;
    std::uint32_t score = 0;
    bool capable = false;
    LighthouseRole role = LighthouseRole::automatic;
    friend bool operator==(const Registration&, const Registration&) = default;
};
struct IntroductionRequest {
    PeerKey target{};
    friend bool operator==(const IntroductionRequest&, const IntroductionRequest&) = default;
};
struct IntroductionAnswer {
    PeerKey target{};
    std::vector<SocketAddress> candidates;
    friend bool operator==(const IntroductionAnswer&, const IntroductionAnswer&) = default;
};
struct IntroductionNotice {
    PeerKey requester{};
    std::vector<SocketAddress> candidates;
    friend bool operator==(const IntroductionNotice&, const IntroductionNotice&) = default;
};
struct IntroductionRefused {
    PeerKey target{};
    friend bool operator==(const IntroductionRefused&, const IntroductionRefused&) = default;
};
struct LighthouseEntry {
    PeerKey key{};
    std::vector<SocketAddress> candidates;
    friend bool operator==(const LighthouseEntry&, const LighthouseEntry&) = default;
};
struct LighthouseList {
    std::vector<LighthouseEntry> entries;
    friend bool operator==(const LighthouseList&, const LighthouseList&) = default;
};
struct CandidateAnnouncement {
    std::vector<SocketAddress> candidates;
    NatKind nat = NatKind::unknown;
    // Writing: one kind per candidate (a shorter list is padded with 255). Reading: none when
    // the message lacks a kind byte for some candidate, else one per candidate, bytes above 4
    // read as "configured".
    std::optional<std::vector<CandidateKind>> kinds;
    friend bool operator==(const CandidateAnnouncement&, const CandidateAnnouncement&) = default;
};

// The wire type is the alternative's index plus one.
using ControlMessage =
    std::variant<Registration, IntroductionRequest, IntroductionAnswer, IntroductionNotice,
                 IntroductionRefused, LighthouseList, CandidateAnnouncement>;

// Count byte, then per address a family tag (4 or 6), the address and the port; only the first
// 16 addresses are written.
void write_candidate_list(std::span<const SocketAddress> addresses, base::Bytes& out);
// Any count 0..255; none for empty input, an unknown tag or a truncated entry. `used` receives
// the bytes the list takes.
std::optional<std::vector<SocketAddress>> read_candidate_list(base::ByteView bytes,
                                                              std::size_t* used = nullptr);

base::Bytes write_control_message(const ControlMessage& message);
// The whole payload, type byte first; none when it does not read.
std::optional<ControlMessage> read_control_message(base::ByteView payload);

// ---- node operations

// Wraps the message into an inner packet to the peer's overlay address and sends it through
// the peer's tunnel and path. Unknown keys: nothing.
void send_control_message(Node& node, const PeerKey& key, const ControlMessage& message, Time now);

// A control message that arrived from `sender` inside its tunnel; `source` is the outer address
// it came from, none when it came through a lighthouse or the daemon's relay service.
void handle_control_message(Node& node, const PeerKey& sender,
                            const std::optional<SocketAddress>& source, base::ByteView payload,
                            Time now);

}  // namespace lumenvale::net
