#include "lumenvale-net/src/wireguard_timers.h"

#include "lumenvale-net/src/wireguard_constants.h"

namespace lumenvale::net::wireguard {

namespace {

bool expired(const std::optional<base::MonotonicTime>& timer, base::MonotonicTime now) {
    return timer && now >= *timer;
}

}  // namespace

Timers::Timers(std::optional<std::chrono::nanoseconds> persistent_keepalive)
    : persistent_keepalive_interval_(persistent_keepalive) {
    if (persistent_keepalive_interval_ && persistent_keepalive_interval_->count() <= 0) {
        persistent_keepalive_interval_.reset();
    }
}

void Timers::data_received(base::MonotonicTime now) {
    if (!send_keepalive_) {
        send_keepalive_ = now + keepalive_timeout;
    } else {
        keepalive_again_ = true;
    }
}

void Timers::any_authenticated_packet_sent() {
    send_keepalive_.reset();
}

void Timers::any_authenticated_packet_received() {
    new_handshake_.reset();
}

void Timers::any_authenticated_packet_traversal(base::MonotonicTime now) {
    if (persistent_keepalive_interval_)
        persistent_keepalive_ = now + *persistent_keepalive_interval_;
}

void Timers::handshake_initiated(base::MonotonicTime now, std::chrono::nanoseconds jitter) {
    retransmit_handshake_ = now + rekey_timeout + jitter;
}

void Timers::handshake_complete(base::MonotonicTime now) {
    retransmit_handshake_.reset();
    handshake_attempts_ = 0;
    last_handshake_ = now;
}

void Timers::session_derived(base::MonotonicTime now) {
    zero_key_material_ = now + zero_keys_after;
}

Timers::Due Timers::take_due(base::MonotonicTime now) {
    if (expired(zero_key_material_, now)) {
        zero_key_material_.reset();
        return Due::zero_key_material;
    }
    if (expired(retransmit_handshake_, now)) {
        retransmit_handshake_.reset();
        if (handshake_attempts_ > max_handshake_attempts) {
            send_keepalive_.reset();
            if (!zero_key_material_) zero_key_material_ = now + zero_keys_after;
            return Due::handshake_give_up;
        }
        ++handshake_attempts_;
        return Due::handshake_retransmit;
    }
    if (expired(new_handshake_, now)) {
        new_handshake_.reset();
        return Due::new_handshake;
    }
    if (expired(send_keepalive_, now)) {
        send_keepalive_.reset();
        if (keepalive_again_) {
            keepalive_again_ = false;
            send_keepalive_ = now + keepalive_timeout;
        }
        return Due::send_keepalive;
    }
    if (expired(persistent_keepalive_, now)) {
        persistent_keepalive_.reset();
        return Due::persistent_keepalive;
    }
    return Due::none;
}

}  // namespace lumenvale::net::wireguard
