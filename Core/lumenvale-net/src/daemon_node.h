// The daemon's node: its configuration from peers.json and the key (`build_node_config`), the
// configured peers handed to it (`add_config_peers`), opening it on one UDP port for IPv4 and
// IPv6 with the fall-back ports when the configured one is held by another program
// (`open_daemon_node`), reading peers.json and grants.json into one configuration
// (`load_peers_and_grants`) and building a new node for a new configuration on the sockets in
// use (`rebuild_node`).
//
// The run loop's thread only (before the loop starts, or between two passes).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_files.h"
#include "lumenvale-net/src/daemon_log.h"
#include "lumenvale-net/src/net.h"

namespace lumenvale::net {

inline constexpr int fallback_port_count = 19;
inline constexpr int previous_port_tries = 40;
inline constexpr std::chrono::milliseconds previous_port_pause{5};
inline constexpr int any_port_ipv6_attempts = 20;

// What the daemon's node runs on: the system's sockets, its clocks, its random generator, and a
// way to pause (between tries of the previous port).
struct NodeEnvironment {
    NetSystem* system = nullptr;
    const base::Clock* clock = nullptr;
    base::Random* random = nullptr;
    std::function<void(std::chrono::nanoseconds)> sleep;
};

NodeConfig build_node_config(const DaemonConfig& config, const base::Secret<32>& key,
                             const SocketAddress& listen_address);
void add_config_peers(const std::vector<PeerEntry>& peers, Node& node, Time now);

// Why a node did not open; `port_taken` when the port is held (by another program, or for IPv6
// only).
struct OpenError {
    std::string text;
    bool port_taken = false;
};

// The node on `config.listen_port`.
std::expected<BoundNode, OpenError> open_node(const DaemonConfig& config,
                                              const base::Secret<32>& key,
                                              const NodeEnvironment& environment);

// The node on the configured port, else on the previous run's port, the next 19 ports or any
// port; the fatal message ("can't open UDP port {} or any fallback: {}") when none opens.
std::expected<BoundNode, std::string> open_daemon_node(const DaemonConfig& config,
                                                       const base::Secret<32>& key,
                                                       std::optional<std::uint16_t> previous_port,
                                                       const NodeEnvironment& environment,
                                                       DaemonLog& log);

struct LoadedConfig {
    DaemonConfig config;
    std::optional<base::UtcTime> peers_time;
    std::optional<base::UtcTime> grants_time;
};

// peers.json with the devices that grants.json lets in appended; problems are logged and leave
// their part empty. A granted device whose overlay address is that of an entry before it, or
// that of `own_key` (the daemon's public key), is left out with a log line: otherwise it would
// take the address over.
LoadedConfig load_peers_and_grants(DaemonFiles& files, const std::filesystem::path& peers_path,
                                   const std::filesystem::path& grants_path,
                                   const base::Clock& clock, DaemonLog& log,
                                   const std::optional<PeerKey>& own_key = std::nullopt);

// A new node for `config` on the old node's sockets (with the fresh-port sockets still in use),
// or, when the port changes or the old node has no socket, on newly opened ones.
std::expected<BoundNode, std::string> rebuild_node(BoundNode old, const DaemonConfig& config,
                                                   const base::Secret<32>& key,
                                                   const NodeEnvironment& environment,
                                                   DaemonLog& log);

}  // namespace lumenvale::net
