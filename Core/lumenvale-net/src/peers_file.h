// Changing peers.json from the commands: every change takes the lock file peers.json.lock
// (created once, never truncated or deleted; held while a command reads, changes and writes),
// reads the configuration, changes it in memory, writes the new text to peers.json.<pid>,
// flushes it and renames it over peers.json, then lets the lock go. The running daemon never
// takes the lock: it sees the old or the new file whole.
//
// Any thread; one command at a time per process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_files.h"

namespace lumenvale::net {

inline constexpr int peers_lock_tries = 100;
inline constexpr std::chrono::milliseconds peers_lock_pause{100};
inline constexpr std::string_view peers_busy_text = "another lumenvaled command is changing it";
inline constexpr std::string_view access_hint = " (run it as root, or as Administrator on Windows)";

struct PeersFiles {
    DaemonFiles* files = nullptr;
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::uint64_t process_id = 0;
};

std::filesystem::path peers_path(const std::filesystem::path& folder);

// The lock, after up to 100 tries 100 ms apart while another holder has it.
std::expected<std::unique_ptr<FileLock>, FileError> lock_peers(const PeersFiles& context,
                                                               const std::filesystem::path& folder);
// The configuration; a missing file reads as "{}".
std::expected<DaemonConfig, std::string> read_peers(DaemonFiles& files,
                                                    const std::filesystem::path& folder);
std::expected<void, std::string> replace_peers_file(const PeersFiles& context,
                                                    const std::filesystem::path& folder,
                                                    const DaemonConfig& config);

// Lock, read, `change`, write, unlock; the first failure is the message. `change` may refuse
// with a message of its own, which leaves the file as it was.
std::expected<DaemonConfig, std::string> change_peers(
    const PeersFiles& context, const std::filesystem::path& folder,
    const std::function<std::expected<void, std::string>(DaemonConfig&)>& change);

struct EditedPeers {
    bool already_paired = false;
    DaemonConfig config;
};

// Records a joined Mac: its old entry (if any) goes, keeping its `allow`, and a new one is
// appended with `offsite` set; refused when another peer has the same overlay address.
std::expected<EditedPeers, std::string> edit_peers(const PeersFiles& context,
                                                   const std::filesystem::path& folder,
                                                   const std::array<std::uint8_t, 32>& key,
                                                   const std::string& name,
                                                   const std::optional<std::string>& endpoint);

}  // namespace lumenvale::net
