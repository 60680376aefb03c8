// Fragmented datagrams: cutting, the fragment reader, reassembly with its timing and its memory
// bounds, and the node's send and delivery.
#include <gtest/gtest.h>

#include "lumenvale-net/src/datagram.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

base::Bytes message_of(std::size_t size, std::uint8_t seed = 1) {
    base::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

PeerKey sender(std::uint8_t byte) {
    PeerKey key;
    key.fill(byte);
    return key;
}

TEST(DatagramFragments, CuttingIntoPiecesOf1164Bytes) {
    struct Case {
        std::size_t size;
        std::size_t count;
        std::size_t last;
    };
    const Case cases[] = {
        {0, 1, 0}, {1164, 1, 1164}, {1165, 2, 1}, {1048576, 901, 1048576 - 900 * 1164}};
    for (const auto& c : cases) {
        const auto fragments = cut_into_fragments(7, message_of(c.size));
        ASSERT_EQ(fragments.size(), c.count) << c.size;
        EXPECT_EQ(fragments.back().size(), fragment_header_size + c.last) << c.size;
    }
    const auto two = cut_into_fragments(0x01020304, message_of(1165));
    EXPECT_EQ(base::Bytes(two[1].begin(), two[1].begin() + 8),
              (base::Bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));
}

TEST(DatagramFragments, ReaderRefusesImpossibleCountsAndIndices) {
    const auto header = [](std::uint16_t index, std::uint16_t count) {
        return base::Bytes{0,
                           0,
                           0,
                           1,
                           std::uint8_t(index >> 8),
                           std::uint8_t(index),
                           std::uint8_t(count >> 8),
                           std::uint8_t(count)};
    };
    EXPECT_FALSE(read_fragment(header(0, 0)));
    EXPECT_FALSE(read_fragment(header(0, 902)));
    EXPECT_FALSE(read_fragment(header(3, 3)));
    EXPECT_TRUE(read_fragment(header(900, 901)));
    EXPECT_FALSE(read_fragment(base::Bytes{0, 0, 0, 1, 0, 0, 0}));
    auto long_payload = header(0, 2);
    long_payload.resize(8 + 3000);
    ASSERT_TRUE(read_fragment(long_payload));
    EXPECT_EQ(read_fragment(long_payload)->payload.size(), 3000u) << "longer payloads are kept";
}

// Feeds the fragments of one message, in the given order of indices.
std::optional<base::Bytes> feed(ReassemblyTable& table, const PeerKey& from,
                                const std::vector<base::Bytes>& fragments,
                                const std::vector<std::size_t>& order, Time now) {
    std::optional<base::Bytes> done;
    for (const std::size_t i : order) {
        auto result = table.add(from, *read_fragment(fragments[i]), now);
        if (result) done = std::move(result);
    }
    return done;
}

std::vector<std::size_t> indices(std::size_t count, bool reverse = false) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = reverse ? count - 1 - i : i;
    return order;
}

TEST(DatagramReassembly, OrderDuplicatesAndMismatchedCounts) {
    const Time now = Time{} + 1h;
    ReassemblyTable table;
    const auto message = message_of(5000);
    const auto fragments = cut_into_fragments(9, message);
    EXPECT_EQ(feed(table, sender(1), fragments, indices(fragments.size(), true), now), message);
    EXPECT_EQ(table.entry_count(), 0u);
    EXPECT_EQ(table.pending_bytes(), 0u);

    // A repeated fragment counts once; one claiming another count is ignored.
    EXPECT_FALSE(feed(table, sender(1), fragments, {0, 0, 1, 1, 2, 2}, now));
    auto other_count = fragments[3];
    other_count[7] = 9;
    EXPECT_FALSE(table.add(sender(1), *read_fragment(other_count), now));
    EXPECT_EQ(table.add(sender(1), *read_fragment(fragments[4]), now), std::nullopt);
    EXPECT_EQ(table.add(sender(1), *read_fragment(fragments[3]), now), message);

    // A one-fragment message never touches the table.
    EXPECT_EQ(table.add(sender(1), *read_fragment(cut_into_fragments(10, {})[0]), now),
              base::Bytes{});
    EXPECT_EQ(table.entry_count(), 0u);
}

TEST(DatagramReassembly, The65thUnfinishedMessageOfOneSenderPushesOutTheOldest) {
    Time now = Time{} + 1h;
    ReassemblyTable table;
    const auto message = message_of(2000);
    for (std::uint32_t id = 1; id <= 65; ++id) {
        table.add(sender(1), *read_fragment(cut_into_fragments(id, message)[0]), now);
        now += 1ms;
    }
    EXPECT_EQ(table.entries_of(sender(1)), 64u);
    EXPECT_FALSE(table.add(sender(1), *read_fragment(cut_into_fragments(1, message)[1]), now))
        << "message 1 was pushed out";
    // Its second fragment opened a new entry for id 1, which pushed out id 2.
    EXPECT_EQ(table.add(sender(1), *read_fragment(cut_into_fragments(3, message)[1]), now),
              message);
}

TEST(DatagramReassembly, AMessageIsNeverAllowedBeyondOneMebibyte) {
    const Time now = Time{} + 1h;
    ReassemblyTable table;
    // 901 slots of 1400-byte payloads would hold 1.2 MiB: the entry goes once it would pass 1 MiB.
    base::Bytes fragment{0, 0, 0, 1, 0, 0, 0x03, 0x85};
    fragment.resize(8 + 1400, 0x33);
    const auto add = [&](std::uint16_t index) {
        fragment[4] = std::uint8_t(index >> 8);
        fragment[5] = std::uint8_t(index);
        return table.add(sender(1), *read_fragment(fragment), now);
    };
    const std::uint16_t fitting = 1048576 / 1400;  // 748
    for (std::uint16_t index = 0; index < fitting; ++index) EXPECT_FALSE(add(index));
    EXPECT_EQ(table.entry_count(), 1u);
    EXPECT_FALSE(add(fitting));
    EXPECT_EQ(table.entry_count(), 0u);
    EXPECT_EQ(table.pending_bytes(), 0u);
}

TEST(DatagramReassembly, PerSenderAndPerNodeCapsKeepConformingSendersWorking) {
    const Time now = Time{} + 1h;
    ReassemblyTable table;
    const auto big = message_of(1048576);
    const auto fragments = cut_into_fragments(0, big);
    // Every flooder keeps 10 whole messages but one fragment each in flight.
    const auto flood = [&](const PeerKey& from) {
        for (std::uint32_t id = 1; id <= 10; ++id) {
            const auto mine = cut_into_fragments(id, big);
            for (std::size_t i = 0; i + 1 < mine.size(); ++i)
                table.add(from, *read_fragment(mine[i]), now);
        }
    };
    for (std::uint8_t s = 1; s <= 6; ++s) {
        flood(sender(s));
        EXPECT_LE(table.pending_bytes_of(sender(s)), max_pending_bytes_per_sender);
        EXPECT_LE(table.pending_bytes(), max_pending_bytes_per_node);
    }
    EXPECT_GT(table.pending_bytes(), max_pending_bytes_per_node - 2 * 1048576)
        << "the cap was reached";

    // A conforming sender with one large message still gets it through.
    EXPECT_EQ(feed(table, sender(9), fragments, indices(fragments.size()), now), big);
    // And a flooder's newest unfinished message is still whole enough to complete.
    const auto last = cut_into_fragments(10, big);
    EXPECT_EQ(table.add(sender(6), *read_fragment(last.back()), now), big);
}

// A stream stack that only records what the node gives it.
struct RecordingStreams final : StreamStack {
    bool queue_packet(base::Bytes packet) override {
        packets.push_back(std::move(packet));
        return true;
    }
    Output step(Time) override { return {}; }
    std::optional<Time> next_poll(Time) override { return std::nullopt; }
    bool has_open_streams() const override { return false; }
    void abort_streams_to(const Ipv4Address&) override {}
    std::vector<base::Bytes> packets;
};

TEST(DatagramNode, SendingNeedsTheStreamStackAPeerAndAtMostOneMebibyte) {
    NodeFixture f;
    const PeerKey key = f.add(1);
    EXPECT_FALSE(send_datagram(f.node, key, message_of(10), f.now)) << "no stream stack";
    f.node.streams = std::make_unique<RecordingStreams>();
    EXPECT_FALSE(send_datagram(f.node, f.key(99), message_of(10), f.now)) << "unknown peer";
    EXPECT_FALSE(send_datagram(f.node, key, message_of(1048577), f.now));
    EXPECT_TRUE(send_datagram(f.node, key, message_of(1048576), f.now));
    // Every fragment went to the tunnel and waits there for the first handshake.
    EXPECT_EQ(f.peer(key).session->held_packets(), 901u);
    EXPECT_EQ(f.node.next_datagram_id, 2u);
}

TEST(DatagramNode, UnfinishedMessagesLastLessThanTwoSeconds) {
    NodeFixture f;
    const PeerKey key = f.add(1);
    const auto first = cut_into_fragments(4, message_of(3000, 4));
    const auto second = cut_into_fragments(5, message_of(3000, 5));
    const auto arrive = [&](const std::vector<base::Bytes>& fragments, std::size_t i) {
        handle_datagram_fragment(f.node, key, fragments[i], f.now);
    };
    arrive(first, 0);
    f.advance(1ms);
    arrive(second, 0);
    // The housekeeping pass at 2.000 s after the first message began: it goes, the second
    // (1.999 s old) stays.
    f.advance(1999ms);
    f.tick();
    EXPECT_EQ(f.node.fragments.entry_count(), 1u);
    arrive(first, 1);
    arrive(first, 2);
    EXPECT_TRUE(f.node.datagrams.empty())
        << "the late fragments open an entry that never completes";
    arrive(second, 1);
    arrive(second, 2);
    ASSERT_EQ(f.node.datagrams.size(), 1u);
    EXPECT_EQ(f.node.datagrams.front().message, message_of(3000, 5));
    EXPECT_EQ(f.peer(key).datagrams_received, 1u);
}

TEST(DatagramNode, TheQueueKeepsTheNewest1024) {
    NodeFixture f;
    const PeerKey key = f.add(1);
    for (std::uint32_t id = 1; id <= 1025; ++id) {
        const auto fragment = cut_into_fragments(id, message_of(4, std::uint8_t(id)))[0];
        handle_datagram_fragment(f.node, key, fragment, f.now);
    }
    ASSERT_EQ(f.node.datagrams.size(), 1024u);
    EXPECT_EQ(f.node.datagrams.front().message, message_of(4, 2));
    EXPECT_EQ(f.peer(key).datagrams_received, 1025u);
}

}  // namespace
}  // namespace lumenvale::net
