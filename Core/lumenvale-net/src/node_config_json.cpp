#include "lumenvale-net/src/node_config_json.h"

#include <algorithm>
#include <optional>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-net/src/stream.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

// The members as read, before limits and defaults apply.
struct JsonConfig {
    std::string private_key;
    std::uint16_t listen_port = 0;
    std::optional<std::string> listen_address;
    bool lighthouse = false;
    std::optional<std::uint64_t> punch_timeout_ms;
    std::optional<std::uint64_t> keepalive_ms;
    std::optional<std::uint64_t> fast_keepalive_ms;
    std::optional<std::uint64_t> probe_interval_ms;
    std::optional<std::uint64_t> punch_give_up_ms;
    std::optional<std::vector<std::string>> stun_servers;
    std::optional<std::uint64_t> stun_keepalive_ms;
    bool streams = true;
    std::optional<std::uint64_t> stream_buffer;
    std::optional<std::uint64_t> listen_backlog;
    std::optional<std::string> nat64_prefix;
    std::vector<std::string> advertise;
};

const auto optional_integer = json::optional_of(&json::read_u64);
const auto optional_text = json::optional_of(&json::read_string);

const json::Record<JsonConfig> json_config_record{
    "JsonConfig",
    {
        json::member("private_key", &JsonConfig::private_key),
        json::member("listen_port", &JsonConfig::listen_port).or_default(),
        json::member("listen_address", &JsonConfig::listen_address, optional_text),
        json::member("lighthouse", &JsonConfig::lighthouse).or_default(),
        json::member("punch_timeout_ms", &JsonConfig::punch_timeout_ms, optional_integer),
        json::member("keepalive_ms", &JsonConfig::keepalive_ms, optional_integer),
        json::member("fast_keepalive_ms", &JsonConfig::fast_keepalive_ms, optional_integer),
        json::member("probe_interval_ms", &JsonConfig::probe_interval_ms, optional_integer),
        json::member("punch_give_up_ms", &JsonConfig::punch_give_up_ms, optional_integer),
        json::member("stun_servers", &JsonConfig::stun_servers,
                     json::optional_of(&read_string_list)),
        json::member("stun_keepalive_ms", &JsonConfig::stun_keepalive_ms, optional_integer),
        json::member("streams", &JsonConfig::streams).or_default(),
        json::member("stream_buffer", &JsonConfig::stream_buffer, optional_integer),
        json::member("listen_backlog", &JsonConfig::listen_backlog, optional_integer),
        json::member("nat64_prefix", &JsonConfig::nat64_prefix, optional_text),
        json::member("advertise", &JsonConfig::advertise, &read_string_list).or_default(),
    },
    {json::UnknownMembers::refuse, json::ArrayForm::accepted, {}}};

// Milliseconds, raised to the minimum.
Duration milliseconds_at_least(std::uint64_t ms, std::uint64_t minimum) {
    const std::uint64_t clamped = std::max(ms, minimum);
    // Beyond what a duration holds, the longest one.
    constexpr std::uint64_t most = std::uint64_t(Duration::max().count()) / 1000000;
    return clamped > most ? Duration::max()
                          : Duration{std::chrono::milliseconds{static_cast<std::int64_t>(clamped)}};
}

}  // namespace

std::expected<std::vector<std::string>, json::DecodeError> read_string_list(json::Reader& reader) {
    return json::list_of(&json::read_string)(reader);
}

std::vector<std::string> default_stun_servers() {
    return {"stun.cloudflare.com:3478", "stun.l.google.com:19302"};
}

std::expected<JsonNodeConfig, std::string> read_json_config(std::string_view text) {
    if (!json::is_valid_utf8(text)) return std::unexpected("the text is not UTF-8");
    auto read = json_config_record.read_text(text);
    if (!read) return std::unexpected(read.error().text());
    JsonConfig& in = *read;

    const auto key = base::parse_hex_key(in.private_key);
    if (!key) return std::unexpected("private_key: not 64 hexadecimal digits");

    JsonNodeConfig out;
    NodeConfig& config = out.config;
    config.private_key = base::Secret<32>(std::span<const std::uint8_t, 32>(*key));

    if (!in.listen_address) {
        config.listen_address = SocketAddress::v4({0, 0, 0, 0}, in.listen_port);
    } else if (const auto v4 = parse_ipv4(*in.listen_address)) {
        config.listen_address = SocketAddress::v4(*v4, in.listen_port);
    } else if (const auto v6 = parse_ipv6(*in.listen_address)) {
        config.listen_address = SocketAddress::v6(*v6, in.listen_port);
    } else {
        return std::unexpected("listen_address: not an IP address");
    }
    config.lighthouse = in.lighthouse;

    NodeTimings& t = config.timings;
    if (in.punch_timeout_ms) t.punch_timeout = milliseconds_at_least(*in.punch_timeout_ms, 0);
    if (in.keepalive_ms) t.keepalive = milliseconds_at_least(*in.keepalive_ms, 100);
    if (in.fast_keepalive_ms) t.fast_keepalive = milliseconds_at_least(*in.fast_keepalive_ms, 50);
    if (in.probe_interval_ms) t.probe_interval = milliseconds_at_least(*in.probe_interval_ms, 10);
    if (in.punch_give_up_ms) t.punch_give_up = milliseconds_at_least(*in.punch_give_up_ms, 0);
    if (in.stun_keepalive_ms) t.stun_keepalive = milliseconds_at_least(*in.stun_keepalive_ms, 1000);

    if (in.streams) {
        StreamSettings streams;
        if (in.stream_buffer) {
            streams.buffer_bytes =
                std::clamp<std::uint64_t>(*in.stream_buffer, min_stream_buffer, max_stream_buffer);
        }
        if (in.listen_backlog) {
            streams.listen_backlog = static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(*in.listen_backlog, 1, max_listen_backlog));
        }
        config.streams = streams;
    }

    if (in.nat64_prefix) {
        const auto prefix = parse_ipv6(*in.nat64_prefix);
        if (!prefix) return std::unexpected("nat64_prefix: not an IPv6 address");
        Nat64Prefix kept{};
        std::copy_n(prefix->begin(), kept.size(), kept.begin());
        config.nat64_prefix = kept;
    }

    for (const auto& entry : in.advertise) {
        const auto address = parse_socket_address(entry);
        if (!address) return std::unexpected("advertise: not a socket address: " + entry);
        config.advertise.push_back(*address);
    }

    for (auto& entry : in.stun_servers ? *in.stun_servers : default_stun_servers()) {
        if (const auto address = parse_socket_address(entry)) {
            config.stun_servers.push_back(*address);
        } else {
            out.stun_names.push_back(std::move(entry));
        }
    }
    base::wipe(in.private_key.data(), in.private_key.size());
    return out;
}

}  // namespace lumenvale::net
