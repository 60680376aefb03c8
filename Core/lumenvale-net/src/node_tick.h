// The node's time-driven work. The node has no timer of its own: its driver asks
// `next_deadline`, waits on the sockets until then, and calls `node_tick`, which works in a
// fixed order: STUN retransmissions; per peer the candidate checks, the path watch, the probes,
// path death and the unreachable verdict; at most every 100 ms a housekeeping pass (lighthouse
// reports and election, relay fallback, handshake pokes, WireGuard timers, expiry of unfinished
// datagrams, re-announcing candidates); and last the stream pump.
//
// Hole punching lives here too (`punch_*`): which candidates are probed when, how a direct path
// is watched and when it dies, when a peer falls back to a relay through a lighthouse, and how
// acting lighthouses hold their election.
//
// Runs on the thread that owns the node.
#pragma once

#include <vector>

#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

void node_tick(Node& node, Time now);
// The earliest time at which `node_tick` has work; may lie in the past.
Time next_deadline(const Node& node, Time now);

// ---- the steps of the tick, each for one peer or the whole node

// Advances the candidates' states; appends the rows (indices) due for a probe to `due`.
void punch_check_candidates(Node& node, PeerRecord& peer, Time now, std::vector<std::size_t>& due);
// Checks the direct path when due; the index of the path's row when it gets a probe. Sets
// `dead` when the path missed its third check in a row.
std::optional<std::size_t> punch_watch_path(Node& node, PeerRecord& peer, Time now, bool& dead);
// Sends one probe to each selected row.
void punch_send_probes(Node& node, PeerRecord& peer, const std::vector<std::size_t>& rows,
                       Time now);
// Drops the direct path and starts punching again.
void punch_path_death(Node& node, const PeerKey& key, Time now);
// Relays peers without a path through a lighthouse once punching has run for `punch_timeout`.
void punch_relay_fallback(Node& node, Time now);
// Sends the node's registration to every lighthouse peer.
void punch_send_registrations(Node& node, Time now);
// An acting lighthouse expires registrations and, when due, holds the election.
void punch_registrations_and_election(Node& node, Time now);

}  // namespace lumenvale::net
