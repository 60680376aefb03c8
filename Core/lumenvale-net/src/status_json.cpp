#include "lumenvale-net/src/status_json.h"

#include <cmath>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/wireguard.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

void append_string(std::string& out, std::string_view text) {
    json::Writer(out).string(text);
}

void append_float(std::string& out, double value) {
    json::Writer(out).floating(value);
}

std::string key_hex(const PeerKey& key) {
    return base::key_to_hex(key);
}

}  // namespace

double duration_ms(Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - seconds;
    return static_cast<double>(seconds.count()) * 1000.0 +
           static_cast<double>(nanos.count()) / 1000000.0;
}

void ObjectWriter::key(std::string_view name) {
    if (started) out.push_back(',');
    started = true;
    append_string(out, name);
    out.push_back(':');
}

void write_json_field_owners(ObjectWriter& w, std::span<const Key> owners) {
    w.key("owners");
    w.out.push_back('[');
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (i) w.out.push_back(',');
        append_hex_string(owners[i], w.out);  // quoted
    }
    w.out.push_back(']');
}

void write_json_field_key_list(ObjectWriter& w, std::string_view key,
                               std::span<const std::string> texts) {
    w.key(key);
    w.out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) w.out.push_back(',');
        append_string(w.out, texts[i]);
    }
    w.out.push_back(']');
}

void write_json_field_opt_string(ObjectWriter& w, std::string_view key,
                                 const std::optional<std::string_view>& text) {
    w.key(key);
    if (text) {
        append_string(w.out, *text);
    } else {
        w.out += "null";
    }
}

void write_json_field_opt_float(ObjectWriter& w, const std::optional<double>& ms) {
    w.key("rtt_ms");
    if (ms && std::isfinite(*ms)) {
        append_float(w.out, *ms);
    } else {
        w.out += "null";
    }
}

void write_json_field_opt_integer(ObjectWriter& w, std::string_view key,
                                  const std::optional<std::uint64_t>& value) {
    w.key(key);
    w.out += value ? std::to_string(*value) : std::string("null");
}

void write_json_field_permissions(ObjectWriter& w, const Permissions& permissions) {
    w.key("permissions");
    write_permissions(permissions, w.out);
}

void write_json_field_role(ObjectWriter& w, Role role) {
    w.key("role");
    role_text(role, w.out);
}

void write_json_field_subject(ObjectWriter& w, const Subject& subject) {
    w.key("subject");
    write_subject(subject, w.out);
}

void write_json_field_string(ObjectWriter& w, std::string_view key, std::string_view text) {
    w.key(key);
    append_string(w.out, text);
}

void write_json_field_bool(ObjectWriter& w, std::string_view key, bool value) {
    w.key(key);
    w.out += value ? "true" : "false";
}

void write_json_field_version(ObjectWriter& w, std::uint8_t version) {
    w.key("v");
    w.out += std::to_string(version);
}

void write_json_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.out += std::to_string(value);
}

void write_json_field_number(ObjectWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.out += std::to_string(value);
}

void write_candidate_json(const CandidateRow& row, std::string& out) {
    ObjectWriter w{out};
    out.push_back('{');
    write_json_field_string(w, "addr", to_string(row.addr));
    write_json_field_string(w, "kind", candidate_kind_text(row.kind));
    write_json_field_string(w, "state", candidate_state_text(row.state));
    write_json_field_opt_float(w, row.rtt ? std::optional(duration_ms(*row.rtt)) : std::nullopt);
    out.push_back('}');
}

std::string node_event_json(const NodeEvent& event) {
    // Built as a value: an object keeps its keys in ascending byte order.
    json::Object object;
    const auto set = [&](std::string_view key, json::Value value) {
        object.insert_or_assign(std::string(key), std::move(value));
    };
    switch (event.kind) {
        case NodeEvent::Kind::local_candidates:
            set("type", "local_candidates");
            break;
        case NodeEvent::Kind::need_candidates:
            set("type", "need_candidates");
            set("peer", key_hex(event.peer));
            break;
        case NodeEvent::Kind::path:
            set("type", "path");
            set("peer", key_hex(event.peer));
            set("path", path_kind_text(event.path.kind));
            if (event.path.kind == PeerPath::Kind::direct && event.path.addr) {
                set("addr", to_string(*event.path.addr));
            } else {
                set("addr", nullptr);
            }
            if (event.rtt && std::isfinite(duration_ms(*event.rtt))) {
                set("rtt_ms", duration_ms(*event.rtt));
            } else {
                set("rtt_ms", nullptr);
            }
            break;
        case NodeEvent::Kind::unreachable:
            set("type", "unreachable");
            set("peer", key_hex(event.peer));
            set("reason", event.reason);
            break;
        case NodeEvent::Kind::nat:
            set("type", "nat");
            set("kind", nat_kind_text(event.nat));
            break;
        case NodeEvent::Kind::fresh_port:
            set("type", "fresh_port");
            set("peer", key_hex(event.peer));
            break;
        case NodeEvent::Kind::incoming:
            set("type", "incoming");
            set("port", std::uint64_t{event.port});
            break;
    }
    std::string out;
    json::Writer(out).value(json::Value(std::move(object)));
    return out;
}

std::optional<std::string> peer_status_json(Node& node, const PeerKey& key, Time now) {
    const PeerRecord* peer = find_peer(node, key);
    if (!peer) return std::nullopt;
    wireguard::SessionStats stats;
    if (peer->session) stats = peer->session->stats(now);
    const CandidateRow* row =
        peer->direct_path ? find_candidate(peer->candidates, *peer->direct_path) : nullptr;
    const PeerPath path = current_peer_path(node, key, now);

    std::string out;
    ObjectWriter w{out};
    out.push_back('{');
    write_json_field_string(w, "path", path_kind_text(path.kind));
    write_json_field_opt_string(w, "addr",
                                peer->direct_path
                                    ? std::optional<std::string_view>(to_string(*peer->direct_path))
                                    : std::nullopt);
    write_json_field_opt_string(w, "kind",
                                row ? std::optional(candidate_kind_text(row->kind)) : std::nullopt);
    write_json_field_opt_float(
        w, row && row->rtt ? std::optional(duration_ms(*row->rtt)) : std::nullopt);
    write_json_field_opt_integer(
        w, "last_rx_ms",
        peer->last_received
            ? std::optional<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               elapsed(now, *peer->last_received))
                                               .count())
            : std::nullopt);
    write_json_field_string(w, "nat", nat_kind_text(peer->peer_nat_kind));
    write_json_field_opt_string(w, "failure", peer->failure);
    write_json_field_bool(w, "session", stats.time_since_last_handshake.has_value());
    write_json_field_u64(w, "tx_bytes", stats.tx_bytes);
    write_json_field_u64(w, "rx_bytes", stats.rx_bytes);
    write_json_field_u64(w, "datagrams_received", peer->datagrams_received);
    w.key("candidates");
    out.push_back('[');
    for (std::size_t i = 0; i < peer->candidates.size(); ++i) {
        if (i) out.push_back(',');
        write_candidate_json(peer->candidates[i], out);
    }
    out += "]}";
    return out;
}

}  // namespace lumenvale::net
