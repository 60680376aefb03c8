// Feeds arbitrary messages to WireGuard sessions: a fresh one that has never shaken hands and
// one with an established session, raw or as bit changes to genuine messages (so the fuzzer
// also reaches the paths behind the MAC and AEAD checks), and the responder's peek.
//
// Input: byte 0 picks the scenario; the rest is split into messages at each 0xFF 0xFE pair.
#include <cstddef>
#include <cstdint>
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

// Runs one message through the session, following the flush protocol, and checks that every
// answer stays inside the output buffer.
void feed(Session& session, base::ByteView message) {
    base::Bytes out(65535);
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
    const std::uint8_t scenario = data[0] % 4;
    const std::vector<base::Bytes> messages = split(data + 1, size - 1);
    FixedSessionPair pair(11);
    base::Bytes buffer(2048);
    const base::Bytes initiation = datagram(pair.a->initiate_handshake(buffer, true));

    if (scenario == 0) {  // a fresh responder, and the pure peek
        for (const auto& message : messages) {
            (void)peek_initiator(pair.b_key, message);
            feed(*pair.b, message);
        }
        return 0;
    }
    // Establish the session: initiation, response, confirming keepalive.
    const base::Bytes response = datagram(pair.b->decapsulate({}, initiation, buffer));
    const base::Bytes keepalive = datagram(pair.a->decapsulate({}, response, buffer));
    feed(*pair.b, keepalive);
    base::Bytes packet(60, 0x11);
    packet[0] = 0x45;
    packet[3] = 60;
    const base::Bytes transport = datagram(pair.a->encapsulate(packet, buffer));

    for (const auto& message : messages) {
        if (scenario == 1) {  // arbitrary bytes to an established session, both ends
            feed(*pair.b, message);
            feed(*pair.a, message);
            continue;
        }
        // Changes XORed into a genuine message: transport data or an initiation.
        base::Bytes changed = scenario == 2 ? transport : initiation;
        for (std::size_t i = 0; i < message.size() && i < changed.size(); ++i)
            changed[i] ^= message[i];
        if (message.size() > changed.size()) changed.resize(message.size());
        feed(*pair.b, changed);
        (void)peek_initiator(pair.b_key, changed);
    }
    // Time passes: every timer path runs against the state the messages left.
    for (int i = 0; i < 4; ++i) {
        pair.clock.advance(std::chrono::seconds{70});
        (void)pair.a->update_timers(buffer);
        (void)pair.b->update_timers(buffer);
    }
    return 0;
}
