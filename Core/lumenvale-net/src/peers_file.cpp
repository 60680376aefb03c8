#include "lumenvale-net/src/peers_file.h"

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t peers_file_limit = 16 * 1024 * 1024;

std::string hint(const FileError& error) {
    return error.kind == FileError::Kind::access_denied ? std::string(access_hint) : std::string();
}

}  // namespace

std::filesystem::path peers_path(const std::filesystem::path& folder) {
    return folder / "peers.json";
}

std::expected<std::unique_ptr<FileLock>, FileError> lock_peers(
    const PeersFiles& context, const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "peers.json.lock";
    for (int attempt = 1; attempt <= peers_lock_tries; ++attempt) {
        auto lock = context.files->try_lock(path);
        if (lock) return lock;
        if (lock.error().kind != FileError::Kind::busy) return std::unexpected(lock.error());
        context.sleep(peers_lock_pause);
    }
    return std::unexpected(FileError::fixed(FileError::Kind::busy, std::string(peers_busy_text)));
}

std::expected<DaemonConfig, std::string> read_peers(DaemonFiles& files,
                                                    const std::filesystem::path& folder) {
    const std::filesystem::path path = peers_path(folder);
    auto text = files.read(path, peers_file_limit);
    if (!text) {
        if (text.error().is_not_found()) return *parse_daemon_config("{}");
        return std::unexpected("can't read " + path.string() + ": " + text.error().text());
    }
    auto config = parse_daemon_config(*text);
    if (!config) {
        return std::unexpected(path.string() + " is damaged (" + config.error() +
                               "); fix or delete it");
    }
    return std::move(*config);
}

std::expected<void, std::string> replace_peers_file(const PeersFiles& context,
                                                    const std::filesystem::path& folder,
                                                    const DaemonConfig& config) {
    const std::string text = write_config(config);
    if (auto check = parse_daemon_config(text); !check) return std::unexpected(check.error());
    const std::filesystem::path path = peers_path(folder);
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(context.process_id);
    auto written = context.files->write_temporary(temporary, text + "\n");
    if (written) written = context.files->replace(temporary, path);
    if (!written) {
        context.files->remove(temporary);
        return std::unexpected("can't write " + path.string() + ": " + written.error().text() +
                               hint(written.error()));
    }
    return {};
}

std::expected<DaemonConfig, std::string> change_peers(
    const PeersFiles& context, const std::filesystem::path& folder,
    const std::function<std::expected<void, std::string>(DaemonConfig&)>& change) {
    auto lock = lock_peers(context, folder);
    if (!lock) {
        return std::unexpected("can't change " + peers_path(folder).string() + ": " +
                               lock.error().text() + hint(lock.error()));
    }
    auto config = read_peers(*context.files, folder);
    if (!config) return std::unexpected(config.error());
    if (auto changed = change(*config); !changed) return std::unexpected(changed.error());
    if (auto written = replace_peers_file(context, folder, *config); !written) {
        return std::unexpected(written.error());
    }
    return std::move(*config);
}

std::expected<EditedPeers, std::string> edit_peers(const PeersFiles& context,
                                                   const std::filesystem::path& folder,
                                                   const std::array<std::uint8_t, 32>& key,
                                                   const std::string& name,
                                                   const std::optional<std::string>& endpoint) {
    bool already = false;
    auto config = change_peers(
        context, folder, [&](DaemonConfig& config) -> std::expected<void, std::string> {
            const Ipv4Address address = overlay_address(key);
            for (const PeerEntry& peer : config.peers) {
                const auto parsed = base::parse_hex_key(peer.public_key);
                if (parsed && *parsed != key && overlay_address(*parsed) == address) {
                    return std::unexpected(
                        "\u201C" + peer.name + "\u201D already has the address " +
                        ipv4_to_string(address) + "; remove it first (lumenvaled remove \"" +
                        peer.name + "\")");
                }
            }
            std::vector<std::string> allow;
            for (const PeerEntry& peer : config.peers) {
                const auto parsed = base::parse_hex_key(peer.public_key);
                if (parsed && *parsed == key) {
                    already = true;
                    allow = peer.allow;
                    break;
                }
            }
            std::erase_if(config.peers, [&](const PeerEntry& peer) {
                const auto parsed = base::parse_hex_key(peer.public_key);
                return parsed && *parsed == key;
            });
            PeerEntry entry;
            entry.name = name;
            entry.public_key = base::key_to_hex(key);
            entry.endpoint = endpoint;
            entry.allow = std::move(allow);
            entry.offsite = true;
            config.peers.push_back(std::move(entry));
            return {};
        });
    if (!config) return std::unexpected(config.error());
    return EditedPeers{already, std::move(*config)};
}

}  // namespace lumenvale::net
