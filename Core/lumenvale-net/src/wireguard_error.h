// Why the WireGuard session refused a message or a call. Values only; any thread.
#pragma once

#include <string_view>

namespace lumenvale::net::wireguard {

enum class WireGuardError {
    destination_buffer_too_small,
    invalid_message,     // wrong type, size or reserved bytes
    wrong_index,         // receiver index belongs to no handshake or key pair of the session
    wrong_key,           // the initiation's static key is not the peer's
    invalid_mac,         // mac1 (or, under load, mac2) does not match
    invalid_aead_tag,    // decryption failed: bit flips, wrong key
    invalid_counter,     // replayed, too old, or past the message limit
    invalid_timestamp,   // initiation not newer than the last one accepted
    invalid_packet,      // decrypted payload is no IPv4 or IPv6 packet
    unexpected_message,  // a response or cookie with no initiation waiting for it
    expired_session,     // the key pair is too old or used up
    handshake_failed,    // Diffie-Hellman produced the all-zero result
    under_load,          // answered with a cookie reply instead (unauthenticated sender)
    rate_limited,        // the sender's handshake bucket is empty
    handshake_flood,     // an initiation too soon after the last one accepted from the peer
    no_room,             // a packet without the headroom or tailroom the send path needs
};

std::string_view to_string(WireGuardError error);

}  // namespace lumenvale::net::wireguard
