// The daemon's peers.json: its settings and its paired devices (`DaemonConfig` with its
// `PeerEntry` list), the reader `parse_daemon_config` with its checks and messages, and the
// writer `write_config`.
//
// The reader takes an object (members by key, unknown keys skipped, a key given twice refused)
// or an array of the member values in declaration order, for the configuration and for each
// peer. A refusal is the JSON reader's description followed by " at line L column C" when the
// position is known, or the text of the first failed check. The writer gives two-space indented
// JSON with every member, without a final line feed; what it writes reads back as the same
// record.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenvale::net {

inline constexpr std::uint16_t default_listen_port = 47200;

struct PeerEntry {
    std::string name;
    std::string public_key;
    bool lighthouse = false;
    std::optional<std::string> endpoint;
    bool offsite = false;
    std::vector<std::string> allow;
    std::optional<std::uint64_t> expires_at;
    bool helper = false;
    std::optional<std::vector<std::string>> reach;
    // Appended by the daemon for a device that grants.json lets in; never read from or written
    // to peers.json.
    bool granted = false;

    friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

// "auto"
std::string default_role();

struct DaemonConfig {
    std::optional<std::string> private_key;
    std::uint16_t listen_port = default_listen_port;
    bool lighthouse = false;
    std::uint32_t score = 0;
    bool capable = false;
    std::string role = default_role();
    std::vector<std::string> advertise;
    std::vector<PeerEntry> peers;

    friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// The configuration in `text`, or the message that says why it is refused.
std::expected<DaemonConfig, std::string> parse_daemon_config(std::string_view text);

// The text of a configuration; the caller adds a line feed when writing the file.
std::string write_config(const DaemonConfig& config);

}  // namespace lumenvale::net
