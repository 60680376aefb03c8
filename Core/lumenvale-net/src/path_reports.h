// The log lines about paths: the node's path, unreachable, fresh-port and NAT events turned
// into one line per change that matters (the first time a peer is reached, each change of its
// path, each reason why no direct address answers, once, each switch to a fresh port, once, and
// each new NAT verdict), never repeated.
//
// Peer names come from peers.json and are escaped before they go into a line.
//
// The run loop's thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_log.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

struct PathReportState {
    std::map<PeerKey, std::string> last_path;
    std::map<PeerKey, std::set<std::string>> reasons_logged;
    std::set<PeerKey> fresh_port_peers;
    std::optional<std::string> last_nat;
};

// "<name> (<label>)", or the label alone for an unknown key or an empty name.
std::string name_peer(const PeerKey& key, const std::vector<PeerEntry>& peers);

// Drains the node's events and writes their lines.
void report_peer_path(Node& node, const std::vector<PeerEntry>& peers, PathReportState& state,
                      DaemonLog& log);

}  // namespace lumenvale::net
