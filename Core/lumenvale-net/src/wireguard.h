// A WireGuard tunnel session with one peer: the node keeps one per peer and calls it for every
// packet.
//
// The session seals inner IP packets into transport messages (the send path: `encapsulate`,
// `flush_held`, `initiate_handshake`, `update_timers`) and reads the peer's messages (the
// receive path: `decapsulate`, `receive_initiation`). It runs the handshakes that give it keys,
// rotates key pairs (previous, current, next), holds packets while no key pair can send, and
// keeps the protocol's timers. It sends nothing and reads no clock: the caller passes the time
// of every call and sends what the session hands back.
//
// Packets are worked on in place, in the caller's buffers: a `Packet` names bytes inside a
// buffer, and the send path needs `send_headroom` bytes before each inner packet and
// `send_tailroom` after it, so sealing copies nothing and allocates nothing. Both paths take
// batches. Answers that are not transport messages (initiations, keepalives from the timers)
// come back in a small `ControlDatagram`; the answer to a received handshake message is written
// over that message in its own buffer.
//
// Every result says whether the input was authenticated. Only authenticated input (a handshake
// message that completed, a transport message that opened) may move the peer's endpoint or path
// or count as heard from the peer; a cookie reply, ours or the peer's, proves nothing of the
// kind: anyone who knows a public key can provoke one.
//
// Handshake messages pass the node's `HandshakeGate` (shared by all sessions of a node) before
// any Diffie-Hellman. Key material is wiped when it expires and when the session is destroyed.
//
// Threads: every call locks the session, so its send path and its receive path may run on two
// threads; sessions of different peers run fully in parallel (the gate locks itself, and the
// random generator must be safe to share). Datagrams of the send path must go out in the order
// its calls return them: when the receive path reports `flush_held`, the thread that sends
// calls `flush_held`, so that nothing sealed later overtakes the held packets on the wire.
// `Random` and the gate must outlive the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_cookie.h"
#include "lumenvale-net/src/wireguard_error.h"
#include "lumenvale-net/src/wireguard_gate.h"
#include "lumenvale-net/src/wireguard_keypair.h"
#include "lumenvale-net/src/wireguard_noise.h"
#include "lumenvale-net/src/wireguard_timers.h"

namespace lumenvale::net::wireguard {

// The wall time that goes with one monotonic instant; the session derives the timestamps of its
// initiations from it and the monotonic time of each call.
struct WallAnchor {
    base::MonotonicTime monotonic{};
    base::UtcTime utc{};
};

struct SessionConfig {
    Secret<32> static_private;
    ByteArray<32> peer_public{};
    // None: the all-zero pre-shared key of a handshake without one.
    std::optional<Secret<32>> preshared_key;
    std::optional<std::chrono::nanoseconds> persistent_keepalive;
    // The upper 24 bits name this session and stay; the low 8 bits change with every
    // handshake, so messages of an old handshake never match a new one.
    std::uint32_t local_index = 0;
    // The node's gate; none: the session makes its own.
    std::shared_ptr<HandshakeGate> gate;
    WallAnchor wall_anchor;
    // Inner packets are padded up to a multiple of 16 bytes but never past this.
    std::size_t mtu = default_tunnel_mtu;
};

// Bytes inside a caller's buffer: `storage[offset, offset + size)`.
struct Packet {
    MutableByteView storage;
    std::size_t offset = 0;
    std::size_t size = 0;

    MutableByteView bytes() const { return storage.subspan(offset, size); }
};

// A datagram of at most 148 bytes that the session made: an initiation or a keepalive.
struct ControlDatagram {
    ByteArray<handshake_initiation_size> bytes;
    std::size_t size = 0;

    ByteView view() const { return ByteView(bytes.data(), size); }
};

struct [[nodiscard]] SendResult {
    // The first `sealed` packets of the batch are now transport messages (each `Packet` names
    // its message in the same buffer); send them in order.
    std::size_t sealed = 0;
    // The next `held` packets were copied into the hold queue to wait for a handshake.
    std::size_t held = 0;
    // A handshake initiation to send to the peer.
    std::optional<ControlDatagram> initiation;
    // Keys can send and packets wait: call `flush_held` now.
    bool flush_held = false;
    // Set when a packet could not be taken (`no_room`: not enough headroom or tailroom); it and
    // the packets after it are untouched.
    std::optional<WireGuardError> error;
};

enum class ReceiveKind : std::uint8_t {
    refused,       // dropped; `error` says why
    cookie_reply,  // under load: the buffer holds a cookie reply for the message's source
                   // address and port only (never for the peer's path)
    cookie_taken,  // the peer asked for a cookie; it goes into our next handshake message
    handshake,     // an authenticated handshake message; `reply` may hold the answer
    keepalive,     // an authenticated transport message without payload
    packet,        // an authenticated transport message; the buffer holds the inner packet
};

struct [[nodiscard]] Received {
    ReceiveKind kind = ReceiveKind::refused;
    WireGuardError error{};  // for refused and cookie_reply
    // The message's `Packet` now names a datagram to send: a cookie reply to the source, or a
    // handshake response or keepalive to the peer.
    bool reply = false;
    // Keys became usable while packets wait: call `flush_held` now.
    bool flush_held = false;
    // For a packet: 4 or 6.
    std::uint8_t ip_version = 0;

    // True for input that proves the peer: only this may update its endpoint, path, liveness
    // or statistics.
    bool authenticated() const {
        return kind == ReceiveKind::handshake || kind == ReceiveKind::keepalive ||
               kind == ReceiveKind::packet;
    }
};

struct [[nodiscard]] ReceivedBatch {
    std::size_t authenticated = 0;
    bool flush_held = false;
};

// Held packets sealed for sending, in the order they were held; the buffers are the caller's.
struct [[nodiscard]] HeldDatagrams {
    std::vector<base::Bytes> datagrams;
};

struct [[nodiscard]] TimerResult {
    std::optional<ControlDatagram> datagram;  // an initiation or a keepalive for the peer
    bool flush_held = false;
};

struct [[nodiscard]] SessionStats {
    // None until a handshake has completed.
    std::optional<std::chrono::nanoseconds> time_since_last_handshake;
    std::uint64_t tx_bytes = 0;  // every datagram handed out for the peer
    std::uint64_t rx_bytes = 0;  // every authenticated message from the peer
};

class Session {
  public:
    Session(SessionConfig config, base::Random& random, base::MonotonicTime now);
    // The same with our public key and the static-static agreement kept by the caller (they
    // must be those of `config.static_private` and `config.peer_public`).
    Session(SessionConfig config, base::Random& random, base::MonotonicTime now,
            StaticAgreement agreement);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A second session in the same state as this one (keys, handshake, timers, counters, held
    // packets), drawing from `random` and passing `gate` (none: a copy of this session's gate).
    // For running many inputs against one state, each from the same start.
    std::unique_ptr<Session> copy(base::Random& random, std::shared_ptr<HandshakeGate> gate) const;
    // Takes the state of `other` (as `copy` gives it, gate aside) into this session, keeping its
    // own random generator and gate and reusing its storage: returning to a saved state costs
    // no allocation while the same key pairs are present.
    void copy_state_from(const Session& other);

    // ---- send path

    // Seals each inner packet in place. While no key pair can send (or packets already wait,
    // so that order is kept), the packets are held instead and a handshake initiation may come
    // back; a packet that does not leave `send_headroom` before and `send_tailroom` after it in
    // its buffer stops the batch with `no_room`.
    [[nodiscard]] SendResult encapsulate(base::MonotonicTime now, std::span<Packet> packets);
    // Seals every held packet, in order, once a key pair can send; nothing otherwise.
    [[nodiscard]] HeldDatagrams flush_held(base::MonotonicTime now);
    // A handshake initiation; none when one went out (or a response did) within the rekey
    // timeout and `even_if_in_progress` is false, or when the peer's key cannot shake hands.
    [[nodiscard]] std::optional<ControlDatagram> initiate_handshake(base::MonotonicTime now,
                                                                    bool even_if_in_progress);
    // Runs the timers; yields at most one datagram (an initiation or a keepalive).
    [[nodiscard]] TimerResult update_timers(base::MonotonicTime now);

    // ---- receive path

    // Reads one message from the peer in place. `source` is where it came from (empty when
    // relayed): under load, cookies are bound to it.
    [[nodiscard]] Received decapsulate(base::MonotonicTime now, const SourceAddress& source,
                                       Packet& message);
    // The same for a batch of messages from one source; `results` holds one entry per message.
    [[nodiscard]] ReceivedBatch decapsulate(base::MonotonicTime now, const SourceAddress& source,
                                            std::span<Packet> messages,
                                            std::span<Received> results);
    // Goes on with an initiation the node's gate admitted for this peer (so the gate is not
    // passed twice, nor its Diffie-Hellman repeated). The response is written over `message`.
    [[nodiscard]] Received receive_initiation(base::MonotonicTime now,
                                              AdmittedInitiation initiation, Packet& message);

    // ---- state

    [[nodiscard]] SessionStats stats(base::MonotonicTime now) const;
    // True while any key pair or handshake secret is kept.
    [[nodiscard]] bool has_key_material() const;
    [[nodiscard]] std::size_t held_packets() const;
    const ByteArray<32>& peer_public() const { return handshake_.peer_public(); }
    HandshakeGate& gate() { return *gate_; }
    const HandshakeGate& gate() const { return *gate_; }

  private:
    // Called with `other` locked.
    Session(const Session& other, base::Random& random, std::shared_ptr<HandshakeGate> gate);

    Received receive_locked(base::MonotonicTime now, const SourceAddress& source, Packet& message);
    Received handle_initiation(base::MonotonicTime now, const SourceAddress& source,
                               Packet& message);
    Received answer_initiation(base::MonotonicTime now, OpenedInitiation opened, Packet& message);
    Received handle_response(base::MonotonicTime now, const SourceAddress& source, Packet& message);
    Received handle_cookie_reply(base::MonotonicTime now, const Packet& message);
    Received handle_transport(base::MonotonicTime now, Packet& message);
    std::optional<ControlDatagram> send_initiation(base::MonotonicTime now, bool retry);
    std::optional<ControlDatagram> send_keepalive(base::MonotonicTime now);
    std::optional<ControlDatagram> initiate_locked(base::MonotonicTime now,
                                                   bool even_if_in_progress);
    void sealed_one(base::MonotonicTime now, std::size_t bytes, bool data);
    void hold(ByteView packet);
    bool can_send(base::MonotonicTime now) const;
    bool should_flush(base::MonotonicTime now) const;
    Keypair* keypair_for(std::uint32_t local_index);
    std::uint32_t next_local_index();
    std::chrono::nanoseconds jitter();
    base::UtcTime wall_time(base::MonotonicTime now) const;
    void wipe_key_material();

    struct HeldPacket {
        base::Bytes buffer;  // the packet at `send_headroom`, with room to be sealed in place
        std::size_t size = 0;
    };

    mutable std::mutex mutex_;
    base::Random& random_;
    std::shared_ptr<HandshakeGate> gate_;  // made before `handshake_` takes the private key
    Handshake handshake_;
    MacSigner signer_;
    WallAnchor wall_anchor_;
    std::size_t mtu_;
    Timers timers_;
    std::uint32_t index_base_;
    std::uint32_t index_slot_ = 0;
    std::unique_ptr<Keypair> previous_;
    std::unique_ptr<Keypair> current_;
    std::unique_ptr<Keypair> next_;
    std::deque<HeldPacket> held_;
    std::optional<base::MonotonicTime> last_handshake_sent_;
    bool want_handshake_ = false;
    std::uint64_t tx_bytes_ = 0;
    std::uint64_t rx_bytes_ = 0;
};

}  // namespace lumenvale::net::wireguard
