// Overlay streams between two nodes of the network simulator, on its manual clock: the TCP
// stack's timers (retransmission, keep-alive, the inactivity rule) run on the time the node is
// given, so seconds of simulated silence pass in an instant of real time and still count.
#include <gtest/gtest.h>

#include <string>

#include "lumenvale-net/src/stream.h"
#include "lumenvale-net/tests/support/netsim.h"

namespace lumenvale::net::testing {
namespace {

constexpr Ipv4Address public_a{198, 51, 100, 1};
constexpr Ipv4Address public_b{203, 0, 113, 1};
constexpr std::uint16_t port = 7000;

base::ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct StreamPair {
    StreamPair() : net(29) {
        const auto with_streams = [](NodeConfig& c) { c.streams = StreamSettings{}; };
        a = &net.add_node("a", public_a, 41641, std::nullopt, with_streams);
        b = &net.add_node("b", public_b, 41641, std::nullopt, with_streams);
        a->add_peer(*b);
        b->add_peer(*a);
    }

    // What B's end of the stream has received so far (read out as it comes).
    std::string read_b() {
        std::uint8_t buffer[256];
        for (;;) {
            const std::int64_t n = read_stream(b->node(), at_b, buffer, net.now());
            if (n <= 0) {
                last_read_b = n;
                return got_b;
            }
            got_b.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        }
    }

    SimNetwork net;
    SimNode* a = nullptr;
    SimNode* b = nullptr;
    std::int64_t from_a = 0;
    std::int64_t at_b = 0;
    std::string got_b;
    std::int64_t last_read_b = 0;
};

TEST(StreamClock, LostDataIsResentAndASilentPeerEndsTheStreamOnTheNodesClock) {
    StreamPair s;
    ASSERT_TRUE(listen_streams(s.b->node(), port));
    // The first SYN waits for the handshake; the stack's retransmission brings it across.
    s.from_a = connect_stream(s.a->node(), s.b->key(), port, s.net.now());
    ASSERT_GE(s.from_a, 1);
    PeerKey accepted_from{};
    ASSERT_TRUE(s.net.run_until(
        [&] { return (s.at_b = accept_stream(s.b->node(), port, &accepted_from)) > 0; }, 30s));
    EXPECT_EQ(accepted_from, s.a->key());
    ASSERT_TRUE(s.net.run_until(
        [&] { return write_stream(s.a->node(), s.from_a, bytes_of("hello"), s.net.now()) == 5; },
        10s));
    ASSERT_TRUE(s.net.run_until([&] { return s.read_b() == "hello"; }, 10s));

    // Written while the link drops everything: only a retransmission, seconds of the node's
    // time later, can bring it.
    s.net.block_between(public_a, public_b, true);
    ASSERT_EQ(write_stream(s.a->node(), s.from_a, bytes_of(" again"), s.net.now()), 6);
    s.net.run_for(3s);
    EXPECT_EQ(s.read_b(), "hello");
    s.net.block_between(public_a, public_b, false);
    ASSERT_TRUE(s.net.run_until([&] { return s.read_b() == "hello again"; }, 60s));
    // ...and its acknowledgement empties A's send buffer.
    EXPECT_TRUE(s.net.run_until(
        [&] { return get_stream_queued(s.a->node(), static_cast<StreamId>(s.from_a)) == 0; }, 10s));

    // A peer that falls silent: its keep-alives go unanswered and, after the 30 s inactivity
    // time, B's end reports the end and refuses further reads with -2.
    s.net.block_between(public_a, public_b, true);
    const Time silent_since = s.net.now();
    bool end_seen = false;
    ASSERT_TRUE(s.net.run_until(
        [&] {
            for (const auto& [id, flags] : take_stream_wakes(s.b->node())) {
                if (id == static_cast<StreamId>(s.at_b) && (flags & stream_end) != 0)
                    end_seen = true;
            }
            return end_seen;
        },
        120s));
    EXPECT_GE(s.net.now() - silent_since, 25s) << "ended before the keep-alives could fail";
    EXPECT_LE(s.net.now() - silent_since, 40s);
    s.read_b();
    EXPECT_EQ(s.last_read_b, -2);
}

TEST(StreamClock, AStreamNobodyAcceptedHoldsNoMoreThanItsFirstWindow) {
    StreamPair s;
    ASSERT_TRUE(listen_streams(s.b->node(), port));
    s.from_a = connect_stream(s.a->node(), s.b->key(), port, s.net.now());
    ASSERT_GE(s.from_a, 1);
    ASSERT_TRUE(s.net.run_until(
        [&] {
            return stream_counts(s.b->node())->waiting == 1 &&
                   write_stream(s.a->node(), s.from_a, bytes_of("x"), s.net.now()) == 1;
        },
        30s));

    // A sends far more than a window while B's application has not accepted the stream: B
    // acknowledges no more than the window its handshake offered (lwIP's 65535 bytes).
    const std::string data(512 * 1024, 'd');
    ASSERT_EQ(write_stream(s.a->node(), s.from_a, bytes_of(data), s.net.now()),
              static_cast<std::int64_t>(data.size()));
    const std::int64_t written = static_cast<std::int64_t>(data.size()) + 1;
    s.net.run_for(20s);
    const std::int64_t unacknowledged =
        get_stream_queued(s.a->node(), static_cast<StreamId>(s.from_a));
    EXPECT_GE(unacknowledged, written - 65535);

    // Once accepted, the stream takes everything.
    s.at_b = accept_stream(s.b->node(), port, nullptr);
    ASSERT_GE(s.at_b, 1);
    ASSERT_TRUE(s.net.run_until(
        [&] { return s.read_b().size() == static_cast<std::size_t>(written); }, 60s));
    EXPECT_EQ(s.got_b, "x" + data);
    EXPECT_TRUE(s.net.run_until(
        [&] { return get_stream_queued(s.a->node(), static_cast<StreamId>(s.from_a)) == 0; }, 10s));
}

}  // namespace
}  // namespace lumenvale::net::testing
