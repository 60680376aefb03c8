// The phone listener and the connection tasks: one accept task per listening socket, one task
// per accepted connection that runs the connection's whole life: the handshake under its time
// limit, the choice by the handshake's mode, the session's registrations and writer, the trust
// decision or the wait to be paired, the record loop, and the session's end.
//
// Each listener lets at most 32 connections be accepted and not yet through their handshake, at
// most a quarter of them from one source (an IPv4 address, or an IPv6 /64). A newcomer that finds
// no place takes the place of the connection that has waited longest since its last handshake
// step (of its own source when that source holds its share), which is closed; so connections
// that sit silent, send half a frame or trickle bytes cannot keep a phone out. A connection
// that fails on its own before it is served (reset while it waited to be accepted) is dropped
// quietly and counted; only a failure of the listening socket itself (out of descriptors or
// memory) pauses accepting. What any stranger can cause once per connection (a connection that
// fails or ends before its handshake, the lines of a device nobody trusts) goes through the
// server's `QuietLog`: a few lines as they are, the rest summed up now and then. Every registration
// a session takes is released by a guard on every path, also when the task is destroyed unfinished.
//
// All of it runs as tasks of the helper's runtime loops; each connection, its record reader and
// its writer run on one strand of one loop.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/src/connection/runtime_loops.h"
#include "host/src/session/server.h"

namespace lumenvale::host {

inline constexpr std::string_view handshake_too_long_text = "the handshake took too long";
inline constexpr std::string_view closed_during_handshake_text = "closed during the handshake";
inline constexpr std::string_view sealed_before_handshake_text =
    "a sealed record before the handshake";
inline constexpr std::string_view unexpected_record_text = "an unexpected record";
inline constexpr std::string_view not_on_network_text = "not on this computer's network";
inline constexpr std::string_view too_many_waiting_text = "too many requests waiting";
inline constexpr std::string_view handshake_gave_way_text =
    "its handshake place went to a newer connection";

// Where a connection comes from, for sharing the handshake places: an IPv4 address (also one
// mapped into IPv6), or the first 64 bits of an IPv6 address.
struct ConnectionSource {
    bool v6 = false;
    std::array<std::uint8_t, 8> bytes{};
    friend bool operator==(const ConnectionSource&, const ConnectionSource&) = default;
};
ConnectionSource connection_source(const boost::asio::ip::address& address);

// The places of one listener's connections that have not finished their handshake, shared by
// the accept task and the connection tasks; any thread.
class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
  public:
    HandshakeSlots(std::size_t count, std::size_t per_source, const base::Clock& clock)
        : count_(count), per_source_(per_source), clock_(clock) {}

    // What a connection in its handshake holds: its place, until it finishes (or gives way).
    class Permit {
      public:
        Permit() = default;
        ~Permit() { release(); }
        Permit(Permit&& other) noexcept
            : slots_(std::move(other.slots_)),
              id_(other.id_),
              eviction_(std::move(other.eviction_)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                slots_ = std::move(other.slots_);
                id_ = other.id_;
                eviction_ = std::move(other.eviction_);
            }
            return *this;
        }
        // A handshake step finished: the connection counts as waiting from now.
        void progressed();
        // `close` is called (once, on any thread) when the place goes to a newer connection; at
        // once when it already has.
        void on_eviction(std::function<void()> close);
        // Whether the place went to a newer connection.
        bool evicted() const;
        void release();

      private:
        friend class HandshakeSlots;
        struct Eviction {
            std::mutex mutex;
            bool evicted = false;
            std::function<void()> close;
        };
        std::weak_ptr<HandshakeSlots> slots_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Eviction> eviction_;
    };

    // A place for a connection from `source`. When the source holds its share, its connection
    // that has waited longest gives way; otherwise, when every place is taken, the connection
    // of any source that has waited longest does. Of those, one that has taken fewer handshake
    // steps gives way first, and then one whose source holds more places.
    Permit take(const boost::asio::ip::address& source);
    // Places taken.
    std::size_t held() const;

  private:
    struct Entry {
        std::uint64_t id = 0;
        ConnectionSource source;
        base::MonotonicTime waiting_since;
        std::uint32_t steps = 0;
        std::shared_ptr<Permit::Eviction> eviction;
    };
    void progressed(std::uint64_t id);
    void release(std::uint64_t id);

    const std::size_t count_;
    const std::size_t per_source_;
    const base::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

// Accepts phones on `listener` for as long as the runtime runs, each connection onto the next of
// `loops` in turn; `loops` outlives the task.
boost::asio::awaitable<void> accept_phone_connections(boost::asio::ip::tcp::acceptor listener,
                                                      std::shared_ptr<SessionServer> server,
                                                      RuntimeLoops& loops);

// One connection from accept to end; logs "connection from <address> ended: <text>" when the
// session ends with an error: as it is for a trusted device, through the server's `quiet_log`
// for any other peer.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<SessionServer> server,
                                              HandshakeSlots::Permit permit);

// Counts, through the server's `quiet_log`, a connection that failed on its own before it could
// be served; no line of its own is written.
void note_failed_connection(SessionServer& server, const boost::asio::any_io_executor& executor,
                            const boost::system::error_code& error);

// Whether an accept error is the failure of one incoming connection (reset or aborted before it
// was taken, or a network error pending on it), as opposed to one of the listening socket.
bool is_connection_failure(const boost::system::error_code& error);

// "192.168.1.20:50000" or "[fe80::1]:50000".
std::string format_peer_address(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace lumenvale::host
