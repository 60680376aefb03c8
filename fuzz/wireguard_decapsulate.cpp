// Feeds arbitrary messages to WireGuard sessions and to the node's handshake gate: a fresh
// session that has never shaken hands and one with an established session, raw or as bit
// changes to genuine messages (so the fuzzer also reaches the paths behind the MAC and AEAD
// checks), and the gate with and without load, from changing source addresses, with its
// admitted initiations handed to the session.
//
// Input: byte 0 picks the scenario (modulo 5) and, with its top bit, lets time pass afterwards in
// the scenarios of an established session; the rest is split into messages at each 0xFF 0xFE
// pair.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/fixed_session_pair.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

using testing::FixedSessionPair;

std::vector<base::Bytes> split(const std::uint8_t* data, std::size_t size) {
    std::vector<base::Bytes> messages(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
            messages.emplace_back();
            ++i;
            continue;
        }
        messages.back().push_back(data[i]);
    }
    return messages;
}

void check_inside(const Packet& packet, const base::Bytes& buffer) {
    if (packet.storage.data() != buffer.data() || packet.offset > buffer.size() ||
        packet.size > buffer.size() - packet.offset) {
        __builtin_trap();
    }
}

SourceAddress source_for(std::size_t i) {
    const std::array<std::uint8_t, 4> address{192, 0, 2, static_cast<std::uint8_t>(i % 3)};
    return SourceAddress::ipv4(address, static_cast<std::uint16_t>(4000 + i % 2));
}

// Runs one message through the session as the node does and checks that every answer stays
// inside the message's buffer and every authenticated answer is one of the kinds that may be.
void feed(Session& session, base::MonotonicTime now, base::ByteView message,
          const SourceAddress& source) {
    base::Bytes buffer(message.begin(), message.end());
    Packet packet{buffer, 0, buffer.size()};
    const Received result = session.decapsulate(now, source, packet);
    check_inside(packet, buffer);
    if (result.kind == ReceiveKind::cookie_reply && packet.size != cookie_reply_size)
        __builtin_trap();
    if (result.flush_held) {
        for (const auto& datagram : session.flush_held(now).datagrams) {
            if (datagram.size() > max_datagram_size) __builtin_trap();
        }
    }
}

// The node's path for an initiation: the gate names the initiator, the session answers.
void through_gate(HandshakeGate& gate, Session& session, base::MonotonicTime now,
                  base::ByteView message, const SourceAddress& source) {
    ByteArray<cookie_reply_size> reply;
    GateResult admitted = gate.admit_initiation(now, source, message, reply);
    if (admitted.verdict != GateVerdict::pass) {
        if (admitted.initiation) __builtin_trap();
        return;
    }
    if (!admitted.initiation || admitted.initiation->initiator() != session.peer_public()) return;
    base::Bytes buffer(message.begin(), message.end());
    Packet packet{buffer, 0, buffer.size()};
    (void)session.receive_initiation(now, std::move(*admitted.initiation), packet);
    check_inside(packet, buffer);
}

base::Bytes bytes_of(const std::optional<ControlDatagram>& datagram) {
    if (!datagram) return {};
    return base::Bytes(datagram->view().begin(), datagram->view().end());
}

// The states every input starts from, made once: each costs several Diffie-Hellman operations,
// while copying one costs none. An input works on copies, so each input meets exactly the same
// state whatever ran before it.
struct StartStates {
    FixedSessionPair fresh{11};  // before any message
    // The node's gate in front of `b`.
    std::unique_ptr<HandshakeGate> gate =
        std::make_unique<HandshakeGate>(fresh.b_key, fresh.random, fresh.clock.now());
    // `a` sent an initiation, not yet answered.
    FixedSessionPair initiated{fresh, 12};
    base::Bytes initiation = bytes_of(initiated.a->initiate_handshake(initiated.clock.now(), true));
    // Handshake done and confirmed; `transport` is a genuine transport message from `a`.
    FixedSessionPair established{fresh, 13};
    base::Bytes transport = establish();
    // As `established`, and `a` has sent a second initiation.
    FixedSessionPair established_initiated{established, 14};
    base::Bytes fresh_initiation = bytes_of(
        established_initiated.a->initiate_handshake(established_initiated.clock.now(), true));

    base::Bytes establish() {
        if (initiation.empty()) __builtin_trap();
        if (!established.handshake()) __builtin_trap();
        base::Bytes packet(60 + send_headroom + send_tailroom, 0x11);
        packet[send_headroom] = 0x45;
        packet[send_headroom + 3] = 60;
        Packet slot{packet, send_headroom, 60};
        if (established.a->encapsulate(established.clock.now(), std::span<Packet>(&slot, 1))
                .sealed != 1) {
            __builtin_trap();
        }
        return base::Bytes(slot.bytes().begin(), slot.bytes().end());
    }
};

const StartStates& start_states() {
    static const StartStates states;
    return states;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t scenario = data[0] % 5;
    const std::vector<base::Bytes> messages = split(data + 1, size - 1);
    const StartStates& start = start_states();
    const FixedSessionPair& from = scenario == 0   ? start.fresh
                                   : scenario == 4 ? start.initiated
                                   : scenario == 3 ? start.established_initiated
                                                   : start.established;
    FixedSessionPair pair(from, 21);
    const auto now = [&] { return pair.clock.now(); };
    const std::unique_ptr<HandshakeGate> gate_owner = start.gate->copy(pair.random);
    HandshakeGate& gate = *gate_owner;

    if (scenario == 0) {  // a fresh responder, and the node's gate in front of it
        for (std::size_t i = 0; i < messages.size(); ++i) {
            through_gate(gate, *pair.b, now(), messages[i], source_for(i));
            feed(*pair.b, now(), messages[i], source_for(i));
        }
        return 0;
    }
    if (scenario == 4) {  // the gate under load: cookies, buckets, and cookie replies read back
        gate.force_under_load(true);
        pair.b->gate().force_under_load(true);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            base::Bytes changed = start.initiation;
            for (std::size_t j = 0; j < messages[i].size() && j < changed.size(); ++j)
                changed[j] ^= messages[i][j];
            ByteArray<cookie_reply_size> reply;
            if (gate.admit(now(), source_for(i), changed, reply) == GateVerdict::cookie_reply)
                feed(*pair.a, now(), reply, {});
            through_gate(gate, *pair.b, now(), changed, source_for(i));
            feed(*pair.b, now(), changed, source_for(i));
            pair.clock.advance(std::chrono::milliseconds{messages[i].empty() ? 1 : messages[i][0]});
        }
        return 0;
    }
    // An established session (scenario 3: `a` has also sent a second initiation).
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (scenario == 1) {  // arbitrary bytes to an established session, both ends
            feed(*pair.b, now(), message, source_for(i));
            feed(*pair.a, now(), message, source_for(i));
            continue;
        }
        // Changes XORed into a genuine message: transport data or an initiation.
        base::Bytes changed = scenario == 2 ? start.transport : start.fresh_initiation;
        for (std::size_t j = 0; j < message.size() && j < changed.size(); ++j)
            changed[j] ^= message[j];
        if (message.size() > changed.size()) changed.resize(message.size());
        feed(*pair.b, now(), changed, source_for(i));
        through_gate(gate, *pair.b, now(), changed, source_for(i));
    }
    // Time passes, when the input asks for it (byte 0's top bit): every timer path runs against
    // the state the messages left. Rekeying there costs new initiations, so inputs that only
    // exercise the messages do not pay for it.
    if ((data[0] & 0x80) == 0) return 0;
    for (int i = 0; i < 4; ++i) {
        pair.clock.advance(std::chrono::seconds{70});
        (void)pair.a->update_timers(now());
        (void)pair.b->update_timers(now());
    }
    return 0;
}
