// Reads arbitrary control-message payloads and candidate lists, checks that whatever reads
// writes back to bytes that read as a message which itself writes and reads back unchanged
// (the first write may normalise: a missing kind byte is written as 255, read as
// "configured"), and hands the payload to the control handler of a
// lighthouse node whose sender is a lighthouse peer (so every message type is acted on).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/control.h"
#include "lumenvale-net/src/node_state.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;

struct Fixture {
    Fixture() {
        NodeConfig config;
        for (std::size_t i = 0; i < 32; ++i)
            config.private_key.data()[i] = static_cast<std::uint8_t>(i);
        config.lighthouse = true;
        node = new_node(std::move(config), now, random);
        for (std::uint8_t i = 1; i <= 2; ++i) {
            PeerSpec peer_spec;
            peer_spec.public_key.fill(i);
            peer_spec.lighthouse = i == 1;
            add_peer(node, peer_spec, now);
        }
    }
    base::FixedRandom random{5};
    Time now = Time{} + std::chrono::hours{1};
    Node node;
    std::uint64_t inputs = 0;
};

std::unique_ptr<Fixture> fixture;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView payload(data, size);
    if (const auto message = read_control_message(payload)) {
        const auto again = read_control_message(write_control_message(*message));
        if (!again) __builtin_trap();
        const auto written = write_control_message(*again);
        if (read_control_message(written) != again) __builtin_trap();
    }
    if (const auto list = read_candidate_list(payload)) {
        base::Bytes written;
        write_candidate_list(*list, written);
        const auto again = read_candidate_list(written);
        if (!again ||
            again->size() != std::min<std::size_t>(list->size(), max_written_candidates)) {
            __builtin_trap();
        }
    }
    if (!fixture || ++fixture->inputs % 5000 == 0) fixture = std::make_unique<Fixture>();
    PeerKey sender;
    sender.fill(1);
    handle_control_message(fixture->node, sender, SocketAddress::v4({198, 51, 100, 1}, 1), payload,
                           fixture->now);
    for (const auto& [key, peer] : fixture->node.peers) {
        if (peer.candidates.size() > max_peer_candidates) __builtin_trap();
    }
    if (fixture->node.peers.size() != 2) __builtin_trap();
    fixture->node.outgoing.clear();
    fixture->node.events.clear();
    return 0;
}
