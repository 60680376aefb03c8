// The phone listener and the connection tasks: one accept task per listening socket, one task
// per accepted connection that runs the connection's whole life: the handshake under its time
// limit, the choice by the handshake's mode, the session's registrations and writer, the trust
// decision or the wait to be paired, the record loop, and the session's end.
//
// Each listener lets at most 32 connections be accepted and not yet through their handshake;
// a further one is closed as soon as it is accepted. Every registration a session takes is
// released by a guard on every path, also when the task is destroyed unfinished.
//
// All of it runs as tasks of the helper's runtime loops; each connection, its record reader and
// its writer run on one strand of one loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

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

// The bound on connections that have not finished their handshake, shared by one listener's
// connection tasks.
class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
  public:
    explicit HandshakeSlots(std::size_t count) : free_(count) {}

    class Permit {
      public:
        Permit() = default;
        explicit Permit(std::shared_ptr<HandshakeSlots> slots) : slots_(std::move(slots)) {}
        ~Permit() { release(); }
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                slots_ = std::move(other.slots_);
            }
            return *this;
        }
        void release() {
            if (slots_) slots_->free_.fetch_add(1);
            slots_.reset();
        }

      private:
        std::shared_ptr<HandshakeSlots> slots_;
    };

    // A permit when one is free, without waiting.
    std::optional<Permit> try_take();
    std::size_t free() const { return free_.load(); }

  private:
    std::atomic<std::size_t> free_;
};

// Accepts phones on `listener` for as long as the runtime runs, each connection onto the next of
// `loops` in turn; `loops` outlives the task.
boost::asio::awaitable<void> accept_phone_connections(boost::asio::ip::tcp::acceptor listener,
                                                      std::shared_ptr<SessionServer> server,
                                                      RuntimeLoops& loops);

// One connection from accept to end; logs "connection from <address> ended: <text>" when the
// session ends with an error.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<SessionServer> server,
                                              HandshakeSlots::Permit permit);

// One session; the error text says why it ended abnormally.
boost::asio::awaitable<std::expected<void, std::string>> run_session(
    std::shared_ptr<SessionServer> server, boost::asio::ip::tcp::socket socket,
    boost::asio::ip::tcp::endpoint peer, HandshakeSlots::Permit permit);

// "192.168.1.20:50000" or "[fe80::1]:50000".
std::string format_peer_address(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace lumenvale::host
