// A node's configuration as one JSON text (for an embedding application): sixteen members, each
// but "private_key" optional, in an object or as an array of the values in member order. The
// reader is strict: an unknown or repeated member, a value of the wrong type, null where null is
// not allowed, or anything after the value fails the whole text, and nothing is built.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/json_error.h"
#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

// What a configuration text makes: the node's configuration and the STUN servers given by name
// ("host:port"), which a background lookup resolves.
struct JsonNodeConfig {
    NodeConfig config;
    std::vector<std::string> stun_names;
};

// The text's reading, or why it does not read ("..." of the JSON reader, or what was wrong with
// a value).
std::expected<JsonNodeConfig, std::string> read_json_config(std::string_view text);

// The two built-in STUN servers ("host:3478", then "host:19302").
std::vector<std::string> default_stun_servers();

// A JSON array of strings, read from the reader's next value.
std::expected<std::vector<std::string>, base::json::DecodeError> read_string_list(
    base::json::Reader& reader);

}  // namespace lumenvale::net
