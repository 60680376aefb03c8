#include "lumenvale-net/src/net_runner.h"

#include <algorithm>

#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/status_json.h"
#include "lumenvale-net/src/stream.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t max_wake_reads = 1024;
constexpr std::size_t wake_read_size = 64;
constexpr std::uint32_t runner_sleep_cap_ms = 20;

void drain_wake_socket(SharedNode& shared) {
    std::uint8_t buffer[wake_read_size];
    for (std::size_t i = 0; i < max_wake_reads; ++i) {
        const auto read = shared.wake_socket.receive_from(buffer);
        if (!read && read.error().kind != SocketErrorKind::icmp_left &&
            read.error().kind != SocketErrorKind::interrupted) {
            return;
        }
    }
}

void run_runner(std::shared_ptr<SharedNode> shared, std::uint64_t generation) {
    shared->system->set_current_thread_name(runner_thread_name);
    {
        std::lock_guard guard(shared->identity_lock);
        shared->runner_identity = std::this_thread::get_id();
    }
    while (shared->run.load() && shared->generation.load() == generation) {
        if (!poll_and_step_node(*shared, runner_pass_limit)) {
            std::this_thread::sleep_for(runner_failure_pause);
        }
    }
}

std::vector<SocketAddress> resolve_stun_texts(NetSystem& system,
                                              const std::vector<std::string>& texts) {
    std::vector<SocketAddress> list;
    const auto add = [&](const SocketAddress& address) {
        if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
    };
    for (const auto& text : texts) {
        const auto results = system.resolve_host_port(text);
        const auto v4 =
            std::find_if(results.begin(), results.end(), [](auto& e) { return !e.ipv6; });
        const auto v6 =
            std::find_if(results.begin(), results.end(), [](auto& e) { return e.ipv6; });
        if (v4 != results.end()) add(to_socket_address(*v4));
        if (v6 != results.end()) add(to_socket_address(*v6));
    }
    return list;
}

}  // namespace

void SharedNode::wake() {
    const std::uint8_t byte = 1;
    (void)wake_socket.send({&byte, 1});
}

NodeHandle::~NodeHandle() {
    stop_and_join_runner(*this);
}

std::expected<std::shared_ptr<SharedNode>, std::string> create_shared_node(
    NodeConfig config, std::vector<std::string> stun_texts, NetSystem& system,
    const base::Clock& clock, base::Random& random) {
    auto bound = bind_node(std::move(config), system, clock, random);
    if (!bound) return std::unexpected(bound.error());

    auto wake = system.open_udp(false);
    if (!wake) return std::unexpected(wake.error().text());
    const SocketAddress loopback = SocketAddress::v4({127, 0, 0, 1}, 0);
    if (auto made = wake->bind(to_endpoint(loopback)); !made)
        return std::unexpected(made.error().text());
    if (auto made = wake->set_non_blocking(); !made) return std::unexpected(made.error().text());
    const auto self = wake->local_address();
    if (!self) return std::unexpected(self.error().text());
    if (auto made = wake->connect(*self); !made) return std::unexpected(made.error().text());

    auto shared = std::make_shared<SharedNode>();
    shared->system = &system;
    shared->wake_socket = std::move(*wake);
    shared->locked.bound = std::move(*bound);
    shared->locked.stun_texts = std::move(stun_texts);
    return shared;
}

std::expected<void, SocketError> poll_and_step_node(SharedNode& shared, Duration limit) {
    std::vector<NativeSocket> sockets;
    Duration wait;
    {
        std::lock_guard guard(shared.lock);
        BoundNode& bound = shared.locked.bound;
        if (shared.locked.rebind_requested) {
            shared.locked.rebind_requested = false;
            rebind_sockets(bound);
        }
        const Time now = bound.clock->now();
        wait = std::min(limit, elapsed(next_deadline(bound.node, now), now));
        sockets = node_sockets(bound);
        sockets.push_back(shared.wake_socket.native());
    }
    if (auto polled = poll_sockets(*shared.system, sockets, wait); !polled) return polled;
    drain_wake_socket(shared);

    std::expected<void, SocketError> result;
    std::deque<NodeEvent> events;
    std::deque<ReceivedDatagram> datagrams;
    std::shared_ptr<const EventCallback> on_event;
    std::shared_ptr<const DatagramCallback> on_datagram;
    std::vector<std::pair<StreamWake, std::shared_ptr<const StreamCallback>>> wakes;
    {
        std::lock_guard guard(shared.lock);
        LockedNode& locked = shared.locked;
        result = node_step(locked.bound);
        Node& node = locked.bound.node;
        events.swap(node.events);
        datagrams.swap(node.datagrams);
        while (!node.tun_queue.empty()) {
            if (locked.packets.size() >= max_queued_packets) locked.packets.pop_front();
            locked.packets.push_back(std::move(node.tun_queue.front()));
            node.tun_queue.pop_front();
        }
        // The node's own wakes first, then those the stream calls added; only streams with a
        // callback keep theirs.
        std::vector<StreamWake> all = take_stream_wakes(node);
        all.insert(all.end(), locked.stream_wakes.begin(), locked.stream_wakes.end());
        locked.stream_wakes.clear();
        for (const auto& wake : all) {
            const auto callback = locked.stream_callbacks.find(wake.first);
            if (callback != locked.stream_callbacks.end())
                wakes.emplace_back(wake, callback->second);
        }
        on_event = locked.event_callback;
        on_datagram = locked.datagram_callback;
    }
    if (on_event) {
        for (const auto& event : events) {
            std::string text = node_event_json(event);
            // A text with a NUL inside would reach the application cut short: it is not sent.
            if (text.find('\0') == std::string::npos) (*on_event)(text.c_str());
            base::wipe(text.data(), text.size());
        }
    }
    if (on_datagram) {
        for (const auto& datagram : datagrams) (*on_datagram)(datagram.sender, datagram.message);
    }
    for (const auto& [wake, callback] : wakes) (*callback)(wake.first, wake.second);
    return result;
}

bool start_runner(NodeHandle& handle) {
    {
        std::lock_guard guard(handle.slot_lock);
        if (handle.runner) return true;
        handle.shared->run.store(true);
        const std::uint64_t generation = ++handle.shared->generation;
        try {
            handle.runner.emplace(run_runner, handle.shared, generation);
        } catch (const std::system_error&) {
            handle.shared->run.store(false);
            return false;
        }
    }
    spawn_stun_lookup(handle);
    return true;
}

void stop_and_join_runner(NodeHandle& handle) {
    if (!handle.shared) return;
    handle.shared->run.store(false);
    handle.shared->wake();
    bool on_runner = false;
    {
        std::lock_guard guard(handle.shared->identity_lock);
        on_runner = handle.shared->runner_identity == std::this_thread::get_id();
    }
    std::optional<std::thread> runner;
    {
        std::lock_guard guard(handle.slot_lock);
        runner.swap(handle.runner);
    }
    if (!runner) return;
    if (on_runner) {
        runner->detach();
    } else {
        runner->join();
    }
}

int poll_node_once(NodeHandle* handle, std::uint32_t timeout_ms) {
    if (!handle || !handle->shared) return -1;
    if (handle->shared->run.load()) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds{std::min(timeout_ms, runner_sleep_cap_ms)});
        return 0;
    }
    return poll_and_step_node(*handle->shared, std::chrono::milliseconds{timeout_ms}) ? 0 : -1;
}

void spawn_stun_lookup(NodeHandle& handle) {
    std::vector<std::string> texts;
    {
        std::lock_guard guard(handle.shared->lock);
        texts = handle.shared->locked.stun_texts;
    }
    if (texts.empty()) return;
    std::weak_ptr<SharedNode> weak = handle.shared;
    NetSystem& system = *handle.shared->system;
    try {
        std::thread([texts = std::move(texts), weak = std::move(weak), &system] {
            const auto list = resolve_stun_texts(system, texts);
            if (list.empty()) return;
            const auto shared = weak.lock();
            if (!shared) return;
            {
                std::lock_guard guard(shared->lock);
                Node& node = shared->locked.bound.node;
                std::vector<SocketAddress> current;
                for (const auto& transaction : node.stun_transactions)
                    current.push_back(transaction.server);
                if (current != list)
                    set_stun_servers(node, list, shared->locked.bound.clock->now());
            }
            shared->wake();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the lookup: the node keeps its current STUN servers.
    }
}

}  // namespace lumenvale::net
