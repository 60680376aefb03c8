#include "lumenvale-net/src/daemon_config.h"

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-net/src/node.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

const json::Record<PeerEntry> peer_entry_record{
    "PeerEntry",
    {
        json::member("name", &PeerEntry::name),
        json::member("public_key", &PeerEntry::public_key),
        json::member("lighthouse", &PeerEntry::lighthouse).or_default(),
        json::member("endpoint", &PeerEntry::endpoint),
        json::member("offsite", &PeerEntry::offsite).or_default(),
        json::member("allow", &PeerEntry::allow).or_default(),
        json::member("expires_at", &PeerEntry::expires_at),
        json::member("helper", &PeerEntry::helper).or_default(),
        json::member("reach", &PeerEntry::reach),
    }};

const json::Record<DaemonConfig> daemon_config_record{
    "DaemonConfig",
    {
        json::member("private_key", &DaemonConfig::private_key),
        json::member("listen_port", &DaemonConfig::listen_port).or_default(),
        json::member("lighthouse", &DaemonConfig::lighthouse).or_default(),
        json::member("score", &DaemonConfig::score).or_default(),
        json::member("capable", &DaemonConfig::capable).or_default(),
        json::member("role", &DaemonConfig::role).or_default(),
        json::member("advertise", &DaemonConfig::advertise).or_default(),
        json::member("peers", &DaemonConfig::peers, json::list_of(peer_entry_record)).or_default(),
    }};

std::optional<std::string> check(const DaemonConfig& config) {
    if (config.private_key && !base::parse_hex_key(*config.private_key)) {
        return "private_key must be 64 hex characters";
    }
    for (const PeerEntry& peer : config.peers) {
        if (!base::parse_hex_key(peer.public_key)) return "peer " + peer.name + ": bad public_key";
        for (const std::string& rule : peer.allow) {
            if (!parse_access_rule(rule)) return "peer " + peer.name + ": bad rule " + rule;
        }
        if (peer.reach) {
            for (const std::string& key : *peer.reach) {
                if (!base::parse_hex_key(key)) return "peer " + peer.name + ": bad reach key";
            }
        }
        if (peer.endpoint && !parse_socket_address(*peer.endpoint)) {
            return "peer " + peer.name + ": bad endpoint " + *peer.endpoint;
        }
    }
    return std::nullopt;
}

void write_text_list(json::Writer& writer, const std::vector<std::string>& texts) {
    writer.begin_array();
    for (const std::string& text : texts) writer.string(text);
    writer.end_array();
}

}  // namespace

std::string default_role() {
    return "auto";
}

std::expected<DaemonConfig, std::string> parse_daemon_config(std::string_view text) {
    auto config = daemon_config_record.read_text(text);
    if (!config) return std::unexpected(config.error().text());
    if (auto refusal = check(*config)) return std::unexpected(std::move(*refusal));
    return std::move(*config);
}

std::string write_config(const DaemonConfig& config) {
    std::string out;
    json::Writer writer(out, json::Writer::Style::pretty);
    writer.begin_object();
    writer.key("private_key");
    config.private_key ? writer.string(*config.private_key) : writer.null();
    writer.key("listen_port").unsigned_integer(config.listen_port);
    writer.key("lighthouse").boolean(config.lighthouse);
    writer.key("score").unsigned_integer(config.score);
    writer.key("capable").boolean(config.capable);
    writer.key("role").string(config.role);
    writer.key("advertise");
    write_text_list(writer, config.advertise);
    writer.key("peers").begin_array();
    for (const PeerEntry& peer : config.peers) {
        writer.begin_object();
        writer.key("name").string(peer.name);
        writer.key("public_key").string(peer.public_key);
        writer.key("lighthouse").boolean(peer.lighthouse);
        writer.key("endpoint");
        peer.endpoint ? writer.string(*peer.endpoint) : writer.null();
        writer.key("offsite").boolean(peer.offsite);
        writer.key("allow");
        write_text_list(writer, peer.allow);
        writer.key("expires_at");
        peer.expires_at ? writer.unsigned_integer(*peer.expires_at) : writer.null();
        writer.key("helper").boolean(peer.helper);
        writer.key("reach");
        if (peer.reach) {
            write_text_list(writer, *peer.reach);
        } else {
            writer.null();
        }
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return out;
}

}  // namespace lumenvale::net
