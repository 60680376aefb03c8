#include "lumenvale-net/src/path_reports.h"

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-net/src/candidates.h"

namespace lumenvale::net {

namespace {

std::string path_label(const PeerPath& path) {
    switch (path.kind) {
        case PeerPath::Kind::direct:
            return "direct " + (path.addr ? to_string(*path.addr) : std::string());
        case PeerPath::Kind::relay:
            return "relay";
        case PeerPath::Kind::none:
            break;
    }
    return "none";
}

std::string_view nat_text(NatKind kind) {
    switch (kind) {
        case NatKind::open:
            return "open";
        case NatKind::endpoint_independent:
            return "endpoint-independent";
        case NatKind::address_dependent:
            return "address-dependent";
        case NatKind::unknown:
            break;
    }
    return "unknown";
}

void report_path(const NodeEvent& event, const std::vector<PeerEntry>& peers,
                 PathReportState& state, DaemonLog& log) {
    const std::string label = path_label(event.path);
    std::optional<std::string> old;
    if (auto found = state.last_path.find(event.peer); found != state.last_path.end()) {
        old = found->second;
    }
    state.last_path[event.peer] = label;
    if (old == label) return;
    state.reasons_logged.erase(event.peer);
    const bool from_fresh_port =
        state.fresh_port_peers.erase(event.peer) > 0 && event.path.kind == PeerPath::Kind::direct;
    const std::string name = base::escape_outside_text(name_peer(event.peer, peers));
    const bool was_direct = old && old->starts_with("direct");
    switch (event.path.kind) {
        case PeerPath::Kind::direct: {
            std::string line = name + ": direct to " +
                               (event.path.addr ? to_string(*event.path.addr) : std::string()) +
                               (from_fresh_port ? " from a fresh port" : "");
            if (event.rtt) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*event.rtt);
                line += " (" + std::to_string(ms.count()) + " ms)";
            }
            log.say(line);
            break;
        }
        case PeerPath::Kind::relay:
            if (!old || *old == "none") {
                log.say(name + ": no direct path answered in time; through the relay");
            } else if (was_direct) {
                log.say(name + ": the direct path stopped answering; through the relay");
            }
            break;
        case PeerPath::Kind::none:
            if (was_direct) {
                log.say(name + ": the direct path stopped answering; no path");
            } else if (old == "relay") {
                log.say(name + ": the relay stopped answering; no path");
            }
            break;
    }
}

}  // namespace

std::string name_peer(const PeerKey& key, const std::vector<PeerEntry>& peers) {
    const std::string label = peer_label(key);
    for (const PeerEntry& peer : peers) {
        const auto parsed = base::parse_hex_key(peer.public_key);
        if (!parsed || *parsed != key) continue;
        if (peer.name.empty()) return label;
        return peer.name + " (" + label + ")";
    }
    return label;
}

void report_peer_path(Node& node, const std::vector<PeerEntry>& peers, PathReportState& state,
                      DaemonLog& log) {
    while (!node.events.empty()) {
        const NodeEvent event = std::move(node.events.front());
        node.events.pop_front();
        switch (event.kind) {
            case NodeEvent::Kind::path:
                report_path(event, peers, state, log);
                break;
            case NodeEvent::Kind::unreachable: {
                const std::string reason(event.reason);
                if (!state.reasons_logged[event.peer].insert(reason).second) break;
                log.say(base::escape_outside_text(name_peer(event.peer, peers)) +
                        ": no direct address answers (" + reason + "); trying again later");
                break;
            }
            case NodeEvent::Kind::fresh_port:
                state.fresh_port_peers.insert(event.peer);
                if (!state.reasons_logged[event.peer].insert("fresh-port").second) break;
                log.say(base::escape_outside_text(name_peer(event.peer, peers)) +
                        ": no direct address answers from this port; checking from a fresh one");
                break;
            case NodeEvent::Kind::nat: {
                const std::string text(nat_text(event.nat));
                if (state.last_nat == text) break;
                state.last_nat = text;
                log.say("this network's NAT: " + text);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace lumenvale::net
