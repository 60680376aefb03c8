#include "lumenvale-net/src/daemon_listing.h"

#include "lumenvale-net/src/daemon_text.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/peers_file.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t status_file_limit = 16 * 1024 * 1024;

std::string host_name_for(const std::vector<HostName>& names,
                          const std::optional<Ipv4Address>& ip) {
    if (!ip) return {};
    for (const HostName& entry : names) {
        if (entry.address == *ip) return entry.name;
    }
    return {};
}

std::string address_text(const std::optional<Ipv4Address>& ip) {
    return ip ? ipv4_to_string(*ip) : std::string();
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.append(separator);
        out.append(texts[i]);
    }
    return out;
}

}  // namespace

std::optional<Status> read_status(DaemonFiles& files, const std::filesystem::path& folder) {
    auto text = files.read(folder / "status.json", status_file_limit);
    if (!text || text->size() > status_file_limit) return std::nullopt;
    auto status = parse_status_json(*text);
    if (!status) return std::nullopt;
    return std::move(*status);
}

std::expected<void, std::string> print_status(DaemonFiles& files, const base::Clock& clock,
                                              const std::filesystem::path& folder,
                                              std::ostream& out) {
    auto config = read_peers(files, folder);
    if (!config) return std::unexpected(config.error());
    const auto status = read_status(files, folder);
    if (!status) {
        out << "The network service isn't running (no status in " << folder.string() << ").\n"
            << "Paired devices: " << config->peers.size() << " (lumenvaled peers)\n";
        return {};
    }
    if (auto info = files.look(folder / "status.json")) {
        const base::UtcTime now = clock.utc_now();
        if (info->modified < now && now - info->modified > status_stale_after) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - info->modified);
            out << "The network service may have stopped: its status is " << age.count()
                << " s old.\n";
        }
    }
    out << "This computer: " << status->overlay_ip << " on " << status->interface << " (UDP "
        << status->listen_port << "), role " << config->role
        << (status->lighthouse ? ", helping others connect" : "") << "\n";
    const auto names = assign_host_names(config->peers);
    if (status->peers.empty()) out << "No paired devices yet: lumenvaled join <invite>.\n";
    for (const PeerStatus& peer : status->peers) {
        const auto ip = overlay_address_of(peer.public_key);
        const std::string_view state = peer.path == "relay"    ? "connected through a relay"
                                       : peer.path == "direct" ? "connected"
                                                               : "not connected";
        out << "  " << pad_right(host_name_for(names, ip), 28) << " "
            << pad_right(address_text(ip), 15) << " " << state
            << (peer.lighthouse ? ", helps others connect" : "") << "\n";
    }
    return {};
}

std::expected<void, std::string> print_peers(DaemonFiles& files,
                                             const std::filesystem::path& folder,
                                             std::ostream& out) {
    auto config = read_peers(files, folder);
    if (!config) return std::unexpected(config.error());
    if (config->peers.empty()) {
        out << "No paired devices. Join a Mac's network: lumenvaled join <invite>.\n";
        return {};
    }
    const auto names = assign_host_names(config->peers);
    for (const PeerEntry& peer : config->peers) {
        const auto ip = overlay_address_of(peer.public_key);
        out << peer.name << " \u2014 " << host_name_for(names, ip) << " (" << address_text(ip)
            << ")\n";
        std::vector<std::string> details;
        if (peer.endpoint) details.push_back("at " + *peer.endpoint);
        if (peer.offsite) details.emplace_back("also through the relay when away");
        if (peer.lighthouse) details.emplace_back("helps others connect");
        details.push_back(peer.allow.empty() ? std::string("may reach everything here")
                                             : "may reach " + join(peer.allow, ", "));
        if (peer.expires_at) {
            details.push_back("until " + std::to_string(*peer.expires_at) + " (Unix time)");
        }
        out << "  " << join(details, "; ") << "\n";
    }
    return {};
}

}  // namespace lumenvale::net
