// Candidates as JSON, for an embedding application that carries them through its own signalling:
// the node's own candidates and NAT kind written out, and a peer's candidates read in and fed
// into its candidate rows so that punching starts at once.
//
//   {"candidates":[{"addr":"192.0.2.7:4000","kind":"lan"},...],"nat":"open"}
//
// Reading also takes the array form [candidates, nat], a bare array of entries, and entries that
// are plain address strings. Pure functions of their arguments (the node under its owner's lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

struct CandidateEntry {
    std::string addr;
    std::optional<std::string> kind;
};

struct CandidateSet {
    std::vector<CandidateEntry> candidates;
    std::optional<std::string> nat;
};

// The set in any accepted form; none when the text is in none of them.
std::optional<CandidateSet> read_candidate_set(std::string_view text);
// {"candidates":[...],"nat":"..."} of the node's local candidates and NAT verdict.
std::string local_candidates_json(const Node& node);
// Kind texts as read ("host" is lan, "srflx" reflexive, "prflx" peer-reflexive, anything else
// reflexive); NAT texts ("symmetric" is address-dependent, anything else unknown).
CandidateKind candidate_kind_from_text(const std::optional<std::string>& text);
NatKind nat_kind_from_text(std::string_view text);
// One entry as a candidate; none for an address that is not one peers could use.
std::optional<std::pair<SocketAddress, CandidateKind>> parse_remote_candidate(
    const CandidateEntry& entry);
// Feeds the set into the peer's rows and restarts punching; false for an unknown peer.
bool set_remote_candidates(Node& node, const PeerKey& key, const CandidateSet& set, Time now);

}  // namespace lumenvale::net
