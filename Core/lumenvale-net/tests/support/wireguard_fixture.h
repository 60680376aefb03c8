// Two WireGuard sessions wired to each other in one process, on a manual clock, for the
// session tests and the benchmark-like checks.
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

// What one message did to a session, following the flush protocol: datagrams to send back
// (the first answer and every further one produced by calls with an empty message), inner
// packets, and the error if the answer was one.
struct Received {
    std::vector<base::Bytes> datagrams;
    std::vector<base::Bytes> inner;
    std::optional<WireGuardError> error;
};
Received receive(Session& session, base::ByteView message, base::ByteView source_ip = {});

// Copies a datagram answer out of a result; none for any other answer.
std::optional<base::Bytes> datagram_of(const TunnelResult& result);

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
