// The `.lumenvale` names of the paired devices in the hosts file: every device gets a label
// made from its name (`host_label_from_name`, kept unique by `assign_host_names`, which the
// commands use too), and the daemon keeps one block of lines for them between its two marker
// lines, leaving every other byte of the file as it was.
//
// `rewrite_hosts_text` is the pure part: the file's new content for a list of names (every old
// block removed, the new one where the first stood, or appended). `rewrite_hosts_names` puts it
// in place carefully: never over a file written less than 2 s ago, never when the file changed
// while the copy was being written, always in one rename of a temporary file beside it that
// takes the hosts file's mode and owner.
//
// The run loop's thread calls `update_hosts_names`; the uninstall verb calls
// `rewrite_hosts_names` directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_files.h"
#include "lumenvale-net/src/daemon_log.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

inline constexpr std::string_view hosts_begin_line =
    "# Lumenvale names: begin (written by the Lumenvale network service; lines up to the end "
    "marker are replaced)";
inline constexpr std::string_view hosts_end_line = "# Lumenvale names: end";
inline constexpr std::size_t max_label_characters = 63;
inline constexpr std::chrono::seconds hosts_quiet_time{2};
inline constexpr int hosts_attempts = 5;

struct HostName {
    std::string name;  // the label and ".lumenvale"
    Ipv4Address address{};

    friend bool operator==(const HostName&, const HostName&) = default;
};

// The overlay address of a key text, none when it is not a key.
std::optional<Ipv4Address> overlay_address_of(std::string_view public_key);

std::string host_label_from_name(std::string_view name);
std::vector<HostName> assign_host_names(const std::vector<PeerEntry>& peers);

// The file's content with exactly `names` in its block (none: every block removed).
std::string rewrite_hosts_text(std::string_view content, const std::vector<HostName>& names);

// What the careful rewrite needs besides the files: the wall clock (for the file's age), a way
// to sleep, and the process id that names the temporary file.
struct HostsContext {
    DaemonFiles* files = nullptr;
    const base::Clock* clock = nullptr;
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::uint64_t process_id = 0;
};

// True when the file was replaced.
std::expected<bool, FileError> rewrite_hosts_names(const HostsContext& context,
                                                   const std::filesystem::path& hosts,
                                                   const std::vector<HostName>& names,
                                                   bool wait_for_quiet);

struct HostsNamesState {
    std::filesystem::path path;
    std::optional<std::string> last_failure;
};

void update_hosts_names(HostsNamesState& state, const HostsContext& context, DaemonLog& log,
                        const std::vector<HostName>& names, bool wait_for_quiet);
void update_hosts_from_peers(HostsNamesState& state, const HostsContext& context, DaemonLog& log,
                             const std::vector<PeerEntry>& peers);

}  // namespace lumenvale::net
