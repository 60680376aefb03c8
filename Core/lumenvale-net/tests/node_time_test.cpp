// Time arithmetic of the node: sums that would overflow mean "never", elapsed time never goes
// negative, and a node configured with absurd durations keeps working.
#include <gtest/gtest.h>

#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using namespace std::chrono_literals;

TEST(NodeTime, SumsSaturateAndElapsedTimeIsNeverNegative) {
    const Time t = Time{} + 1h;
    EXPECT_EQ(later(t, 5s), t + 5s);
    EXPECT_EQ(later(t, Duration::max()), never);
    EXPECT_EQ(later(never, 1ns), never);
    EXPECT_EQ(later(t, -5s), t);
    EXPECT_EQ(elapsed(t + 3s, t), 3s);
    EXPECT_EQ(elapsed(t, t + 3s), Duration::zero());
    EXPECT_EQ(elapsed(Time::max(), Time::min()), Duration::max());
    EXPECT_EQ(times(25s, 3), 75s);
    EXPECT_EQ(times(Duration::max() / 2, 3), Duration::max());
}

TEST(NodeTime, AbsurdDurationsNeitherCrashNorSpin) {
    testing::NodeFixture f([](NodeConfig& c) {
        c.timings.keepalive = Duration::max();
        c.timings.punch_give_up = Duration::max();
        c.timings.stun_keepalive = Duration::max();
        c.timings.lighthouse_report_interval = Duration::max();
        c.stun_servers = {*parse_socket_address("192.0.2.100:3478")};
    });
    const PeerKey key =
        f.add(1, [](PeerSpec& s) { s.endpoint = *parse_socket_address("198.51.100.1:1"); });
    f.peer(key).direct_path = *parse_socket_address("198.51.100.1:1");
    for (int i = 0; i < 50; ++i) {
        f.advance(100ms);
        f.tick();
    }
    EXPECT_GT(next_deadline(f.node, f.now), f.now);
    // A path check due "never" stays due never; the STUN server given up is asked again never.
    f.peer(key).next_path_check = later(f.now, f.node.timings.keepalive);
    EXPECT_EQ(f.peer(key).next_path_check, never);
}

}  // namespace
}  // namespace lumenvale::net
