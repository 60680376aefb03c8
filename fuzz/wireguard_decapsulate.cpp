// Feeds arbitrary messages to WireGuard sessions and to the node's handshake gate: a fresh
// session that has never shaken hands and one with an established session, raw or as bit
// changes to genuine messages (so the fuzzer also reaches the paths behind the MAC and AEAD
// checks), and the gate with and without load, from changing source addresses, with its
// admitted initiations handed to the session.
//
// Input: byte 0 picks the scenario (modulo 5) and, with its top bit, lets time pass afterwards in
// the scenarios of an established session; the rest is split into messages at each 0xFF 0xFE
// pair.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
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

// The messages of an input, as views into it: the bytes between 0xFF 0xFE pairs.
void split(base::ByteView input, std::vector<base::ByteView>& messages) {
    messages.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < input.size(); ++i) {
        if (input[i] == 0xFF && input[i + 1] == 0xFE) {
            messages.push_back(input.subspan(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    messages.push_back(input.subspan(start));
}

// A buffer made once that holds one message at a time, for the session to work on in place.
// AddressSanitizer sees only the message's bytes as addressable (the rest of the buffer and a
// guard before it are poisoned), so a read or write past either end of the message is caught as
// in a buffer of exactly its size, without an allocation per message. A message longer than the
// buffer gets a buffer of its own.
class MessageSlot {
  public:
    MessageSlot() { ASAN_POISON_MEMORY_REGION(guard_.data(), guard_.size()); }

    base::MutableByteView take(std::size_t size) {
        if (size > bytes_.size()) {
            long_.assign(size, 0);
            return long_;
        }
        ASAN_UNPOISON_MEMORY_REGION(bytes_.data(), size);
        ASAN_POISON_MEMORY_REGION(bytes_.data() + size, bytes_.size() - size);
        return base::MutableByteView(bytes_.data(), size);
    }

    base::MutableByteView load(base::ByteView message) {
        const base::MutableByteView slot = take(message.size());
        std::copy(message.begin(), message.end(), slot.begin());
        return slot;
    }

  private:
    alignas(64) std::array<std::uint8_t, 64> guard_{};
    std::array<std::uint8_t, 8192> bytes_{};
    base::Bytes long_;
};

void check_inside(const Packet& packet, base::MutableByteView buffer) {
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
    static MessageSlot slot;
    const base::MutableByteView buffer = slot.load(message);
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
    static MessageSlot slot;
    const base::MutableByteView buffer = slot.load(message);
    Packet packet{buffer, 0, buffer.size()};
    (void)session.receive_initiation(now, std::move(*admitted.initiation), packet);
    check_inside(packet, buffer);
}

// A genuine message with `changes` XORed into it; with `grow`, a longer `changes` extends it
// with zeros to its own length.
base::ByteView changed(base::ByteView genuine, base::ByteView changes, bool grow) {
    static MessageSlot slot;
    const std::size_t size = grow ? std::max(genuine.size(), changes.size()) : genuine.size();
    const base::MutableByteView out = slot.take(size);
    std::fill(std::copy(genuine.begin(), genuine.end(), out.begin()), out.end(), 0);
    for (std::size_t j = 0; j < changes.size() && j < genuine.size(); ++j) out[j] ^= changes[j];
    return out;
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

// Where inputs run: a pair and a node gate made once for each start state, and returned to it
// before each input in the storage they have, so an input allocates nothing to get its state.
struct Workspace {
    Workspace(const FixedSessionPair& start, const HandshakeGate& start_gate)
        : pair(start, 21), gate(start_gate.copy(pair.random)) {}

    void reset(const FixedSessionPair& start, const HandshakeGate& start_gate) {
        pair.copy_state_from(start, 21);
        gate->copy_state_from(start_gate);
    }

    FixedSessionPair pair;
    std::unique_ptr<HandshakeGate> gate;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t scenario = data[0] % 5;
    static std::vector<base::ByteView> messages;
    split(base::ByteView(data + 1, size - 1), messages);
    const StartStates& start = start_states();
    // One workspace per start state: most inputs leave the same key pairs in place as they
    // found, so returning to the state reuses them.
    static std::array<Workspace, 4> workspaces{Workspace(start.fresh, *start.gate),
                                               Workspace(start.initiated, *start.gate),
                                               Workspace(start.established, *start.gate),
                                               Workspace(start.established_initiated, *start.gate)};
    const std::array<const FixedSessionPair*, 4> states{
        &start.fresh, &start.initiated, &start.established, &start.established_initiated};
    constexpr std::array<std::size_t, 5> state_of_scenario{0, 2, 2, 3, 1};
    const std::size_t state = state_of_scenario[scenario];
    Workspace& workspace = workspaces[state];
    workspace.reset(*states[state], *start.gate);
    FixedSessionPair& pair = workspace.pair;
    HandshakeGate& gate = *workspace.gate;
    const auto now = [&] { return pair.clock.now(); };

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
            const base::ByteView initiation = changed(start.initiation, messages[i], false);
            ByteArray<cookie_reply_size> reply;
            if (gate.admit(now(), source_for(i), initiation, reply) == GateVerdict::cookie_reply)
                feed(*pair.a, now(), reply, {});
            through_gate(gate, *pair.b, now(), initiation, source_for(i));
            feed(*pair.b, now(), initiation, source_for(i));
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
        const base::ByteView message_changed =
            changed(scenario == 2 ? start.transport : start.fresh_initiation, message, true);
        feed(*pair.b, now(), message_changed, source_for(i));
        through_gate(gate, *pair.b, now(), message_changed, source_for(i));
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
