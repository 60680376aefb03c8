// The listings of the commands `status` and `peers`: status.json as the running daemon last
// wrote it (a file older than 30 s may be stale) beside peers.json, printed for a person. They
// read; they never take the peers lock and never change a file.
//
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_files.h"
#include "lumenvale-net/src/daemon_status.h"

namespace lumenvale::net {

inline constexpr std::chrono::seconds status_stale_after{30};

// status.json of the folder, or none when it cannot be read or parsed.
std::optional<Status> read_status(DaemonFiles& files, const std::filesystem::path& folder);

std::expected<void, std::string> print_status(DaemonFiles& files, const base::Clock& clock,
                                              const std::filesystem::path& folder,
                                              std::ostream& out);
std::expected<void, std::string> print_peers(DaemonFiles& files,
                                             const std::filesystem::path& folder,
                                             std::ostream& out);

}  // namespace lumenvale::net
