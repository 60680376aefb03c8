// Two WireGuard sessions wired to each other in one process, on a manual clock, for the
// session tests, and helpers that run one call of a session the way the node does.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/wireguard.h"

namespace lumenvale::net::wireguard::testing {

// An IPv4 packet of `size` bytes (at least 20) whose payload bytes carry `tag`.
base::Bytes ipv4_packet(std::size_t size, std::uint32_t tag);

// What one message did to a session: datagrams to send back (the reply written over the
// message, then every held packet flushed when the session asked for that), inner packets, the
// error when refused, and whether the message was authenticated.
struct Received {
    std::vector<base::Bytes> datagrams;
    std::vector<base::Bytes> inner;
    std::optional<WireGuardError> error;
    ReceiveKind kind = ReceiveKind::refused;
    bool authenticated = false;
};
Received receive(Session& session, base::ByteView message, base::MonotonicTime now,
                 const SourceAddress& source = {});

// Encapsulates one packet in a buffer of its own with exactly the room the send path needs, and
// returns what there is to send, in order: an initiation, the sealed packet, flushed packets.
std::vector<base::Bytes> send_one(Session& session, base::ByteView packet, base::MonotonicTime now);
// The first of those, if any.
std::optional<base::Bytes> first_datagram(Session& session, base::ByteView packet,
                                          base::MonotonicTime now);

std::optional<base::Bytes> bytes_of(const std::optional<ControlDatagram>& datagram);

struct SessionPair {
    explicit SessionPair(std::optional<std::chrono::nanoseconds> keepalive = std::nullopt);

    base::ManualClock clock;
    base::FixedRandom random{7};
    base::Secret<32> a_private;
    base::Secret<32> b_private;
    base::ByteArray<32> a_public{};
    base::ByteArray<32> b_public{};
    std::unique_ptr<Session> a;
    std::unique_ptr<Session> b;

    base::MonotonicTime now() const { return clock.now(); }
    Session& other(const Session& session) { return &session == a.get() ? *b : *a; }

    // Delivers `message` to `to`, then plays every answer back and forth until both sides are
    // quiet; returns the inner packets that reached each side.
    struct Delivered {
        std::vector<base::Bytes> at_a;
        std::vector<base::Bytes> at_b;
        std::vector<WireGuardError> errors;
    };
    Delivered deliver(Session& to, base::ByteView message);
    // Sends an inner packet from `from` and plays the exchange to its end.
    Delivered send(Session& from, base::ByteView packet);
    // Completes a handshake started by `initiator`, with no data.
    void handshake(Session& initiator);
};

}  // namespace lumenvale::net::wireguard::testing
