// The six user commands of `lumenvaled`: `join`, `status`, `peers`, `role`, `allow` and
// `remove`. `run_cli` reads the arguments (the verb first), checks everything it can before any
// file is opened, and runs the command on the daemon's folder: the listings read status.json and
// peers.json, the three changes edit peers.json under its lock (the running daemon reloads it by
// itself), and `join` is handed to the join command.
//
// Results go to `out`; a failure is returned as one message, which the entry prints behind the
// verb. Any thread; one command per call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/peers_file.h"

namespace lumenvale::net {

// The usage text of the commands, eight lines without a final line feed.
std::string cli_usage();

// The join command: the folder, the device name (or none) and the invite text (or none: read it
// from standard input).
using JoinCommand = std::function<std::expected<void, std::string>(
    const std::filesystem::path& folder, const std::optional<std::string>& name,
    const std::optional<std::string>& invite)>;

struct CliContext {
    PeersFiles peers;
    const base::Clock* clock = nullptr;
    std::filesystem::path default_folder;  // the service folder
    JoinCommand join;                      // none: joining is not part of this program
};

std::expected<void, std::string> run_cli(const std::vector<std::string>& args,
                                         const CliContext& context, std::ostream& out);

// Whether the entry answers to the cleaned (trimmed, lower-cased) query.
bool device_matches(const std::vector<HostName>& names, std::string_view query,
                    const PeerEntry& entry);
// The one entry the device argument names.
std::expected<PeerEntry, std::string> find_device(const std::vector<PeerEntry>& peers,
                                                  std::string_view device);

}  // namespace lumenvale::net
