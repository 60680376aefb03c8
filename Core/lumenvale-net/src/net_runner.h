// A node shared between threads: the bound node behind one lock, a wake socket (a UDP socket on
// the loopback address connected to itself) that interrupts the poll, and the runner thread
// that repeats poll passes until stopped. A pass waits on the node's sockets and the wake
// socket until the node's next deadline, steps the node, then, outside the lock, hands the
// application the node's events (as JSON text), received datagrams and stream wakes, and moves
// the inner packets for the host into the packet queue.
//
// Lock order: the runner slot lock and the runner identity lock are never held together with
// the node lock, and no lock is held while calling the application. Any thread may call any
// function here; callbacks run on the thread that makes the pass.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumenvale-net/src/net.h"

namespace lumenvale::net {

inline constexpr std::size_t max_queued_packets = 4096;
inline constexpr const char* runner_thread_name = "lumenvale-net";
inline constexpr Duration runner_pass_limit = std::chrono::seconds{1};
inline constexpr Duration runner_failure_pause = std::chrono::milliseconds{50};

// An event as its JSON text (NUL-terminated, valid during the call).
using EventCallback = std::function<void(const char* json)>;
using DatagramCallback = std::function<void(const PeerKey& sender, base::ByteView message)>;
// A stream's readiness: the stream id and its wake flags (stream.h).
using StreamCallback = std::function<void(std::uint64_t stream, std::uint32_t flags)>;
using StreamWake = std::pair<std::uint64_t, std::uint32_t>;

struct LockedNode {
    BoundNode bound;
    std::deque<base::Bytes> packets;      // inner packets for the application, at most 4096
    std::vector<std::string> stun_texts;  // "host:port" entries to resolve
    std::shared_ptr<const EventCallback> event_callback;
    std::shared_ptr<const DatagramCallback> datagram_callback;
    std::unordered_map<std::uint64_t, std::shared_ptr<const StreamCallback>> stream_callbacks;
    std::vector<StreamWake> stream_wakes;  // added by the stream calls for the next pass
    bool rebind_requested = false;
};

struct SharedNode {
    NetSystem* system = nullptr;  // outlives the node and its lookups
    UdpSocket wake_socket;
    std::mutex lock;
    LockedNode locked;  // under `lock`
    std::mutex identity_lock;
    std::optional<std::thread::id> runner_identity;  // under `identity_lock`
    std::atomic<bool> run{false};
    // Bumped by every start: a runner stopped from its own callback that is still finishing
    // its pass ends even when a new runner was started meanwhile.
    std::atomic<std::uint64_t> generation{0};

    // One byte on the wake socket; a failed send is ignored.
    void wake();
};

// What an application holds: the shared node and the runner slot.
struct NodeHandle {
    std::shared_ptr<SharedNode> shared;
    std::mutex slot_lock;
    std::optional<std::thread> runner;  // under `slot_lock`

    ~NodeHandle();
};

// Binds the node and makes the wake socket. Does not start the runner. `system` must outlive the
// node and every lookup it starts; `clock` the node.
std::expected<std::shared_ptr<SharedNode>, std::string> create_shared_node(
    NodeConfig config, std::vector<std::string> stun_texts, NetSystem& system,
    const base::Clock& clock, base::Random& random = base::system_random());

// One pass: poll until the node's deadline or `limit`, step, deliver outside the lock.
std::expected<void, SocketError> poll_and_step_node(SharedNode& shared, Duration limit);

// Starts the runner thread (true also when one runs already); false when the system refuses it.
bool start_runner(NodeHandle& handle);
// Stops the runner and waits for it, except when called on the runner thread itself.
void stop_and_join_runner(NodeHandle& handle);
// One pass with the timeout, or, while the runner runs, a short sleep. 0 or -1.
int poll_node_once(NodeHandle* handle, std::uint32_t timeout_ms);
// Resolves the STUN texts in the background and hands the addresses to the node when they
// changed. The lookup holds only a weak reference.
void spawn_stun_lookup(NodeHandle& handle);

// Runs `work` on the bound node under the lock, then flushes its queued datagrams and wakes
// the runner: the shape of every call an application makes on the node.
template <typename Work>
auto with_node(SharedNode& shared, Work&& work) {
    struct Finish {
        SharedNode& shared;
        ~Finish() { shared.wake(); }
    } finish{shared};
    std::lock_guard guard(shared.lock);
    struct Flush {
        BoundNode& bound;
        ~Flush() { send_queued_packets(bound); }
    } flush{shared.locked.bound};
    return work(shared.locked.bound);
}

}  // namespace lumenvale::net
