#include "lumenvale-net/src/daemon_loop.h"

#include <algorithm>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/daemon_node.h"
#include "lumenvale-net/src/daemon_status.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/path_reports.h"
#include "lumenvale-net/src/remembered_paths.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t status_read_limit = 1024 * 1024;

std::uint64_t unix_seconds(const base::Clock& clock) {
    const auto since = clock.utc_now().time_since_epoch();
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

struct Expiry {
    bool pending = false;
    std::uint64_t earliest = 0;
};

// Drops the peers whose time has come and says when the next one goes.
Expiry drop_expired(std::vector<PeerEntry>& peers, std::uint64_t now) {
    std::erase_if(
        peers, [&](const PeerEntry& peer) { return peer.expires_at && *peer.expires_at <= now; });
    Expiry expiry;
    for (const PeerEntry& peer : peers) {
        if (!peer.expires_at) continue;
        expiry.earliest =
            expiry.pending ? std::min(expiry.earliest, *peer.expires_at) : *peer.expires_at;
        expiry.pending = true;
    }
    return expiry;
}

bool is_for_us(base::ByteView packet, const Ipv4Address& overlay) {
    return packet.size() >= 20 && (packet[0] >> 4) == 4 &&
           std::equal(overlay.begin(), overlay.end(), packet.begin() + 16);
}

}  // namespace

std::expected<void, std::string> run_daemon(const std::filesystem::path& folder,
                                            const std::optional<std::filesystem::path>& hosts,
                                            DaemonEnvironment& environment) {
    DaemonFiles& files = *environment.files;
    DaemonLog& log = *environment.log;
    const base::Clock& clock = *environment.clock;
    const NodeEnvironment node_environment{environment.system, environment.clock,
                                           environment.random, environment.sleep};
    const HostsContext hosts_context{environment.files, environment.clock, environment.sleep,
                                     environment.process_id};
    auto stopping = [&] {
        return environment.stop_requested &&
               environment.stop_requested->load(std::memory_order_relaxed);
    };

    auto loaded_key = load_or_create_network_key(files, folder / "key", *environment.random);
    if (!loaded_key) return std::unexpected("can't create key: " + loaded_key.error().text());
    const base::Secret<32> key = std::move(*loaded_key);
    const PeerKey own_key = public_key_from_secret(key);

    const std::filesystem::path peers_file = folder / "peers.json";
    const std::filesystem::path grants_file = folder / "grants.json";
    LoadedConfig loaded =
        load_peers_and_grants(files, peers_file, grants_file, clock, log, own_key);
    Expiry expiry = drop_expired(loaded.config.peers, unix_seconds(clock));

    std::optional<std::uint16_t> previous_port;
    if (auto text = files.read(folder / "status.json", status_read_limit)) {
        if (auto status = parse_status_json(*text); status && status->listen_port != 0) {
            previous_port = status->listen_port;
        }
    }

    auto opened = open_daemon_node(loaded.config, key, previous_port, node_environment, log);
    if (!opened) return std::unexpected(opened.error());
    BoundNode node = std::move(*opened);

    RememberedPaths paths = load_remembered_paths(files, folder);
    bool pending_save = remember_direct_paths(paths, node.node, loaded.config.peers,
                                              unix_seconds(clock), clock.now());
    seed_remembered_candidates(paths, node.node, clock.now());

    std::uint16_t port = node_udp_port(node);
    if (port == 0) port = loaded.config.listen_port;
    log.say("overlay " + ipv4_to_string(node.node.overlay_ip) + " on UDP " + std::to_string(port));

    auto adapter = environment.tun->open_adapter();
    if (!adapter) {
        return std::unexpected("can't create the Wintun adapter (needs Administrator): " +
                               adapter.error().text);
    }
    if (auto configured =
            environment.tun->configure_overlay_address(**adapter, node.node.overlay_ip);
        !configured) {
        return std::unexpected("can't configure " + std::string(interface_name) + ": " +
                               configured.error().text);
    }
    if (environment.adapter_up) environment.adapter_up(folder, **adapter);
    log.say("interface " + std::string(interface_name) + " up");

    std::optional<HostsNamesState> hosts_state;
    if (hosts) {
        hosts_state = HostsNamesState{*hosts, std::nullopt};
        update_hosts_from_peers(*hosts_state, hosts_context, log, loaded.config.peers);
    }

    auto start_rooms = [&]() -> std::unique_ptr<OffsiteRooms> {
        if (!environment.start_offsite) return nullptr;
        auto rooms = environment.start_offsite(loaded.config.peers, key);
        if (rooms && environment.wake) {
            rooms->channel.set_notifier([wake = environment.wake] { wake->signal(); });
        }
        return rooms;
    };
    std::unique_ptr<OffsiteRooms> rooms = start_rooms();
    PathReportState reports;

    auto rebuild = [&]() -> std::expected<void, std::string> {
        pending_save |= remember_direct_paths(paths, node.node, loaded.config.peers,
                                              unix_seconds(clock), clock.now());
        report_peer_path(node.node, loaded.config.peers, reports, log);
        auto rebuilt = rebuild_node(std::move(node), loaded.config, key, node_environment, log);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        node = std::move(*rebuilt);
        reports.reasons_logged.clear();
        seed_remembered_candidates(paths, node.node, clock.now());
        auto fresh = start_rooms();
        rooms = std::move(fresh);
        return {};
    };

    Time upkeep_mark = clock.now();
    std::optional<Time> failing_since;
    std::vector<std::uint8_t> buffer(largest_adapter_packet);
    std::vector<base::ByteView> outgoing;

    while (!stopping()) {
        if (expiry.pending && unix_seconds(clock) >= expiry.earliest) {
            expiry = drop_expired(loaded.config.peers, unix_seconds(clock));
            if (auto done = rebuild(); !done) return done;
        }
        Time now = clock.now();

        if (rooms) {
            for (OffsiteEvent& event : rooms->channel.take(offsite_events_per_pass)) {
                if (auto* up = std::get_if<RoomUp>(&event)) {
                    rooms->senders[up->key] = std::move(up->sender);
                    if (find_peer(node.node, up->key)) {
                        node.node.offsite_peers.try_emplace(up->key, std::nullopt);
                        send_candidates_to_peer(node.node, up->key, now);
                    }
                } else if (auto* packet = std::get_if<RoomPacket>(&event)) {
                    if (!node.node.offsite_peers.contains(packet->key)) continue;
                    const auto owner =
                        identify_wireguard_peer(node.node, packet->datagram, now, packet->key);
                    if (owner && *owner == packet->key) {
                        handle_tunnel_packet(node.node, packet->key, std::nullopt, packet->datagram,
                                             std::nullopt, now);
                    }
                } else if (auto* down = std::get_if<RoomDown>(&event)) {
                    rooms->senders.erase(down->key);
                    node.node.offsite_peers.erase(down->key);
                    drop_datagrams_from_peer(node.node.offsite_outbox, down->key);
                } else if (auto* stun = std::get_if<StunServers>(&event)) {
                    set_stun_servers(node.node, stun->servers, now);
                }
            }
            if (!rooms->next_candidates || now >= *rooms->next_candidates) {
                rooms->next_candidates = later(now, room_candidates_interval);
                for (const auto& [peer_key, sender] : rooms->senders) {
                    send_candidates_to_peer(node.node, peer_key, now);
                }
            }
            while (!node.node.offsite_outbox.empty()) {
                OffsitePacket out = std::move(node.node.offsite_outbox.front());
                node.node.offsite_outbox.pop_front();
                const auto sender = rooms->senders.find(out.key);
                if (sender != rooms->senders.end() && sender->second) {
                    sender->second->try_send(std::move(out.packet));
                }
            }
        } else {
            node.node.offsite_outbox.clear();
        }

        std::optional<std::string> failure;
        for (std::size_t count = 0; count < adapter_reads_per_pass; ++count) {
            auto read = (*adapter)->receive(buffer);
            if (!read) {
                failure = read.error().text;
                break;
            }
            if (!*read) break;
            send_tunnel_packet(node.node, clock.now(), base::ByteView(buffer.data(), **read));
            // The datagrams go out in batches: a large segment's packets leave together.
            if (node.node.outgoing.size() >= datagrams_per_send) send_queued_packets(node);
        }
        send_queued_packets(node);

        if (!failure) {
            // Wait for the first of: the node's next timed work, the upkeep, an expiry, a
            // datagram, a packet on the adapter, or the wake.
            now = clock.now();
            Time until =
                std::min(next_deadline(node.node, now), later(upkeep_mark, upkeep_interval));
            if (rooms && rooms->next_candidates) until = std::min(until, *rooms->next_candidates);
            // Datagrams the node queued for a room in this pass go out at once, not after the
            // wait.
            if (rooms && !node.node.offsite_outbox.empty()) until = now;
            // Packets the device handed over in one large piece and not yet read are read in
            // the next pass without waiting.
            if ((*adapter)->holds_packets()) until = now;
            if (expiry.pending) {
                const std::uint64_t unix_now = unix_seconds(clock);
                const std::uint64_t wait =
                    expiry.earliest > unix_now ? expiry.earliest - unix_now : 0;
                until = std::min(
                    until, later(now, std::chrono::seconds(std::min<std::uint64_t>(wait, 3600))));
            }
            const Duration left = until > now ? until - now : Duration{0};
            const auto limit = std::chrono::ceil<std::chrono::milliseconds>(left);
            std::vector<NativeSocket> handles = node_sockets(node);
            handles.push_back((*adapter)->handle());
            if (environment.wake) handles.push_back(environment.wake->handle());
            if (auto waited = environment.system->poll_readable(handles, limit); !waited) {
                failure = waited.error().text();
            }
            if (environment.wake) environment.wake->drain();
        }
        if (!failure) {
            if (auto stepped = node_step(node); !stepped) failure = stepped.error().text();
        }
        if (!failure) {
            // The whole queue goes to the device at once, so that it can join the segments
            // of a flow into one write.
            std::deque<base::Bytes> delivered = std::move(node.node.tun_queue);
            node.node.tun_queue.clear();
            outgoing.clear();
            for (const base::Bytes& packet : delivered) {
                if (is_for_us(packet, node.node.overlay_ip)) outgoing.emplace_back(packet);
            }
            if (auto sent = (*adapter)->send_all(outgoing); !sent) failure = sent.error().text;
        }

        now = clock.now();
        if (failure) {
            if (!failing_since) {
                log.say(*failure);
                failing_since = now;
            }
            if (now - *failing_since >= failing_time_limit) {
                return std::unexpected("still failing after 10s (" + *failure + "); restarting");
            }
            environment.sleep(failed_pass_pause);
        } else {
            failing_since.reset();
        }

        report_peer_path(node.node, loaded.config.peers, reports, log);

        now = clock.now();
        if (now - upkeep_mark >= upkeep_interval) {
            upkeep_mark = now;
            std::optional<base::UtcTime> peers_time, grants_time;
            if (auto info = files.look(peers_file)) peers_time = info->modified;
            if (auto info = files.look(grants_file)) grants_time = info->modified;
            if (peers_time != loaded.peers_time || grants_time != loaded.grants_time) {
                loaded = load_peers_and_grants(files, peers_file, grants_file, clock, log, own_key);
                expiry = drop_expired(loaded.config.peers, unix_seconds(clock));
                if (auto done = rebuild(); !done) return done;
                log.say("reloaded " + std::to_string(loaded.config.peers.size()) +
                        " paired devices");
            }
            if (remember_direct_paths(paths, node.node, loaded.config.peers, unix_seconds(clock),
                                      clock.now()) ||
                pending_save) {
                pending_save = !save_remembered_paths(files, folder, paths).has_value();
            }
            if (hosts_state) {
                update_hosts_from_peers(*hosts_state, hosts_context, log, loaded.config.peers);
            }
            const std::string text =
                status_text(node_status(node, interface_name, loaded.config.peers, clock.now()));
            const std::filesystem::path temporary = folder / "status.json.new";
            if (files.write_temporary(temporary, text)) {
                (void)files.replace(temporary, folder / "status.json");
            }
        }
        if (environment.after_pass) environment.after_pass();
    }

    if (hosts_state) update_hosts_names(*hosts_state, hosts_context, log, {}, true);
    log.say("stopped");
    reports = {};
    rooms.reset();
    adapter->reset();
    paths.clear();
    { BoundNode gone = std::move(node); }
    return {};
}

}  // namespace lumenvale::net
