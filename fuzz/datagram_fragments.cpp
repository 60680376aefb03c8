// Feeds arbitrary fragment sequences from a few senders to the reassembly table: the memory it
// holds never passes its caps, and a completed message is never larger than 1 MiB.
//
// Input: records of [sender byte][length byte][that many payload bytes]; the time moves on by
// the sender byte's high bits in milliseconds, and every 64th record expires old entries.
#include <cstddef>
#include <cstdint>

#include "lumenvale-net/src/datagram.h"

using namespace lumenvale;
using namespace lumenvale::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReassemblyTable table;
    Time now = Time{} + std::chrono::hours{1};
    std::size_t at = 0;
    for (std::size_t record = 0; at + 2 <= size; ++record) {
        const std::uint8_t who = data[at];
        const std::size_t length = data[at + 1];
        at += 2;
        const std::size_t take = std::min(length, size - at);
        PeerKey sender{};
        sender[0] = who & 3;
        now += std::chrono::milliseconds{who >> 2};
        if (const auto fragment = read_fragment(base::ByteView(data + at, take))) {
            const auto message = table.add(sender, *fragment, now);
            if (message && message->size() > max_datagram_size) __builtin_trap();
        }
        at += take;
        if (record % 64 == 63) table.expire(now);
        if (table.pending_bytes() > max_pending_bytes_per_node) __builtin_trap();
        if (table.pending_bytes_of(sender) > max_pending_bytes_per_sender) __builtin_trap();
        if (table.entries_of(sender) > max_unfinished_per_sender) __builtin_trap();
    }
    return 0;
}
