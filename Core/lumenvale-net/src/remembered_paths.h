// Remembered direct paths: per paired device the last socket address at which the node reached
// it directly, kept in paths.json of the service folder across restarts and offered to every new
// node as a candidate, so that a restart or a reload finds its way back without waiting for the
// exchange of candidates.
//
// paths.json is compact JSON, one member per device in ascending key order: the key in
// lower-case hexadecimal, and {"addr": "<a.b.c.d:port or [v6%scope]:port>", "seen": <Unix
// seconds>}. An entry leaves 86400 s after it was last seen or when its device is no longer
// configured; an unchanged address is stamped again only every 600 s, so a stable network
// writes the file rarely.
//
// The run loop's thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_files.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr std::uint64_t remembered_lifetime_seconds = 86400;
inline constexpr std::uint64_t remembered_restamp_seconds = 600;
inline constexpr std::size_t paths_file_limit = 1048576;

struct Remembered {
    SocketAddress addr;
    std::uint64_t seen = 0;

    friend bool operator==(const Remembered&, const Remembered&) = default;
};

using RememberedPaths = std::map<PeerKey, Remembered>;

// The text of an address in paths.json, and its reader.
std::string path_address_text(const SocketAddress& address);
std::optional<SocketAddress> parse_path_address(std::string_view text);

// paths.json's content read; empty on any fault.
RememberedPaths parse_remembered_paths(std::string_view text);
std::string remembered_paths_text(const RememberedPaths& paths);
void write_remembered_endpoint(const Remembered& value, std::string& out);

RememberedPaths load_remembered_paths(DaemonFiles& files, const std::filesystem::path& folder);
// Prunes and records the configured peers' direct paths; true when the map changed.
bool remember_direct_paths(RememberedPaths& paths, const Node& node,
                           const std::vector<PeerEntry>& peers, std::uint64_t unix_now, Time now);
void seed_remembered_candidates(const RememberedPaths& paths, Node& node, Time now);
std::expected<void, FileError> save_remembered_paths(DaemonFiles& files,
                                                     const std::filesystem::path& folder,
                                                     const RememberedPaths& paths);

}  // namespace lumenvale::net
