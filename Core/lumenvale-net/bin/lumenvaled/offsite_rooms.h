// The offsite relay rooms: one relay room per paired device marked offsite, in which this PC and
// that device meet and exchange WireGuard datagrams as binary messages. The rooms run as tasks
// on a multi-threaded runtime of their own and reach the run loop only through channels: the
// loop's bounded event channel (rooms wait while it is full, so a flood from the relay slows the
// reading instead of queuing) and one packet channel of 256 datagrams per open room (the loop
// hands datagrams over without waiting; a full room loses the datagram).
//
// The same runtime resolves the built-in STUN servers' names for the node. That resolution
// cannot be cancelled, so it runs on a thread of its own that holds only a handle to the event
// channel: releasing the rooms (at every rebuild of the node) never waits for it. Each room's
// lookup of the relay's name runs on a thread of its own too (relay_room.h), so neither a
// room's connection limit nor a release waits for a lookup that hangs.
//
// `start_offsite` is called by the run loop's thread; dropping what it returns shuts the
// runtime down: the tasks are dropped wherever they wait, without a `RoomDown`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_loop.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::daemon {

inline constexpr std::size_t room_packet_channel_capacity = 256;
inline constexpr std::size_t network_runtime_threads = 2;

// The rooms' times; tests scale them down together.
struct RoomTimings {
    std::chrono::milliseconds connect_limit{12'000};
    std::chrono::milliseconds ready_limit{120'000};
    std::chrono::milliseconds keep_alive_tick{20'000};
    std::chrono::milliseconds silence_limit{60'000};
    std::chrono::milliseconds backoff_unit{1'000};  // the back-off counts in these
    int backoff_limit = 30;                         // units

    // Every time multiplied by `factor`.
    RoomTimings scaled(double factor) const;
};

// One room to keep: the device's key, the bearer token and this PC's role in it.
struct RoomPlan {
    net::PeerKey key{};
    std::string token;
    std::string role;
};

// The rooms for the offsite peers, in list order: a key that is not 64 hexadecimal digits,
// this PC's own key and a key whose X25519 agreement is all zero get none.
std::vector<RoomPlan> plan_rooms(const std::vector<net::PeerEntry>& peers,
                                 const base::Secret<32>& own_secret);

// What happens in a room, for tests and the log of a demo (any thread; may be empty).
struct RoomEvents {
    // An attempt starts.
    std::function<void(const net::PeerKey&)> attempt;
    // An attempt failed or a session ended, and the room waits `backoff` units.
    std::function<void(const net::PeerKey&, int backoff, const std::string& why)> waiting;
};

struct OffsiteSettings {
    RelayTrust trust;  // the roots and the rooms' relay URL
    RoomTimings timings;
    // "host:port" texts resolved for the node's STUN servers.
    std::vector<std::string> stun_names;
    // The system's resolver (blocking); replaced by tests.
    std::function<std::vector<net::SocketAddress>(const std::string& name)> resolve;
    RoomEvents events;
};

// Resolves "host:port" with the system's resolver: every address, in its order.
std::vector<net::SocketAddress> resolve_with_system(const std::string& name);

std::unique_ptr<net::OffsiteRooms> start_offsite(const std::vector<net::PeerEntry>& peers,
                                                 const base::Secret<32>& own_secret,
                                                 const OffsiteSettings& settings);

}  // namespace lumenvale::daemon
