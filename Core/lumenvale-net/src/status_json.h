// What an embedding application reads about the node as JSON: the status of one peer and the
// node's events, and the small family of field writers those texts, the grant book's answers
// and the daemon's remembered paths are written with.
//
// Texts are compact JSON. Peer keys are 64 lowercase hexadecimal digits; socket addresses
// "a.b.c.d:port" or "[v6]:port"; round-trip times milliseconds as a float that keeps ".0" when
// whole. Event objects have their keys in ascending byte order ("type" last).
//
// Pure functions of their arguments; any thread (the node itself under its owner's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

// The text of one event.
std::string node_event_json(const NodeEvent& event);
// The status of a peer as of `now`; none for an unknown key.
std::optional<std::string> peer_status_json(Node& node, const PeerKey& key, Time now);
// One candidate row: {"addr":..,"kind":..,"state":..,"rtt_ms":..}.
void write_candidate_json(const CandidateRow& row, std::string& out);
// Milliseconds as a float: seconds * 1000 + nanoseconds / 1e6.
double duration_ms(Duration d);

// Writes one member of an object: a comma unless it is the first, the key, a colon, the value.
// The caller writes the braces.
struct ObjectWriter {
    std::string& out;
    bool started = false;

    void key(std::string_view name);
};

void write_json_field_owners(ObjectWriter& w, std::span<const Key> owners);
void write_json_field_key_list(ObjectWriter& w, std::string_view key,
                               std::span<const std::string> texts);
void write_json_field_opt_string(ObjectWriter& w, std::string_view key,
                                 const std::optional<std::string_view>& text);
void write_json_field_opt_float(ObjectWriter& w, const std::optional<double>& ms);
void write_json_field_opt_integer(ObjectWriter& w, std::string_view key,
                                  const std::optional<std::uint64_t>& value);
void write_json_field_permissions(ObjectWriter& w, const Permissions& permissions);
void write_json_field_role(ObjectWriter& w, Role role);
void write_json_field_subject(ObjectWriter& w, const Subject& subject);
void write_json_field_string(ObjectWriter& w, std::string_view key, std::string_view text);
void write_json_field_bool(ObjectWriter& w, std::string_view key, bool value);
void write_json_field_version(ObjectWriter& w, std::uint8_t version);
void write_json_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t value);
void write_json_field_number(ObjectWriter& w, std::string_view key, std::uint64_t value);

}  // namespace lumenvale::net
