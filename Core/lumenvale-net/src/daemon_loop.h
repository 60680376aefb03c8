// `run_daemon`, the body of the private-network daemon: it prepares the service folder's key
// and configuration, the node, the adapter and the names, then moves IPv4 packets between the
// adapter and the node, carries the packets of the offsite relay rooms, steps the node, and every
// 2 s reloads changed files, saves remembered paths, rewrites the hosts-file names and publishes
// status.json. It returns when the stop flag is set, and with the fatal message when something
// it cannot do without fails (the caller ends the process with it).
//
// Between passes it waits until the node's next deadline, the next upkeep or expiry, a packet on
// the node's sockets or the adapter, or the wake (stop, an offsite event) — whichever comes
// first — so an idle daemon sleeps instead of polling.
//
// Everything runs on the calling thread; only the stop flag, the wake and the offsite channel
// are shared with other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_files.h"
#include "lumenvale-net/src/daemon_log.h"
#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/net_system.h"
#include "lumenvale-net/src/offsite_channel.h"
#include "lumenvale-net/src/tun_adapter.h"

namespace lumenvale::net {

inline constexpr std::size_t adapter_reads_per_pass = 256;
// Datagrams the loop lets the node queue from the adapter's packets before sending them.
inline constexpr std::size_t datagrams_per_send = 64;
inline constexpr std::chrono::milliseconds failed_pass_pause{50};
inline constexpr std::chrono::seconds failing_time_limit{10};
inline constexpr std::chrono::seconds upkeep_interval{2};
inline constexpr std::chrono::seconds room_candidates_interval{15};

// What another thread uses to end the loop's wait: the stop request and the offsite channel.
class LoopWake {
  public:
    virtual ~LoopWake() = default;
    // What the loop waits on.
    virtual NativeSocket handle() const = 0;
    // Makes the handle readable; safe from any thread (and, on the platform's side, from a
    // signal handler).
    virtual void signal() = 0;
    // Reads what made the handle readable.
    virtual void drain() = 0;
};

// The offsite relay rooms of one configuration: the events they send the loop, and the senders
// of the rooms that are up. Dropping it ends the rooms.
class OffsiteRooms {
  public:
    virtual ~OffsiteRooms() = default;
    OffsiteChannel channel;
    std::unordered_map<PeerKey, std::shared_ptr<RoomSender>, ByteArrayHash> senders;
    std::optional<Time> next_candidates;
};

// Starts the rooms of the peers marked offsite; none when the program runs no rooms.
using OffsiteStarter = std::function<std::unique_ptr<OffsiteRooms>(
    const std::vector<PeerEntry>& peers, const base::Secret<32>& key)>;

struct DaemonEnvironment {
    DaemonFiles* files = nullptr;
    NetSystem* system = nullptr;
    TunSystem* tun = nullptr;
    const base::Clock* clock = nullptr;
    base::Random* random = nullptr;
    DaemonLog* log = nullptr;
    LoopWake* wake = nullptr;
    const std::atomic<bool>* stop_requested = nullptr;
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::uint64_t process_id = 0;
    OffsiteStarter start_offsite;  // may be empty
    // Called once the adapter is up, with the folder (the network-category step).
    std::function<void(const std::filesystem::path& folder, TunAdapter& adapter)> adapter_up;
    // Called after every pass, for tests that watch the loop (may be empty).
    std::function<void()> after_pass;
};

std::expected<void, std::string> run_daemon(const std::filesystem::path& folder,
                                            const std::optional<std::filesystem::path>& hosts,
                                            DaemonEnvironment& environment);

}  // namespace lumenvale::net
