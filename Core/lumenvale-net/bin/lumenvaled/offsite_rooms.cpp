#include "lumenvale-net/bin/lumenvaled/offsite_rooms.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"

namespace lumenvale::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a room waits before it tries again to put an event into a full channel.
constexpr std::chrono::milliseconds full_channel_pause{2};

using PacketChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  base::Bytes)>;

// The run loop's end of a room's packet channel. The room's task owns the channel: once its
// session is over, or the runtime is gone, every datagram is refused.
class ChannelSender final : public net::RoomSender {
  public:
    explicit ChannelSender(std::weak_ptr<PacketChannel> channel) : channel_(std::move(channel)) {}
    bool try_send(base::Bytes datagram) override {
        const auto channel = channel_.lock();
        return channel && channel->try_send(boost::system::error_code{}, std::move(datagram));
    }

  private:
    std::weak_ptr<PacketChannel> channel_;
};

// Where the STUN job delivers: the event channel while the rooms live, nothing afterwards.
struct StunSink {
    std::mutex mutex;
    net::OffsiteChannel* channel = nullptr;
};

class NetworkRuntime final : public net::OffsiteRooms {
  public:
    explicit NetworkRuntime(OffsiteSettings settings_in)
        : settings(std::move(settings_in)), work_(asio::make_work_guard(io_)) {}
    ~NetworkRuntime() override {
        {
            std::lock_guard lock(stun->mutex);
            stun->channel = nullptr;
        }
        channel.close();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        // The tasks are destroyed with the runtime, wherever they wait.
    }
    void start_threads() {
        for (std::size_t i = 0; i < network_runtime_threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    asio::io_context& io() { return io_; }
    std::shared_ptr<StunSink> stun = std::make_shared<StunSink>();
    const OffsiteSettings settings;  // the rooms' own copy

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(use_tuple);
}

// Puts `event` into the channel, waiting while it is full.
asio::awaitable<void> send_event(net::OffsiteChannel& channel, const net::OffsiteEvent& event) {
    while (!channel.push(event)) co_await sleep_for(full_channel_pause);
}

struct Room {
    RoomPlan plan;
    const OffsiteSettings* settings;
    net::OffsiteChannel* events;
};

// One open session: datagrams out, messages in, keep-alive pings; ends on the first failure.
asio::awaitable<std::string> run_session(Room& room, RelayRoom& relay, PacketChannel& packets) {
    const RoomTimings& times = room.settings->timings;
    auto last_heard = std::make_shared<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::now());
    relay.stream().control_callback(
        [last_heard](boost::beast::websocket::frame_type, boost::beast::string_view) {
            *last_heard = std::chrono::steady_clock::now();
        });
    // Why the session ended: the first side that ends it says why (the other then only meets
    // the closed connection).
    std::string why;
    const auto end_because = [&why](std::string text) {
        if (why.empty()) why = std::move(text);
    };

    // The session's three tasks: the reader, the sender of datagrams and the keeper of the
    // keep-alive. The first to end stops the others. The sender's wait on the packet channel is
    // never cancelled: Boost 1.81 leaves a buffered channel refusing every try_send once a
    // waiting receive is cancelled, until the next receive starts, so a receive raced against a
    // timer dropped the datagrams the run loop queued at each tick.
    bool over = false;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto stop = [&] {
        over = true;
        relay.abort();
        packets.close();
        tick.cancel();
    };

    auto reader = [&]() -> asio::awaitable<void> {
        base::Bytes bytes;
        for (;;) {
            auto message = co_await read_relay_message(relay, bytes);
            *last_heard = std::chrono::steady_clock::now();
            if (!message) {
                end_because(message.error());
                break;
            }
            if (message->kind != RelayMessage::Kind::binary) {
                end_because("the relay said " + render_relay_message(*message));
                break;
            }
            // Named: g++ 12 may destroy a temporary of a co_await expression twice.
            const net::OffsiteEvent packet = net::RoomPacket{room.plan.key, std::move(bytes)};
            co_await send_event(*room.events, packet);
            bytes = base::Bytes();
        }
        stop();
    };
    auto sender = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [error, datagram] = co_await packets.async_receive(use_tuple);
            if (error) break;  // closed: another task ended the session
            if (auto sent = co_await relay.write(datagram); !sent) {
                end_because(sent.error());
                break;
            }
        }
        stop();
    };
    auto keeper = [&]() -> asio::awaitable<void> {
        auto next_tick = std::chrono::steady_clock::now();  // the first tick at once
        while (!over) {
            tick.expires_at(next_tick);
            co_await tick.async_wait(use_tuple);
            if (over) break;
            next_tick += times.keep_alive_tick;
            if (std::chrono::steady_clock::now() - *last_heard > times.silence_limit) {
                end_because("the relay was silent");
                break;
            }
            boost::system::error_code error;
            co_await relay.stream().async_ping({}, asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                end_because(error.message());
                break;
            }
        }
        stop();
    };
    co_await (reader() && sender() && keeper());
    relay.stream().control_callback();
    co_return why;
}

asio::awaitable<void> offsite_loop(Room room) {
    const RoomTimings& times = room.settings->timings;
    const RoomEvents& hooks = room.settings->events;
    auto executor = co_await asio::this_coro::executor;
    int backoff = 1;
    for (;;) {
        if (hooks.attempt) hooks.attempt(room.plan.key);
        std::string why;
        auto relay = std::make_shared<RelayRoom>(executor, room.settings->trust);
        // The time limits close the connection; a handler that runs late finds the room gone.
        auto deadline = std::make_shared<asio::steady_timer>(executor, times.connect_limit);
        deadline->async_wait([weak = std::weak_ptr<RelayRoom>(relay)](boost::system::error_code error) {
            if (auto alive = weak.lock(); alive && !error) alive->abort();
        });
        auto opened = co_await relay->open(room.settings->trust.room_url, room.plan.token,
                                           room.plan.role, room_relay_limits);
        if (!opened) {
            why = opened.error();
        } else {
            deadline->expires_after(times.ready_limit);
            deadline->async_wait(
                [weak = std::weak_ptr<RelayRoom>(relay)](boost::system::error_code error) {
                    if (auto alive = weak.lock(); alive && !error) alive->abort();
                });
            auto first = co_await read_first_relay_message(*relay);
            deadline->cancel();
            if (!first) {
                why = first.error();
            } else if (!is_ready_message(*first)) {
                why = "the relay said " + render_relay_message(*first);
            } else {
                backoff = 1;
                auto packets = std::make_shared<PacketChannel>(executor,
                                                               room_packet_channel_capacity);
                const net::OffsiteEvent up =
                    net::RoomUp{room.plan.key, std::make_shared<ChannelSender>(packets)};
                co_await send_event(*room.events, up);
                why = co_await run_session(room, *relay, *packets);
                const net::OffsiteEvent down = net::RoomDown{room.plan.key};
                co_await send_event(*room.events, down);
                packets->close();
            }
        }
        deadline->cancel();
        relay.reset();
        if (hooks.waiting) hooks.waiting(room.plan.key, backoff, why);
        co_await sleep_for(times.backoff_unit * backoff);
        backoff = std::min(backoff * 2, times.backoff_limit);
    }
}

// The blocking job: resolves the names and hands the list over unless the rooms are gone.
void resolve_stun_servers(std::shared_ptr<StunSink> sink, std::vector<std::string> names,
                          std::function<std::vector<net::SocketAddress>(const std::string&)> resolve) {
    net::StunServers servers;
    for (const auto& name : names) {
        auto addresses = resolve(name);
        servers.servers.insert(servers.servers.end(), addresses.begin(), addresses.end());
    }
    for (;;) {
        {
            std::lock_guard lock(sink->mutex);
            if (!sink->channel) return;  // released: the list is dropped
            if (sink->channel->push(servers)) return;
        }
        std::this_thread::sleep_for(full_channel_pause);
    }
}

}  // namespace

RoomTimings RoomTimings::scaled(double factor) const {
    auto scale = [factor](std::chrono::milliseconds time) {
        return std::chrono::milliseconds(
            std::max<std::int64_t>(1, static_cast<std::int64_t>(time.count() * factor)));
    };
    RoomTimings out = *this;
    out.connect_limit = scale(connect_limit);
    out.ready_limit = scale(ready_limit);
    out.keep_alive_tick = scale(keep_alive_tick);
    out.silence_limit = scale(silence_limit);
    out.backoff_unit = scale(backoff_unit);
    return out;
}

std::vector<RoomPlan> plan_rooms(const std::vector<net::PeerEntry>& peers,
                                 const base::Secret<32>& own_secret) {
    std::vector<RoomPlan> plans;
    const base::ByteArray<32> own = base::crypto::x25519_public_key(own_secret);
    for (const net::PeerEntry& peer : peers) {
        if (!peer.offsite) continue;
        const auto key = base::parse_hex_key(peer.public_key);
        if (!key) continue;
        auto shared = base::crypto::x25519(own_secret, *key);
        if (!shared) continue;
        if (*key == own) continue;
        RoomPlan plan;
        plan.key = *key;
        plan.token = relay_bearer_token(room_id_label, shared->view());
        plan.role = std::lexicographical_compare(own.begin(), own.end(), key->begin(), key->end())
                        ? "host"
                        : "client";
        plans.push_back(std::move(plan));
    }
    return plans;
}

std::vector<net::SocketAddress> resolve_with_system(const std::string& name) {
    std::vector<net::SocketAddress> out;
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return out;
    const std::string host = name.substr(0, colon), port = name.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
    for (addrinfo* at = found; at; at = at->ai_next) {
        if (at->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
            net::Ipv4Address ip;
            std::memcpy(ip.data(), &in->sin_addr, 4);
            out.push_back(net::SocketAddress::v4(ip, ntohs(in->sin_port)));
        } else if (at->ai_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
            net::Ipv6Address ip;
            std::memcpy(ip.data(), &in->sin6_addr, 16);
            out.push_back(net::SocketAddress::v6(ip, ntohs(in->sin6_port), 0, in->sin6_scope_id));
        }
    }
    ::freeaddrinfo(found);
    return out;
}

std::unique_ptr<net::OffsiteRooms> start_offsite(const std::vector<net::PeerEntry>& peers,
                                                 const base::Secret<32>& own_secret,
                                                 const OffsiteSettings& settings) {
    auto runtime = std::make_unique<NetworkRuntime>(settings);
    const auto plans = plan_rooms(peers, own_secret);
    for (const RoomPlan& plan : plans) {
        asio::co_spawn(asio::make_strand(runtime->io()),
                       offsite_loop(Room{plan, &runtime->settings, &runtime->channel}),
                       asio::detached);
    }
    if (plans.empty()) {
        runtime->channel.close();  // no room: nothing will ever come
    } else {
        {
            std::lock_guard lock(runtime->stun->mutex);
            runtime->stun->channel = &runtime->channel;
        }
        auto resolve = settings.resolve ? settings.resolve : resolve_with_system;
        std::thread(resolve_stun_servers, runtime->stun, settings.stun_names, resolve)
            .detach();
    }
    runtime->start_threads();
    return runtime;
}

}  // namespace lumenvale::daemon
