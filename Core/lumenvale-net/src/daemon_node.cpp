#include "lumenvale-net/src/daemon_node.h"

#include <algorithm>
#include <map>
#include <set>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/daemon_status.h"
#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/node.h"
#include "lumenvale-net/src/node_send.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t config_file_limit = 16 * 1024 * 1024;

std::uint64_t unix_seconds(const base::Clock& clock) {
    const auto since = clock.utc_now().time_since_epoch();
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::uint16_t> port_of(const UdpSocket& socket) {
    if (!socket.is_open()) return std::nullopt;
    auto address = socket.local_address();
    if (!address) return std::nullopt;
    return address->port;
}

bool is_port_taken(const SocketError& error) {
    return error.kind == SocketErrorKind::address_in_use ||
           error.code == std::errc::permission_denied;
}

// The node on sockets already open.
BoundNode bind_on(SocketSet sockets, NodeConfig config, const NodeEnvironment& environment) {
    const Time now = environment.clock->now();
    BoundNode bound;
    bound.clock = environment.clock;
    bound.system = environment.system;
    bound.sockets = std::move(sockets);
    bound.node = new_node(std::move(config), now, *environment.random);
    const LocalAddresses local = watch_interfaces(*bound.system, bound.sockets);
    set_local_addresses(bound.node, local.addresses, local.ipv4_usable, local.ipv6_usable, now);
    bound.receive_buffer.resize(receive_buffer_bytes);
    bound.next_interface_check = later(now, interface_check_interval);
    return bound;
}

}  // namespace

NodeConfig build_node_config(const DaemonConfig& config, const base::Secret<32>& key,
                             const SocketAddress& listen_address) {
    NodeConfig node_config;
    node_config.private_key = key.copy();
    node_config.listen_address = listen_address;
    for (const std::string& text : config.advertise) {
        if (auto address = parse_socket_address(text)) node_config.advertise.push_back(*address);
    }
    node_config.lighthouse = config.lighthouse;
    node_config.policy.score = config.score;
    node_config.policy.capable = config.capable;
    node_config.policy.role = config.role == "overseer" ? LighthouseRole::overseer
                              : config.role == "never"  ? LighthouseRole::never
                                                        : LighthouseRole::automatic;
    return node_config;
}

void add_config_peers(const std::vector<PeerEntry>& peers, Node& node, Time now) {
    for (const PeerEntry& entry : peers) {
        const auto key = base::parse_hex_key(entry.public_key);
        if (!key) continue;
        PeerSpec peer;
        peer.public_key = *key;
        peer.lighthouse = entry.lighthouse;
        peer.helper = entry.helper;
        peer.granted = entry.granted;
        if (entry.endpoint) peer.endpoint = parse_socket_address(*entry.endpoint);
        for (const std::string& text : entry.allow) {
            if (auto rule = parse_access_rule(text)) peer.allow.push_back(*rule);
        }
        if (entry.reach) {
            peer.reach.emplace();
            for (const std::string& text : *entry.reach) {
                if (auto reach_key = base::parse_hex_key(text)) peer.reach->push_back(*reach_key);
            }
        }
        add_peer(node, peer, now);
    }
}

std::expected<BoundNode, OpenError> open_node(const DaemonConfig& config,
                                              const base::Secret<32>& key,
                                              const NodeEnvironment& environment) {
    const std::uint16_t port = config.listen_port;
    std::optional<BoundNode> kept;
    for (int attempt = 1;; ++attempt) {
        const SocketAddress listen = SocketAddress::v4({0, 0, 0, 0}, port);
        auto sockets = open_socket_pair(*environment.system, listen);
        if (!sockets) {
            const PairError& error = sockets.error();
            return std::unexpected(
                OpenError{error.text(), error.cause && is_port_taken(*error.cause)});
        }
        BoundNode bound =
            bind_on(std::move(*sockets), build_node_config(config, key, listen), environment);
        add_config_peers(config.peers, bound.node, environment.clock->now());
        if (!bound.sockets.ipv4.is_open() && !bound.sockets.ipv6.is_open()) {
            return std::unexpected(OpenError{"no socket", false});
        }
        const UdpSocket& first =
            bound.sockets.ipv4.is_open() ? bound.sockets.ipv4 : bound.sockets.ipv6;
        auto first_address = first.local_address();
        if (!first_address) return std::unexpected(OpenError{first_address.error().text(), false});
        if (bound.sockets.ipv4.is_open() && bound.sockets.ipv6.is_open()) {
            const auto v6 = port_of(bound.sockets.ipv6);
            if (v6 && *v6 != first_address->port) {
                if (port != 0) {
                    return std::unexpected(
                        OpenError{"UDP " + std::to_string(port) + " is taken for IPv6", true});
                }
                kept = std::move(bound);
                if (attempt < any_port_ipv6_attempts) continue;
                return std::move(*kept);
            }
        }
        return bound;
    }
}

std::expected<BoundNode, std::string> open_daemon_node(const DaemonConfig& config,
                                                       const base::Secret<32>& key,
                                                       std::optional<std::uint16_t> previous_port,
                                                       const NodeEnvironment& environment,
                                                       DaemonLog& log) {
    const std::uint16_t port = config.listen_port;
    auto fatal = [&](const OpenError& error) {
        return "can't open UDP port " + std::to_string(port) + " or any fallback: " + error.text;
    };
    auto opened = open_node(config, key, environment);
    if (!opened) {
        if (!opened.error().port_taken || port == 0) return std::unexpected(fatal(opened.error()));
        std::vector<std::uint16_t> fallbacks;
        if (previous_port && *previous_port != 0 && *previous_port != port) {
            fallbacks.push_back(*previous_port);
        }
        for (int step = 1; step <= fallback_port_count && port + step <= 65535; ++step) {
            const auto candidate = static_cast<std::uint16_t>(port + step);
            if (std::find(fallbacks.begin(), fallbacks.end(), candidate) == fallbacks.end()) {
                fallbacks.push_back(candidate);
            }
        }
        fallbacks.push_back(0);
        OpenError last = opened.error();
        for (const std::uint16_t fallback : fallbacks) {
            DaemonConfig copy = config;
            copy.listen_port = fallback;
            const bool is_previous = previous_port && fallback == *previous_port && fallback != 0;
            const int tries = is_previous ? previous_port_tries : 1;
            for (int attempt = 1; attempt <= tries; ++attempt) {
                opened = open_node(copy, key, environment);
                if (opened) break;
                if (!opened.error().port_taken) return std::unexpected(fatal(opened.error()));
                last = opened.error();
                if (attempt < tries) environment.sleep(previous_port_pause);
            }
            if (opened) break;
        }
        if (!opened) return std::unexpected(fatal(last));
    }
    const std::uint16_t in_use = node_udp_port(*opened);
    if (port != 0 && in_use != port && (!previous_port || in_use != *previous_port)) {
        log.say("UDP " + std::to_string(port) + " is held by another program; using UDP " +
                std::to_string(in_use));
    }
    return std::move(*opened);
}

LoadedConfig load_peers_and_grants(DaemonFiles& files, const std::filesystem::path& peers_path,
                                   const std::filesystem::path& grants_path,
                                   const base::Clock& clock, DaemonLog& log,
                                   const std::optional<PeerKey>& own_key) {
    LoadedConfig loaded;
    if (auto info = files.look(peers_path)) loaded.peers_time = info->modified;
    if (auto info = files.look(grants_path)) loaded.grants_time = info->modified;

    auto text = files.read(peers_path, config_file_limit);
    auto config = parse_daemon_config(text ? std::string_view(*text) : std::string_view("{}"));
    if (!config) {
        log.say("ignoring bad peers.json (" + base::escape_outside_text(config.error()) +
                "); starting with no paired devices");
        config = parse_daemon_config("{}");
    }
    loaded.config = std::move(*config);

    auto grants_text = files.read(grants_path, config_file_limit);
    if (!grants_text) return loaded;
    auto book = read_book_state(*grants_text);
    if (!book) {
        log.say("ignoring grants.json (" + base::escape_outside_text(book.error()) + ")");
        return loaded;
    }
    const auto admitted = update_book_state(*book, unix_seconds(clock));
    log.say("grants let " + std::to_string(admitted.size()) +
            " device(s) onto the private network");
    auto same_key = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    auto named = [](std::string_view name, const PeerKey& key) {
        const std::string label = peer_label(key);
        return name.empty() ? label : base::escape_outside_text(name) + " (" + label + ")";
    };
    // The overlay addresses in use, each with the name of the entry that holds it.
    std::map<std::uint32_t, std::string> holders;
    for (const PeerEntry& peer : loaded.config.peers) {
        if (const auto key = base::parse_hex_key(peer.public_key))
            holders.try_emplace(ipv4_number(overlay_address(*key)), named(peer.name, *key));
    }
    for (const GrantedPeer& device : admitted) {
        const auto device_key = base::parse_hex_key(device.network_key);
        if (!device_key) continue;
        const bool known = std::any_of(
            loaded.config.peers.begin(), loaded.config.peers.end(),
            [&](const PeerEntry& peer) { return same_key(peer.public_key, device.network_key); });
        if (known) continue;
        // The overlay address comes from two bytes of the key, which the device chose: one that
        // meets an address in use would take it over, with the traffic sent to it and the right
        // to send from it. The join command refuses such a key; a grant is refused the same way.
        const Ipv4Address address = overlay_address(*device_key);
        const auto refuse = [&](const std::string& why) {
            log.say("not admitting granted device " + named(device.name, *device_key) + ": " + why +
                    ipv4_to_string(address));
        };
        if (own_key && overlay_address(*own_key) == address) {
            refuse("it has this computer's address ");
            continue;
        }
        const auto [holder, free] =
            holders.try_emplace(ipv4_number(address), named(device.name, *device_key));
        if (!free) {
            refuse(holder->second + " already has the address ");
            continue;
        }
        PeerEntry entry;
        entry.name = device.name;
        entry.public_key = device.network_key;
        entry.allow = device.ports;
        entry.expires_at = device.expires;
        entry.granted = true;
        loaded.config.peers.push_back(std::move(entry));
    }
    return loaded;
}

std::expected<BoundNode, std::string> rebuild_node(BoundNode old, const DaemonConfig& config,
                                                   const base::Secret<32>& key,
                                                   const NodeEnvironment& environment,
                                                   DaemonLog& log) {
    const UdpSocket* socket = old.sockets.ipv4.is_open()   ? &old.sockets.ipv4
                              : old.sockets.ipv6.is_open() ? &old.sockets.ipv6
                                                           : nullptr;
    std::optional<UdpEndpoint> local;
    if (socket) {
        if (auto address = socket->local_address()) local = *address;
    }
    auto fall_back = [&](std::optional<std::uint16_t> previous) {
        { BoundNode gone = std::move(old); }
        if (previous && *previous == 0) previous.reset();
        return open_daemon_node(config, key, previous, environment, log);
    };
    if (!local) return fall_back(std::nullopt);
    if (config.listen_port != 0 && config.listen_port != local->port) return fall_back(local->port);

    const Time now = environment.clock->now();
    NodeConfig node_config = build_node_config(config, key, to_socket_address(*local));

    std::vector<std::pair<PeerKey, std::uint32_t>> pins;
    for (const auto& [peer_key, record] : old.node.peers) {
        std::uint32_t id = 0;
        if (record.fresh_port) {
            id = *record.fresh_port;
        } else {
            const PeerPath path = current_peer_path(old.node, peer_key, now);
            if (path.kind == PeerPath::Kind::direct && path.addr) {
                if (const CandidateRow* row = find_candidate(record.candidates, *path.addr)) {
                    id = row->socket_id;
                }
            }
        }
        if (id != 0) pins.emplace_back(peer_key, id);
    }
    std::erase_if(old.probe_sockets, [&](const ProbeSocket& probe) {
        return std::none_of(pins.begin(), pins.end(),
                            [&](const auto& pin) { return pin.second == probe.socket_id; });
    });

    // The agreements with the peers that stay go to the new node when its key is the same;
    // those with peers that leave are wiped.
    std::set<PeerKey> staying;
    for (const PeerEntry& entry : config.peers) {
        if (const auto peer_key = base::parse_hex_key(entry.public_key)) staying.insert(*peer_key);
    }
    const PeerKey old_public = old.node.public_key;
    auto agreements = take_agreements(old.node, staying);
    { Node gone = std::move(old.node); }  // its keys and sessions are wiped here
    old.node = new_node(std::move(node_config), now, *environment.random);
    if (old.node.public_key == old_public) old.node.agreements = std::move(agreements);
    const LocalAddresses addresses = watch_interfaces(*old.system, old.sockets);
    set_local_addresses(old.node, addresses.addresses, addresses.ipv4_usable, addresses.ipv6_usable,
                        now);
    add_config_peers(config.peers, old.node, now);
    if (old.node.fresh_port_checks) {
        for (const auto& [peer_key, id] : pins) {
            old.node.fresh_port_counter = std::max(old.node.fresh_port_counter, id);
            if (PeerRecord* record = find_peer(old.node, peer_key)) {
                record->fresh_port = id;
                for (auto& row : record->candidates) row.restart(now);
            }
        }
    }
    return old;
}

}  // namespace lumenvale::net
