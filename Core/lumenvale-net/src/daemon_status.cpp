#include "lumenvale-net/src/daemon_status.h"

#include <set>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-net/src/net.h"
#include "lumenvale-net/src/node_send.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

const json::Record<PeerStatus> peer_status_record{
    "PeerStatus",
    {
        json::member("public_key", &PeerStatus::public_key),
        json::member("name", &PeerStatus::name),
        json::member("path", &PeerStatus::path),
        json::member("lighthouse", &PeerStatus::lighthouse),
    }};

const json::Record<Status> status_record{
    "Status",
    {
        json::member("host_build", &Status::host_build).or_default(),
        json::member("public_key", &Status::public_key),
        json::member("listen_port", &Status::listen_port),
        json::member("overlay_ip", &Status::overlay_ip),
        json::member("interface", &Status::interface),
        json::member("lighthouse", &Status::lighthouse),
        json::member("peers", &Status::peers, json::list_of(peer_status_record)),
    }};

}  // namespace

std::string status_text(const Status& status) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out, json::Writer::Style::pretty);
    writer.begin_object();
    writer.key("host_build").string(status.host_build);
    writer.key("public_key").string(status.public_key);
    writer.key("listen_port").unsigned_integer(status.listen_port);
    writer.key("overlay_ip").string(status.overlay_ip);
    writer.key("interface").string(status.interface);
    writer.key("lighthouse").boolean(status.lighthouse);
    writer.key("peers").begin_array();
    for (const PeerStatus& peer : status.peers) {
        writer.begin_object();
        writer.key("public_key").string(peer.public_key);
        writer.key("name").string(peer.name);
        writer.key("path").string(peer.path);
        writer.key("lighthouse").boolean(peer.lighthouse);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return out;
}

std::expected<Status, std::string> parse_status_json(std::string_view text) {
    auto status = status_record.read_text(text);
    if (!status) return std::unexpected(status.error().text());
    return std::move(*status);
}

std::uint16_t node_udp_port(const BoundNode& bound) {
    for (const UdpSocket* socket : {&bound.sockets.ipv4, &bound.sockets.ipv6}) {
        if (!socket->is_open()) continue;
        auto address = socket->local_address();
        return address ? address->port : 0;
    }
    return 0;
}

Status node_status(const BoundNode& bound, std::string_view interface,
                   const std::vector<PeerEntry>& peers, Time now) {
    const Node& node = bound.node;
    std::set<PeerKey> lighthouses;
    for (const auto& [key, record] : node.peers) {
        if (record.lighthouse) lighthouses.insert(key);
    }
    Status status;
    status.host_build = std::string(host_build_text);
    status.public_key = base::key_to_hex(node.public_key);
    status.listen_port = node_udp_port(bound);
    status.overlay_ip = ipv4_to_string(node.overlay_ip);
    status.interface = std::string(interface);
    status.lighthouse = node.acting_lighthouse;
    for (const PeerEntry& peer : peers) {
        const auto key = base::parse_hex_key(peer.public_key);
        if (!key) continue;  // the configuration reader admits none of these
        status.peers.push_back(
            {peer.public_key, peer.name,
             std::string(path_kind_text(current_peer_path(node, *key, now).kind)),
             lighthouses.contains(*key)});
    }
    return status;
}

}  // namespace lumenvale::net
