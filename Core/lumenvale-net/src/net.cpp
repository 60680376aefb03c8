#include "lumenvale-net/src/net.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <thread>

#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_tick.h"

namespace lumenvale::net {

namespace {

bool is_unspecified(const SocketAddress& address) {
    const base::ByteView ip = address.ip_bytes();
    return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

SocketAddress any_address(bool ipv6, std::uint16_t port) {
    return ipv6 ? SocketAddress::v6({}, port) : SocketAddress::v4({0, 0, 0, 0}, port);
}

std::expected<UdpSocket, SocketError> bind_udp(NetSystem& system, const SocketAddress& address) {
    auto socket = system.open_udp(address.is_ipv6());
    if (!socket) return std::unexpected(socket.error());
    if (auto bound = socket->bind(to_endpoint(address)); !bound) {
        return std::unexpected(bound.error());
    }
    return socket;
}

// Binds, retrying while the address is in use (a port just released by another socket).
std::expected<UdpSocket, SocketError> bind_udp_retrying(NetSystem& system,
                                                        const SocketAddress& address) {
    auto socket = bind_udp(system, address);
    for (int retry = 0; retry < address_in_use_retries && !socket &&
                        socket.error().kind == SocketErrorKind::address_in_use;
         ++retry) {
        std::this_thread::sleep_for(address_in_use_pause);
        socket = bind_udp(system, address);
    }
    return socket;
}

std::optional<std::uint16_t> local_port(const UdpSocket& socket) {
    const auto address = socket.local_address();
    if (!address) return std::nullopt;
    return address->port;
}

std::uint16_t bound_port_of(const SocketSet& sockets) {
    if (sockets.ipv4.is_open()) return local_port(sockets.ipv4).value_or(0);
    if (sockets.ipv6.is_open()) return local_port(sockets.ipv6).value_or(0);
    return 0;
}

bool is_icmp_left_or_retry(const SocketError& error) {
    return error.kind == SocketErrorKind::interrupted || error.kind == SocketErrorKind::icmp_left;
}

// Reads one socket up to the limit into the node, a batch of datagrams per call; a hard error
// is returned.
std::expected<void, SocketError> read_socket(UdpSocket& socket, BoundNode& bound,
                                             std::uint32_t socket_id, Time now) {
    if (!bound.receive_slots) {
        bound.receive_slots.reset(new std::uint8_t[receive_batch_size * receive_buffer_bytes]);
    }
    std::array<UdpSlot, receive_batch_size> slots;
    for (std::size_t i = 0; i < receive_batch_size; ++i) {
        slots[i].buffer = base::MutableByteView(
            bound.receive_slots.get() + i * receive_buffer_bytes, receive_buffer_bytes);
    }
    for (std::size_t read = 0; read < max_reads_per_socket;) {
        const std::size_t room = std::min(receive_batch_size, max_reads_per_socket - read);
        auto received = socket.receive_batch(std::span(slots).first(room));
        if (!received) {
            if (received.error().kind == SocketErrorKind::would_block) return {};
            ++read;
            if (is_icmp_left_or_retry(received.error())) continue;
            return std::unexpected(received.error());
        }
        for (std::size_t i = 0; i < *received; ++i) {
            handle_udp_datagram_in_place(bound.node, now, socket_id,
                                         to_socket_address(slots[i].received.from),
                                         slots[i].buffer.first(slots[i].received.size));
        }
        read += std::max<std::size_t>(*received, 1);
    }
    return {};
}

// Sends a run of datagrams on one socket; a datagram the system refused is dropped, as one
// lost on the way would be, and the rest go on.
void send_on(UdpSocket& socket, std::span<const UdpOutgoing> batch) {
    while (!batch.empty()) {
        const UdpBatchSent result = socket.send_batch(batch);
        std::size_t done = result.sent + result.failed;
        if (done == 0) done = 1;
        batch = batch.subspan(std::min(done, batch.size()));
    }
}

void refresh_addresses(BoundNode& bound, Time now) {
    const LocalAddresses local = watch_interfaces(*bound.system, bound.sockets);
    set_local_addresses(bound.node, local.addresses, local.ipv4_usable, local.ipv6_usable, now);
}

// Takes the requested port back for an idle node whose sockets drifted off it.
void reclaim_port(BoundNode& bound, Time now) {
    SocketSet& sockets = bound.sockets;
    const std::uint16_t port = sockets.requested_port;
    bool replaced = false;
    if (sockets.ipv4.is_open() && local_port(sockets.ipv4) == port) {
        auto fresh = bind_udp6_only(*bound.system, any_address(true, port));
        if (fresh && fresh->set_non_blocking()) {
            set_socket_buffers(*fresh);
            sockets.ipv6 = std::move(*fresh);
            sockets.bound_port = port;
            replaced = true;
        }
    } else {
        auto fresh = open_socket_pair(*bound.system, sockets.bind_address.with_port(port));
        if (fresh && bound_port_of(*fresh) == port) {
            close_socket(sockets.ipv4, sockets.ipv6);
            fresh->requested_port = sockets.requested_port;
            sockets = std::move(*fresh);
            replaced = true;
        } else if (fresh) {
            close_socket(fresh->ipv4, fresh->ipv6);
        }
    }
    if (!replaced) return;
    refresh_addresses(bound, now);
    restart_stun_probes(bound.node, now);
    send_queued_packets(bound);
}

}  // namespace

SocketAddress to_socket_address(const UdpEndpoint& endpoint) {
    if (endpoint.ipv6) {
        return SocketAddress::v6(endpoint.ip, endpoint.port, endpoint.flow_info, endpoint.scope_id);
    }
    return SocketAddress::v4({endpoint.ip[0], endpoint.ip[1], endpoint.ip[2], endpoint.ip[3]},
                             endpoint.port);
}

UdpEndpoint to_endpoint(const SocketAddress& address) {
    UdpEndpoint endpoint;
    endpoint.ipv6 = address.is_ipv6();
    const base::ByteView ip = address.ip_bytes();
    std::copy(ip.begin(), ip.end(), endpoint.ip.begin());
    endpoint.port = address.port();
    endpoint.flow_info = address.flow_label();
    endpoint.scope_id = address.scope_id();
    return endpoint;
}

void set_socket_buffers(UdpSocket& socket) {
    socket.set_buffers(socket_buffer_bytes);
}

void close_socket(UdpSocket& ipv4, UdpSocket& ipv6) {
    ipv4.close();
    ipv6.close();
}

std::expected<UdpSocket, SocketError> bind_udp6_only(NetSystem& system,
                                                     const SocketAddress& address) {
    return bind_udp(system, address);
}

std::expected<std::size_t, SocketError> send_to_address(UdpSocket& socket, base::ByteView payload,
                                                        const SocketAddress& destination) {
    return socket.send_to(payload, to_endpoint(destination));
}

std::expected<SocketSet, PairError> open_socket_pair(NetSystem& system,
                                                     const SocketAddress& bind_address) {
    SocketSet set;
    set.bind_address = bind_address;
    set.requested_port = bind_address.port();
    const std::uint16_t port = bind_address.port();

    if (!is_unspecified(bind_address)) {
        auto socket = bind_udp(system, bind_address);
        if (!socket) return std::unexpected(PairError{socket.error()});
        (bind_address.is_ipv4() ? set.ipv4 : set.ipv6) = std::move(*socket);
    } else {
        const bool first_v6 = bind_address.is_ipv6();
        auto first = bind_udp(system, any_address(first_v6, port));
        if (!first) return std::unexpected(PairError{first.error()});
        const auto same_port = first->local_address();
        if (!same_port) return std::unexpected(PairError{same_port.error()});
        (first_v6 ? set.ipv6 : set.ipv4) = std::move(*first);
        if (!first_v6) {
            auto second = bind_udp_retrying(system, any_address(true, same_port->port));
            if (!second) second = bind_udp(system, any_address(true, 0));
            if (second) set.ipv6 = std::move(*second);
        } else if (auto second = bind_udp(system, any_address(false, same_port->port))) {
            set.ipv4 = std::move(*second);
        }
    }

    for (UdpSocket* socket : {&set.ipv4, &set.ipv6}) {
        if (!socket->is_open()) continue;
        if (auto made = socket->set_non_blocking(); !made) {
            close_socket(set.ipv4, set.ipv6);
            return std::unexpected(PairError{made.error()});
        }
        set_socket_buffers(*socket);
    }
    if (!set.ipv4.is_open() && !set.ipv6.is_open()) return std::unexpected(PairError{});
    set.bound_port = bound_port_of(set);
    return set;
}

void send_queued_packets(BoundNode& bound) {
    Node& node = bound.node;
    if (node.outgoing.empty()) return;
    // The payloads stay here while the batches that point at them go out.
    std::vector<OutgoingPacket> queued(std::make_move_iterator(node.outgoing.begin()),
                                       std::make_move_iterator(node.outgoing.end()));
    node.outgoing.clear();
    std::vector<UdpOutgoing> batch;
    UdpSocket* batch_socket = nullptr;
    auto flush = [&] {
        if (batch_socket && !batch.empty()) send_on(*batch_socket, batch);
        batch.clear();
        batch_socket = nullptr;
    };
    for (OutgoingPacket& packet : queued) {
        const bool ipv6 = packet.destination.is_ipv6();
        if (packet.socket_id == 0) {
            // The main sockets: consecutive datagrams on one socket go as one batch.
            UdpSocket* socket = ipv6 ? &bound.sockets.ipv6 : &bound.sockets.ipv4;
            if (!socket->is_open()) continue;
            if (socket != batch_socket) flush();
            batch_socket = socket;
            batch.push_back({packet.payload, to_endpoint(packet.destination)});
            continue;
        }
        // A probe socket may be made here, which moves the others: what waits goes first.
        flush();
        auto probe =
            std::find_if(bound.probe_sockets.begin(), bound.probe_sockets.end(),
                         [&](const ProbeSocket& p) { return p.socket_id == packet.socket_id; });
        const Time now = bound.clock->now();
        if (probe == bound.probe_sockets.end()) {
            auto pair = open_socket_pair(*bound.system, bound.sockets.bind_address.with_port(0));
            if (!pair) continue;
            if (bound.probe_sockets.size() >= max_probe_sockets) {
                const auto in_use = probe_sockets_in_use(node);
                const auto victim = std::min_element(
                    bound.probe_sockets.begin(), bound.probe_sockets.end(),
                    [&](const ProbeSocket& a, const ProbeSocket& b) {
                        const bool a_used =
                            std::binary_search(in_use.begin(), in_use.end(), a.socket_id);
                        const bool b_used =
                            std::binary_search(in_use.begin(), in_use.end(), b.socket_id);
                        if (a_used != b_used) return !a_used;
                        return a.last_used < b.last_used;
                    });
                bound.probe_sockets.erase(victim);
            }
            bound.probe_sockets.push_back({now, std::move(*pair), packet.socket_id});
            probe = std::prev(bound.probe_sockets.end());
        }
        probe->last_used = now;
        UdpSocket* socket = ipv6 ? &probe->sockets.ipv6 : &probe->sockets.ipv4;
        if (!socket->is_open()) continue;
        (void)send_to_address(*socket, packet.payload, packet.destination);
    }
    flush();
}

std::expected<void, SocketError> read_probe_socket(ProbeSocket& probe, BoundNode& bound, Time now) {
    for (UdpSocket* socket : {&probe.sockets.ipv4, &probe.sockets.ipv6}) {
        if (!socket->is_open()) continue;
        if (auto read = read_socket(*socket, bound, probe.socket_id, now); !read) return read;
    }
    return {};
}

bool socket_port_drifted(const SocketSet& sockets) {
    if (sockets.requested_port == 0) return false;
    if (!sockets.ipv4.is_open() && !sockets.ipv6.is_open()) return true;
    for (const UdpSocket* socket : {&sockets.ipv4, &sockets.ipv6}) {
        if (!socket->is_open()) continue;
        const auto port = local_port(*socket);
        if (!port || *port != sockets.requested_port) return true;
    }
    return false;
}

LocalAddresses local_addresses_from(const SocketSet& sockets,
                                    const std::vector<SocketAddress>& interfaces) {
    LocalAddresses result;
    std::optional<SocketAddress> v4_local, v6_local;
    if (sockets.ipv4.is_open()) {
        if (auto address = sockets.ipv4.local_address()) v4_local = to_socket_address(*address);
    }
    if (sockets.ipv6.is_open()) {
        if (auto address = sockets.ipv6.local_address()) v6_local = to_socket_address(*address);
    }
    if (!is_unspecified(sockets.bind_address)) {
        if (v4_local) result.addresses.push_back(*v4_local);
        if (v6_local) result.addresses.push_back(*v6_local);
        result.ipv4_usable = v4_local.has_value();
        result.ipv6_usable = v6_local.has_value();
        return result;
    }

    std::vector<SocketAddress> kept;
    for (const auto& address : interfaces) {
        if (!is_usable_local_address(address)) continue;
        const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const SocketAddress& k) {
            return k.family() == address.family() &&
                   std::equal(k.ip_bytes().begin(), k.ip_bytes().end(), address.ip_bytes().begin());
        });
        if (!repeat) kept.push_back(address);
    }
    bool listed_v4 = false, listed_v6 = false;
    for (const auto& address : kept) {
        if (address.is_ipv4()) {
            if (!v4_local) continue;
            result.addresses.push_back(SocketAddress::v4(address.ipv4(), v4_local->port()));
            listed_v4 = true;
        } else if (v6_local) {
            result.addresses.push_back(SocketAddress::v6(address.ipv6(), v6_local->port()));
            listed_v6 = true;
        }
    }
    result.ipv4_usable = v4_local.has_value() && (listed_v4 || !listed_v6);
    result.ipv6_usable = v6_local.has_value();
    return result;
}

LocalAddresses watch_interfaces(NetSystem& system, const SocketSet& sockets) {
    std::vector<SocketAddress> interfaces;
    if (is_unspecified(sockets.bind_address)) {
        for (const auto& endpoint : system.interface_addresses()) {
            interfaces.push_back(to_socket_address(endpoint));
        }
    }
    return local_addresses_from(sockets, interfaces);
}

std::expected<void, SocketError> poll_sockets(NetSystem& system,
                                              const std::vector<NativeSocket>& sockets,
                                              Duration limit) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    return system.poll_readable(sockets, milliseconds);
}

std::vector<NativeSocket> node_sockets(const BoundNode& bound) {
    std::vector<NativeSocket> list;
    for (const SocketSet* set : {&bound.sockets}) {
        if (set->ipv4.is_open()) list.push_back(set->ipv4.native());
        if (set->ipv6.is_open()) list.push_back(set->ipv6.native());
    }
    for (const auto& probe : bound.probe_sockets) {
        if (probe.sockets.ipv4.is_open()) list.push_back(probe.sockets.ipv4.native());
        if (probe.sockets.ipv6.is_open()) list.push_back(probe.sockets.ipv6.native());
    }
    return list;
}

std::expected<BoundNode, std::string> bind_node(NodeConfig config, NetSystem& system,
                                                const base::Clock& clock, base::Random& random) {
    auto sockets = open_socket_pair(system, config.listen_address);
    if (!sockets) return std::unexpected(sockets.error().text());
    const Time now = clock.now();
    BoundNode bound;
    bound.clock = &clock;
    bound.system = &system;
    bound.sockets = std::move(*sockets);
    bound.node = new_node(std::move(config), now, random);
    refresh_addresses(bound, now);
    bound.receive_buffer.resize(receive_buffer_bytes);
    bound.next_interface_check = later(now, interface_check_interval);
    return bound;
}

std::expected<void, SocketError> node_step(BoundNode& bound) {
    const Time t1 = bound.clock->now();
    std::optional<SocketError> read_error;
    for (UdpSocket* socket : {&bound.sockets.ipv4, &bound.sockets.ipv6}) {
        if (!socket->is_open()) continue;
        if (auto read = read_socket(*socket, bound, 0, t1); !read) {
            read_error = read.error();
            break;
        }
    }
    for (auto it = bound.probe_sockets.begin(); it != bound.probe_sockets.end();) {
        if (read_probe_socket(*it, bound, t1)) {
            ++it;
        } else {
            it = bound.probe_sockets.erase(it);
        }
    }

    const Time t2 = bound.clock->now();
    if (t2 >= next_deadline(bound.node, t2)) node_tick(bound.node, t2);
    send_queued_packets(bound);

    if (t2 >= bound.next_interface_check) {
        bound.next_interface_check = later(t2, interface_check_interval);
        const auto in_use = probe_sockets_in_use(bound.node);
        std::erase_if(bound.probe_sockets, [&](const ProbeSocket& probe) {
            return !is_probe_socket_current(in_use, t2, probe.socket_id, probe.last_used);
        });
        if (!bound.sockets.ipv4.is_open() && !bound.sockets.ipv6.is_open()) {
            rebind_sockets(bound);
        } else if (socket_port_drifted(bound.sockets) && is_node_idle(bound.node)) {
            reclaim_port(bound, bound.clock->now());
        }
    }

    if (read_error) {
        if (bound.last_error_rebind &&
            elapsed(t2, *bound.last_error_rebind) < error_rebind_interval) {
            return std::unexpected(*read_error);
        }
        bound.last_error_rebind = t2;
        rebind_sockets(bound);
    }
    return {};
}

void rebind_sockets(BoundNode& bound) {
    const bool idle = is_node_idle(bound.node);
    SocketSet& sockets = bound.sockets;
    close_socket(sockets.ipv4, sockets.ipv6);
    const std::uint16_t requested = sockets.requested_port;
    const std::uint16_t previous = sockets.bound_port;

    std::vector<std::uint16_t> ports;
    const auto add = [&](std::uint16_t port) {
        if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
        }
    };
    if (idle) {
        add(requested);
        add(previous);
    } else {
        add(previous);
        add(requested);
    }
    ports.push_back(0);

    for (const std::uint16_t port : ports) {
        auto pair = open_socket_pair(*bound.system, sockets.bind_address.with_port(port));
        for (int retry = 0;
             !pair && pair.error().address_in_use() && port != 0 && retry < address_in_use_retries;
             ++retry) {
            std::this_thread::sleep_for(address_in_use_pause);
            pair = open_socket_pair(*bound.system, sockets.bind_address.with_port(port));
        }
        if (!pair) continue;
        pair->requested_port = requested;
        sockets = std::move(*pair);
        break;
    }

    bound.probe_sockets.clear();
    const Time now = bound.clock->now();
    refresh_addresses(bound, now);
    restart_stun_probes(bound.node, now);
    send_queued_packets(bound);
}

}  // namespace lumenvale::net
