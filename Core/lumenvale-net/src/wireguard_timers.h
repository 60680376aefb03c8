// The timer rules of a WireGuard session, driven by events named for what happened.
//
// The session reports each event as it happens; `take_due` then tells, one action at a time,
// what has come due: wiping keys, retrying or abandoning a handshake, starting a new one after
// unanswered data, or sending a keepalive. Times come from the caller (the session's clock);
// used by the session's thread only.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/wireguard_constants.h"

namespace lumenvale::net::wireguard {

class Timers {
  public:
    enum class Due {
        none,
        zero_key_material,     // no handshake for three reject intervals: wipe every key
        handshake_give_up,     // retried for the whole rekey attempt time: stop and drop
        handshake_retransmit,  // initiation unanswered for the rekey timeout: send another
        new_handshake,         // data sent but nothing heard back: start a handshake
        send_keepalive,        // data received and nothing sent back: answer with a keepalive
        persistent_keepalive,  // the configured interval passed without any traffic
    };

    explicit Timers(std::optional<std::chrono::nanoseconds> persistent_keepalive);

    // A transport message with a payload (not a keepalive) was sent. `jitter()` gives the random
    // part of the new-handshake deadline; it is called only when this arms that timer, so a
    // stream of data does not draw randomness for every packet.
    template <std::invocable Jitter>
    void data_sent(base::MonotonicTime now, Jitter&& jitter) {
        if (!new_handshake_) new_handshake_ = now + keepalive_timeout + rekey_timeout + jitter();
    }
    // A transport message with a payload (not a keepalive) was received and authenticated.
    void data_received(base::MonotonicTime now);
    // Any authenticated message (transport, keepalive, handshake) was sent.
    void any_authenticated_packet_sent();
    // Any authenticated message (transport, keepalive, handshake) was received.
    void any_authenticated_packet_received();
    // Any authenticated message went either way.
    void any_authenticated_packet_traversal(base::MonotonicTime now);
    // A handshake initiation was sent (first try or retry).
    void handshake_initiated(base::MonotonicTime now, std::chrono::nanoseconds jitter);
    // A handshake completed: the initiator read the response, or the responder received the
    // first message under the new keys.
    void handshake_complete(base::MonotonicTime now);
    // New transport keys were derived (either side).
    void session_derived(base::MonotonicTime now);
    // A new handshake (not a retry) starts its attempt count from zero.
    void reset_handshake_attempts() { handshake_attempts_ = 0; }

    // Takes the first action that has come due and updates the timers for it.
    Due take_due(base::MonotonicTime now);

    std::optional<base::MonotonicTime> last_handshake() const { return last_handshake_; }

  private:
    std::optional<std::chrono::nanoseconds> persistent_keepalive_interval_;
    std::optional<base::MonotonicTime> retransmit_handshake_;
    std::optional<base::MonotonicTime> send_keepalive_;
    std::optional<base::MonotonicTime> new_handshake_;
    std::optional<base::MonotonicTime> zero_key_material_;
    std::optional<base::MonotonicTime> persistent_keepalive_;
    std::optional<base::MonotonicTime> last_handshake_;
    bool keepalive_again_ = false;
    int handshake_attempts_ = 0;
};

}  // namespace lumenvale::net::wireguard
