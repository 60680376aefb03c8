// Numbers, labels and message layouts of the WireGuard protocol, named once for every
// wireguard_* module: Noise names, MAC labels, message types with their sizes and field
// offsets, and the timer and counter limits that govern key rotation.
// Constants only; any thread may read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumenvale::net::wireguard {

using namespace std::chrono_literals;

// ---- Noise names and labels
inline constexpr std::string_view noise_construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view noise_identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view label_mac1 = "mac1----";
inline constexpr std::string_view label_cookie = "cookie--";

// ---- message types (first byte; the next three bytes are zero)
inline constexpr std::uint32_t message_handshake_initiation = 1;
inline constexpr std::uint32_t message_handshake_response = 2;
inline constexpr std::uint32_t message_cookie_reply = 3;
inline constexpr std::uint32_t message_transport_data = 4;

// ---- sizes in bytes
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t mac_size = 16;
inline constexpr std::size_t timestamp_size = 12;
inline constexpr std::size_t cookie_size = 16;
inline constexpr std::size_t cookie_nonce_size = 24;
inline constexpr std::size_t handshake_initiation_size = 148;
inline constexpr std::size_t handshake_response_size = 92;
inline constexpr std::size_t cookie_reply_size = 64;
inline constexpr std::size_t transport_header_size = 16;
inline constexpr std::size_t transport_min_size = transport_header_size + tag_size;  // keepalive
inline constexpr std::size_t transport_padding = 16;

// ---- field offsets
// Handshake initiation: type, sender index, ephemeral, encrypted static, encrypted timestamp,
// mac1, mac2.
inline constexpr std::size_t initiation_sender_offset = 4;
inline constexpr std::size_t initiation_ephemeral_offset = 8;
inline constexpr std::size_t initiation_static_offset = 40;
inline constexpr std::size_t initiation_static_size = key_size + tag_size;
inline constexpr std::size_t initiation_timestamp_offset = 88;
inline constexpr std::size_t initiation_timestamp_size = timestamp_size + tag_size;
// Handshake response: type, sender index, receiver index, ephemeral, encrypted nothing, macs.
inline constexpr std::size_t response_sender_offset = 4;
inline constexpr std::size_t response_receiver_offset = 8;
inline constexpr std::size_t response_ephemeral_offset = 12;
inline constexpr std::size_t response_empty_offset = 44;
// Cookie reply: type, receiver index, nonce, encrypted cookie.
inline constexpr std::size_t cookie_receiver_offset = 4;
inline constexpr std::size_t cookie_nonce_offset = 8;
inline constexpr std::size_t cookie_encrypted_offset = 32;
// Transport data: type, receiver index, counter, encrypted packet.
inline constexpr std::size_t transport_receiver_offset = 4;
inline constexpr std::size_t transport_counter_offset = 8;

// ---- limits of a key pair
inline constexpr std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t reject_after_messages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
// Bits of the sliding window of received counters.
inline constexpr std::size_t replay_window_blocks = 128;
inline constexpr std::size_t replay_window_bits = (replay_window_blocks - 1) * 64;

// ---- timers
inline constexpr std::chrono::nanoseconds rekey_after_time = 120s;
inline constexpr std::chrono::nanoseconds reject_after_time = 180s;
inline constexpr std::chrono::nanoseconds rekey_attempt_time = 90s;
inline constexpr std::chrono::nanoseconds rekey_timeout = 5s;
inline constexpr std::chrono::milliseconds rekey_timeout_jitter_max = 333ms;
inline constexpr std::chrono::nanoseconds keepalive_timeout = 10s;
inline constexpr std::chrono::nanoseconds cookie_refresh_time = 120s;
// Key material is wiped when no handshake has completed for this long.
inline constexpr std::chrono::nanoseconds zero_keys_after = 3 * reject_after_time;
// An initiator rekeys on receipt when its key pair is this old, so that it never has to
// wait for the peer to start a handshake before its keys expire.
inline constexpr std::chrono::nanoseconds rekey_on_receive_after =
    reject_after_time - keepalive_timeout - rekey_timeout;
inline constexpr int max_handshake_attempts = static_cast<int>(rekey_attempt_time / rekey_timeout);

// ---- the session's own limits
// Inner packets held while no key pair can send; the oldest is dropped beyond this. One
// datagram of the node can need 901 fragments before the first handshake completes, and all of
// them must survive the wait.
inline constexpr std::size_t max_held_packets = 1024;
// The inner MTU padding stops at: a padded packet never grows past it.
inline constexpr std::size_t default_tunnel_mtu = 1420;
// The largest inner packet a session carries (the IPv4 and IPv6 length fields allow no more).
inline constexpr std::size_t max_inner_packet_size = 65535;
// Room the send path needs around an inner packet in the caller's buffer to seal it in place:
// the transport header before it, and padding and the tag after it.
inline constexpr std::size_t send_headroom = transport_header_size;
inline constexpr std::size_t send_tailroom = transport_padding - 1 + tag_size;
// The largest datagram any call of a session produces (a transport message of the largest
// inner packet); a buffer of this size serves every answer.
inline constexpr std::size_t max_datagram_size =
    send_headroom + max_inner_packet_size + send_tailroom;
// TAI64N timestamps are rounded down to a multiple of this, so an initiation does not tell
// the precise time of the machine that sent it.
inline constexpr std::chrono::nanoseconds timestamp_granularity{std::int64_t{1} << 24};
// Initiations from one peer closer together than this are dropped.
inline constexpr std::chrono::nanoseconds handshake_initiation_min_interval = 20ms;

// ---- the handshake gate (node-wide)
// Handshake messages per second above which a responder asks for cookies; it stays under load
// for `under_load_linger` after the rate last reached this.
inline constexpr std::uint32_t handshakes_per_second_under_load = 20;
inline constexpr std::chrono::nanoseconds under_load_linger = 1s;
// The per-source bucket: messages per second and burst.
inline constexpr std::uint32_t handshakes_per_source_per_second = 20;
inline constexpr std::uint32_t handshake_burst_per_source = 5;
// Sources whose buckets the gate keeps at once.
inline constexpr std::size_t max_gate_senders = 4096;

// ---- reporting refusals
// Refused datagrams are counted and summarised at most once per this interval.
inline constexpr std::chrono::nanoseconds refusal_report_interval = 10s;

}  // namespace lumenvale::net::wireguard
