#include "lumenvale-net/src/stream.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/tcp_stack.h"

namespace lumenvale::net {

namespace {

struct StreamEntry {
    std::unique_ptr<TcpSocket> socket;
    std::uint64_t readable_seen = 0;
    std::uint64_t queued_seen = 0;
    Ipv4Address peer{};
    std::uint16_t local_port = 0;
    bool closed = false;
    bool opened_reported = false;
    bool end_reported = false;
};

bool is_open_state(TcpState s) {
    return s == TcpState::established || s == TcpState::fin_wait1 || s == TcpState::fin_wait2 ||
           s == TcpState::close_wait;
}

bool is_ended_state(TcpState s) {
    return s == TcpState::closed || s == TcpState::close_wait || s == TcpState::closing ||
           s == TcpState::last_ack || s == TcpState::time_wait;
}

bool may_bring_more(TcpState s) {
    return s == TcpState::listen || s == TcpState::syn_sent || s == TcpState::syn_received ||
           s == TcpState::established || s == TcpState::fin_wait1 || s == TcpState::fin_wait2;
}

std::chrono::milliseconds to_ms(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

class TcpStreams final : public StreamStack {
  public:
    TcpStreams(const StreamSettings& settings, const Ipv4Address& address, std::uint64_t seed)
        : settings_(settings) {
        options_.buffer_bytes = settings.buffer_bytes;
        options_.keep_alive = to_ms(settings.keep_alive);
        options_.inactivity = to_ms(settings.inactivity);
        last_local_port_ = static_cast<std::uint16_t>(first_dynamic_port + (seed & 0xffff) % 16000);
        TcpCoreLock lock;
        interface_ = std::make_unique<TcpInterface>(address);
    }

    ~TcpStreams() override {
        TcpCoreLock lock;
        streams_.clear();
        pending_.clear();
        interface_.reset();
    }

    bool queue_packet(base::Bytes packet) override {
        if (receive_queue_.size() >= max_stream_receive_queue) return false;
        receive_queue_.push_back(std::move(packet));
        return true;
    }

    Output step(Time now) override {
        Output output;
        TcpCoreLock lock;
        // The stack takes every packet that arrived, in order, then runs its timers.
        for (auto& packet : receive_queue_) interface_->input(packet);
        receive_queue_.clear();
        TcpInterface::run_timers(now);
        for (auto& [id, entry] : streams_) {
            if (entry.socket->queued() > 0 || entry.closed) entry.socket->flush();
        }
        // Connections the stack accepted become streams waiting for the application.
        for (auto& [port, socket] : pending_) {
            const StreamId id = next_id_++;
            StreamEntry entry;
            entry.peer = socket->remote_address();
            entry.socket = std::move(socket);
            entry.local_port = port;
            entry.opened_reported = true;
            streams_.emplace(id, std::move(entry));
            wakes_.emplace_back(id, stream_opened);
            accept_queues_[port].push_back(id);
            if (std::find(output.accepted_ports.begin(), output.accepted_ports.end(), port) ==
                output.accepted_ports.end()) {
                output.accepted_ports.push_back(port);
            }
        }
        pending_.clear();
        for (auto& [id, entry] : streams_) {
            if (entry.closed) {
                entry.socket->check_inactivity();
                continue;
            }
            const TcpState state = entry.socket->state();
            std::uint32_t flags = 0;
            if (is_open_state(state) && !entry.opened_reported) {
                entry.opened_reported = true;
                flags |= stream_opened | stream_writable;
            }
            const std::uint64_t readable = entry.socket->readable();
            if (readable > entry.readable_seen) flags |= stream_readable;
            if (readable != entry.readable_seen) entry.readable_seen = readable;
            const std::uint64_t queued = entry.socket->queued();
            if (queued < entry.queued_seen) flags |= stream_writable;
            entry.queued_seen = queued;
            if (is_ended_state(state) && readable == 0 && !entry.end_reported) {
                entry.end_reported = true;
                flags |= stream_end;
            }
            if (flags != 0) wakes_.emplace_back(id, flags);
        }
        for (auto it = streams_.begin(); it != streams_.end();) {
            StreamEntry& entry = it->second;
            const TcpState state = entry.socket->state();
            if (entry.closed && (state == TcpState::closed || state == TcpState::time_wait)) {
                entry.socket->release_time_wait();  // lwIP finishes the TimeWait by itself
                it = streams_.erase(it);
            } else {
                ++it;
            }
        }
        output.packets = interface_->take_output();
        return output;
    }

    std::optional<Time> next_poll(Time now) override {
        if (!receive_queue_.empty()) return now;
        TcpCoreLock lock;
        const auto next = TcpInterface::next_timer_run();
        if (!next) return std::nullopt;
        return std::max(now, *next);
    }

    bool has_open_streams() const override {
        return std::any_of(streams_.begin(), streams_.end(),
                           [](const auto& item) { return !item.second.closed; });
    }

    void abort_streams_to(const Ipv4Address& remote) override {
        std::vector<StreamId> ids;
        for (const auto& [id, entry] : streams_) {
            if (entry.peer == remote) ids.push_back(id);
        }
        for (auto& [port, queue] : accept_queues_) {
            std::erase_if(queue, [&](StreamId id) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            });
        }
        for (const StreamId id : ids) abort(id);
    }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_wakes() override {
        return std::exchange(wakes_, {});
    }

    // ---- the calls

    std::int64_t connect(const Ipv4Address& remote, std::uint16_t port) {
        TcpCoreLock lock;
        std::uint16_t local = 0;
        for (std::uint32_t attempt = 0; attempt < local_port_attempts; ++attempt) {
            const std::uint16_t next = last_local_port_ == 65535
                                           ? first_dynamic_port
                                           : static_cast<std::uint16_t>(last_local_port_ + 1);
            last_local_port_ = next;
            if (!port_taken(next)) {
                local = next;
                break;
            }
        }
        if (local == 0) return -3;
        auto socket = TcpSocket::connect(*interface_, local, remote, port, options_);
        if (!socket) return -3;
        const StreamId id = next_id_++;
        StreamEntry entry;
        entry.socket = std::move(socket);
        entry.peer = remote;
        entry.local_port = local;
        streams_.insert_or_assign(id, std::move(entry));
        return static_cast<std::int64_t>(id);
    }

    bool listen(std::uint16_t port) {
        if (port == 0) return false;
        TcpCoreLock lock;
        if (!interface_->listen(port, options_, &TcpStreams::on_accept, this)) return false;
        accept_queues_.try_emplace(port);
        return true;
    }

    // The next waiting id of the port, or 0.
    StreamId next_waiting(std::uint16_t port) {
        auto queue = accept_queues_.find(port);
        if (queue == accept_queues_.end() || queue->second.empty()) return 0;
        const StreamId id = queue->second.front();
        queue->second.pop_front();
        return id;
    }

    StreamEntry* find(StreamId id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

    void abort(StreamId id) {
        StreamEntry* entry = find(id);
        if (!entry || entry->closed) return;
        entry->closed = true;
        TcpCoreLock lock;
        entry->socket->abort();
    }

    StreamCounts counts() const {
        StreamCounts counts;
        counts.streams = streams_.size();
        for (const auto& [port, queue] : accept_queues_) counts.waiting += queue.size();
        counts.last_local_port = last_local_port_;
        return counts;
    }

  private:
    bool port_taken(std::uint16_t port) const {
        if (interface_->listens(port)) return true;
        return std::any_of(streams_.begin(), streams_.end(),
                           [&](const auto& item) { return item.second.local_port == port; });
    }

    static bool on_accept(void* context, std::uint16_t port, std::unique_ptr<TcpSocket> socket) {
        auto* self = static_cast<TcpStreams*>(context);
        std::size_t waiting = 0;
        if (const auto queue = self->accept_queues_.find(port); queue != self->accept_queues_.end())
            waiting = queue->second.size();
        for (const auto& [pending_port, pending] : self->pending_) waiting += pending_port == port;
        if (waiting >= max_waiting_streams) return false;
        self->pending_.emplace_back(port, std::move(socket));
        return true;
    }

    StreamSettings settings_;
    TcpSocket::Options options_;
    std::unique_ptr<TcpInterface> interface_;
    std::deque<base::Bytes> receive_queue_;
    std::map<StreamId, StreamEntry> streams_;
    std::unordered_map<std::uint16_t, std::deque<StreamId>> accept_queues_;
    std::vector<std::pair<std::uint16_t, std::unique_ptr<TcpSocket>>> pending_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> wakes_;
    StreamId next_id_ = 1;
    std::uint16_t last_local_port_ = first_dynamic_port;
};

namespace {

TcpStreams* stack_of(Node& node) {
    return dynamic_cast<TcpStreams*>(node.streams.get());
}

}  // namespace

std::unique_ptr<StreamStack> make_stream_stack(const StreamSettings& settings,
                                               const Ipv4Address& address, base::Random& random) {
    std::uint8_t seed_bytes[8];
    random.fill(seed_bytes);
    std::uint64_t seed = 0;
    for (const std::uint8_t b : seed_bytes) seed = seed << 8 | b;
    return std::make_unique<TcpStreams>(settings, address, seed);
}

std::int64_t connect_stream(Node& node, const PeerKey& peer, std::uint16_t port, Time now) {
    const PeerRecord* record = find_peer(node, peer);
    TcpStreams* stack = stack_of(node);
    if (!record || !stack) return -3;
    const std::int64_t id = stack->connect(record->overlay_ip, port);
    if (id < 0) return id;
    pump_streams(node, now);
    return id;
}

bool listen_streams(Node& node, std::uint16_t port) {
    TcpStreams* stack = stack_of(node);
    return stack && stack->listen(port);
}

std::int64_t accept_stream(Node& node, std::uint16_t port, PeerKey* peer) {
    TcpStreams* stack = stack_of(node);
    if (!stack) return -3;
    for (;;) {
        const StreamId id = stack->next_waiting(port);
        if (id == 0) return 0;
        StreamEntry* entry = stack->find(id);
        if (!entry) return 0;
        const auto owner = node.overlay_index.find(ipv4_number(entry->peer));
        if (owner != node.overlay_index.end() && find_peer(node, owner->second)) {
            if (peer) *peer = owner->second;
            TcpCoreLock lock;
            entry->socket->release_window();  // the next pump announces it
            return static_cast<std::int64_t>(id);
        }
        stack->abort(id);  // from an address that is no peer of ours
    }
}

std::int64_t read_stream(Node& node, std::int64_t stream, base::MutableByteView out, Time now) {
    if (stream < 1 || out.empty()) return -3;
    TcpStreams* stack = stack_of(node);
    if (!stack) return -3;
    StreamEntry* entry = stack->find(static_cast<StreamId>(stream));
    if (!entry || entry->closed) return -3;
    std::size_t count = 0;
    TcpState state;
    {
        TcpCoreLock lock;
        entry->socket->release_window();  // in use: taken up, accepted or not
        if (entry->socket->readable() > 0) {
            count = entry->socket->read(out);
            entry->readable_seen = entry->socket->readable();
        }
        state = entry->socket->state();
    }
    if (count > 0) {
        pump_streams(node, now);
        return static_cast<std::int64_t>(count);
    }
    return may_bring_more(state) ? -1 : -2;
}

std::int64_t write_stream(Node& node, std::int64_t stream, base::ByteView data, Time now) {
    if (stream < 1) return -3;
    if (data.empty()) return 0;
    TcpStreams* stack = stack_of(node);
    if (!stack) return -3;
    StreamEntry* entry = stack->find(static_cast<StreamId>(stream));
    if (!entry || entry->closed) return -3;
    std::size_t taken = 0;
    {
        TcpCoreLock lock;
        entry->socket->release_window();  // in use: taken up, accepted or not
        const TcpState state = entry->socket->state();
        if (state == TcpState::syn_sent || state == TcpState::syn_received) return 0;
        if (state != TcpState::established && state != TcpState::close_wait) return -2;
        taken = entry->socket->write(data);
        entry->queued_seen = entry->socket->queued();
    }
    if (taken > 0) pump_streams(node, now);
    return static_cast<std::int64_t>(taken);
}

bool close_stream(Node& node, StreamId stream, Time now) {
    TcpStreams* stack = stack_of(node);
    if (!stack) return false;
    StreamEntry* entry = stack->find(stream);
    bool closed = false;
    if (entry && !entry->closed) {
        entry->closed = true;
        TcpCoreLock lock;
        entry->socket->close();
        closed = true;
    }
    pump_streams(node, now);
    return closed;
}

std::int64_t get_stream_queued(Node& node, StreamId stream) {
    TcpStreams* stack = stack_of(node);
    if (!stack) return -3;
    StreamEntry* entry = stack->find(stream);
    if (!entry) return -3;
    TcpCoreLock lock;
    return static_cast<std::int64_t>(entry->socket->queued());
}

void abort_stream(Node& node, StreamId stream) {
    if (TcpStreams* stack = stack_of(node)) stack->abort(stream);
}

bool stream_has_bytes(Node& node, StreamId stream) {
    TcpStreams* stack = stack_of(node);
    if (!stack) return false;
    StreamEntry* entry = stack->find(stream);
    if (!entry) return false;
    TcpCoreLock lock;
    return entry->socket->readable() > 0;
}

std::vector<std::pair<StreamId, std::uint32_t>> take_stream_wakes(Node& node) {
    if (!node.streams) return {};
    return node.streams->take_wakes();
}

std::optional<StreamCounts> stream_counts(Node& node) {
    TcpStreams* stack = stack_of(node);
    if (!stack) return std::nullopt;
    return stack->counts();
}

}  // namespace lumenvale::net
