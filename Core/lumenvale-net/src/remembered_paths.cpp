#include "lumenvale-net/src/remembered_paths.h"

#include <charconv>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/node_send.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

struct RememberedText {
    std::string addr;
    std::uint64_t seen = 0;
};

const json::Record<RememberedText> remembered_record{
    "Remembered",
    {
        json::member("addr", &RememberedText::addr),
        json::member("seen", &RememberedText::seen),
    }};

constexpr std::string_view paths_name = "paths.json";
constexpr std::string_view paths_temporary_name = "paths.new";

}  // namespace

std::string path_address_text(const SocketAddress& address) {
    std::string text = to_string(address);
    if (address.is_ipv6() && address.scope_id() != 0) {
        text.insert(text.find(']'), "%" + std::to_string(address.scope_id()));
    }
    return text;
}

std::optional<SocketAddress> parse_path_address(std::string_view text) {
    const std::size_t percent = text.find('%');
    if (percent == std::string_view::npos || text.empty() || text.front() != '[') {
        return parse_socket_address(text);
    }
    const std::size_t close = text.find(']', percent);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view scope = text.substr(percent + 1, close - percent - 1);
    std::uint32_t scope_id = 0;
    const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
    if (error != std::errc{} || end != scope.data() + scope.size() || scope.empty()) {
        return std::nullopt;
    }
    std::string plain(text.substr(0, percent));
    plain.append(text.substr(close));
    const auto address = parse_socket_address(plain);
    if (!address || !address->is_ipv6()) return std::nullopt;
    return SocketAddress::v6(address->ipv6(), address->port(), address->flow_label(), scope_id);
}

RememberedPaths parse_remembered_paths(std::string_view text) {
    auto members = json::read_text(text, json::map_of(remembered_record));
    if (!members) return {};
    RememberedPaths paths;
    for (const auto& [name, value] : *members) {
        const auto address = parse_path_address(value.addr);
        if (!address) return {};
        const auto key = base::parse_hex_key(name);
        if (!key) continue;
        paths[*key] = {*address, value.seen};
    }
    return paths;
}

void write_remembered_endpoint(const Remembered& value, std::string& out) {
    json::Writer writer(out);
    writer.begin_object();
    writer.key("addr").string(path_address_text(value.addr));
    writer.key("seen").unsigned_integer(value.seen);
    writer.end_object();
}

std::string remembered_paths_text(const RememberedPaths& paths) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : paths) {
        if (!first) out.push_back(',');
        first = false;
        json::Writer(out).string(base::key_to_hex(key));
        out.push_back(':');
        write_remembered_endpoint(value, out);
    }
    out.push_back('}');
    return out;
}

RememberedPaths load_remembered_paths(DaemonFiles& files, const std::filesystem::path& folder) {
    auto text = files.read_protected(folder / paths_name, paths_file_limit);
    if (!text) return {};
    if (text->size() > paths_file_limit) text->resize(paths_file_limit);
    return parse_remembered_paths(*text);
}

bool remember_direct_paths(RememberedPaths& paths, const Node& node,
                           const std::vector<PeerEntry>& peers, std::uint64_t unix_now, Time now) {
    const RememberedPaths before = paths;
    std::set<PeerKey> configured;
    for (const PeerEntry& peer : peers) {
        if (auto key = base::parse_hex_key(peer.public_key)) configured.insert(*key);
    }
    std::erase_if(paths, [&](const auto& entry) {
        const std::uint64_t age = unix_now > entry.second.seen ? unix_now - entry.second.seen : 0;
        return !configured.contains(entry.first) || age >= remembered_lifetime_seconds;
    });
    for (const PeerKey& key : configured) {
        const PeerPath path = current_peer_path(node, key, now);
        if (path.kind != PeerPath::Kind::direct || !path.addr) continue;
        const auto found = paths.find(key);
        if (found != paths.end() && found->second.addr == *path.addr) {
            const std::uint64_t age =
                unix_now > found->second.seen ? unix_now - found->second.seen : 0;
            if (age < remembered_restamp_seconds) continue;
        }
        paths[key] = {*path.addr, unix_now};
    }
    return paths != before;
}

void seed_remembered_candidates(const RememberedPaths& paths, Node& node, Time now) {
    for (const auto& [key, value] : paths) {
        PeerRecord* peer = find_peer(node, key);
        if (!peer) continue;
        upsert_peer_candidate(*peer, unmap_ipv4(value.addr), CandidateKind::peer_reflexive, now);
    }
}

std::expected<void, FileError> save_remembered_paths(DaemonFiles& files,
                                                     const std::filesystem::path& folder,
                                                     const RememberedPaths& paths) {
    const std::filesystem::path temporary = folder / paths_temporary_name;
    files.remove(temporary);
    if (auto created = files.create_protected(temporary, remembered_paths_text(paths)); !created) {
        return std::unexpected(created.error());
    }
    return files.replace(temporary, folder / paths_name);
}

}  // namespace lumenvale::net
