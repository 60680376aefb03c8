// The one way from the offsite relay rooms (which run on threads of their own) to the run loop:
// a bounded channel of `OffsiteEvent`s. A room that comes up hands the loop a `RoomSender`, the
// sending end of the room's own channel, through which the loop passes it datagrams without
// waiting (a full or closed room loses the datagram).
//
// `push` may be called from any thread; `take` only from the run loop's. Pushing wakes the loop
// through the notifier it set.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

inline constexpr std::size_t offsite_channel_capacity = 512;
inline constexpr std::size_t offsite_events_per_pass = 256;

class RoomSender {
  public:
    virtual ~RoomSender() = default;
    // Hands one datagram to the room without waiting; false when it is full or closed.
    virtual bool try_send(base::Bytes datagram) = 0;
};

struct RoomUp {
    PeerKey key{};
    std::shared_ptr<RoomSender> sender;
};
struct RoomPacket {
    PeerKey key{};
    base::Bytes datagram;
};
struct RoomDown {
    PeerKey key{};
};
struct StunServers {
    std::vector<SocketAddress> servers;
};
using OffsiteEvent = std::variant<RoomUp, RoomPacket, RoomDown, StunServers>;

class OffsiteChannel {
  public:
    // False when the channel is full (the event is dropped) or closed.
    bool push(OffsiteEvent event);
    // Up to `limit` events, without waiting.
    std::vector<OffsiteEvent> take(std::size_t limit);
    void close();
    // Called after every push that was accepted (the loop's wake).
    void set_notifier(std::function<void()> notify);

  private:
    std::mutex mutex_;
    std::deque<OffsiteEvent> events_;
    std::function<void()> notify_;
    bool closed_ = false;
};

}  // namespace lumenvale::net
