// Feeds arbitrary messages to WireGuard sessions: a fresh one that has never shaken hands and
// one with an established session, raw or as bit changes to genuine messages (so the fuzzer
// also reaches the paths behind the MAC and AEAD checks), and the responder's peek.
//
// Input: the low two bits of byte 0 pick the scenario and its upper six bits how far the clock
// then moves (in steps of 10 s, up to 630 s) before both sessions run their timers once, so the
// fuzzer itself chooses which timer path to take; the rest is split into messages at each
// 0xFF 0xFE pair.
//
// Every input starts from new sessions, so a finding reproduces from its input alone. What
// does not depend on the input is made once: the static keys and the output buffer (a fresh,
// zeroed 64 KiB buffer per message cost more than everything else together). A fresh responder
// needs no initiator, so scenario 0 builds only the one session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/wireguard.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net::wireguard;

struct Keys {
    base::Secret<32> a_private, b_private;
    base::ByteArray<32> a_public{}, b_public{};
    Keys() {
        base::FixedRandom random(11);
        a_private = random.secret32();
        b_private = random.secret32();
        a_public = base::crypto::x25519_public_key(a_private);
        b_public = base::crypto::x25519_public_key(b_private);
    }
};

const Keys& keys() {
    static const Keys made;
    return made;
}

// Room for any answer; what a previous input left in it is never read.
base::MutableByteView out_buffer() {
    static base::Bytes buffer(65535);
    return buffer;
}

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

// Runs one message through the session, following the flush protocol, and checks that every
// answer stays inside the output buffer.
void feed(Session& session, base::ByteView message) {
    const base::MutableByteView out = out_buffer();
    const base::ByteArray<4> source{192, 0, 2, 1};
    TunnelResult result = session.decapsulate(source, message, out);
    for (int i = 0; i < 300 && result.answer == TunnelAnswer::write_to_network; ++i) {
        result = session.decapsulate(source, {}, out);
    }
    if (!result.packet.empty() &&
        (result.packet.data() < out.data() ||
         result.packet.data() + result.packet.size() > out.data() + out.size())) {
        __builtin_trap();
    }
}

base::Bytes datagram(const TunnelResult& result) {
    return base::Bytes(result.packet.begin(), result.packet.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t scenario = data[0] & 3;
    const auto time_passing = std::chrono::seconds{10 * (data[0] >> 2)};
    const std::vector<base::Bytes> messages = split(data + 1, size - 1);
    base::ManualClock clock;
    base::FixedRandom random(12);
    auto b = std::make_unique<Session>(
        SessionConfig{keys().b_private.copy(), keys().a_public, {}, {}, 512, nullptr}, clock,
        random);

    if (scenario == 0) {  // a fresh responder, and the pure peek
        for (const auto& message : messages) {
            (void)peek_initiator(keys().b_private, message);
            feed(*b, message);
        }
        clock.advance(time_passing);
        (void)b->update_timers(out_buffer());
        return 0;
    }
    auto a = std::make_unique<Session>(
        SessionConfig{keys().a_private.copy(), keys().b_public, {}, {}, 256, nullptr}, clock,
        random);
    base::Bytes buffer(2048);
    const base::Bytes initiation = datagram(a->initiate_handshake(buffer, true));
    // Establish the session: initiation, response, confirming keepalive.
    const base::Bytes response = datagram(b->decapsulate({}, initiation, buffer));
    const base::Bytes keepalive = datagram(a->decapsulate({}, response, buffer));
    feed(*b, keepalive);
    base::Bytes packet(60, 0x11);
    packet[0] = 0x45;
    packet[3] = 60;
    const base::Bytes transport = datagram(a->encapsulate(packet, buffer));

    for (const auto& message : messages) {
        if (scenario == 1) {  // arbitrary bytes to an established session, both ends
            feed(*b, message);
            feed(*a, message);
            continue;
        }
        // Changes XORed into a genuine message: transport data or an initiation.
        base::Bytes changed = scenario == 2 ? transport : initiation;
        for (std::size_t i = 0; i < message.size() && i < changed.size(); ++i)
            changed[i] ^= message[i];
        if (message.size() > changed.size()) changed.resize(message.size());
        feed(*b, changed);
        (void)peek_initiator(keys().b_private, changed);
    }
    // Time passes: a timer path runs against the state the messages left.
    clock.advance(time_passing);
    (void)a->update_timers(buffer);
    (void)b->update_timers(buffer);
    return 0;
}
