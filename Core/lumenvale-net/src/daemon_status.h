// status.json, in which the running daemon publishes its state for its user commands, its
// install verb and its next start: `Status` with one `PeerStatus` per configured peer, the pretty
// text the daemon writes, its reader `parse_status_json`, and `node_status`, which fills a
// `Status` from the node.
//
// The reader takes an object (keys in any order, unknown keys skipped, a key given twice or a
// missing one refused; `host_build` may be missing) or an array of the seven values in member
// order; each peer likewise with its four members. Only white space may follow the value.
//
// Pure functions of their arguments; any thread (the node belongs to the caller's thread).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/node_time.h"

namespace lumenvale::net {

struct Node;
struct BoundNode;

inline constexpr std::string_view host_build_text = "development";

struct PeerStatus {
    std::string public_key;
    std::string name;
    std::string path;  // "direct", "relay" or "none"
    bool lighthouse = false;

    friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct Status {
    std::string host_build;
    std::string public_key;
    std::uint16_t listen_port = 0;
    std::string overlay_ip;
    std::string interface;
    bool lighthouse = false;
    std::vector<PeerStatus> peers;

    friend bool operator==(const Status&, const Status&) = default;
};

// The text of status.json: pretty JSON, two spaces per level, no final line feed.
std::string status_text(const Status& status);

// status.json's text read back, or the JSON reader's message.
std::expected<Status, std::string> parse_status_json(std::string_view text);

// The local UDP port of the node's IPv4 socket, else of its IPv6 socket; 0 when there is none or
// it cannot be read.
std::uint16_t node_udp_port(const BoundNode& bound);

// What the daemon publishes: the node's identity, port and lighthouse state, and for every
// configured peer (in order) its current path and whether the node counts it as a lighthouse.
Status node_status(const BoundNode& bound, std::string_view interface,
                   const std::vector<PeerEntry>& peers, Time now);

}  // namespace lumenvale::net
