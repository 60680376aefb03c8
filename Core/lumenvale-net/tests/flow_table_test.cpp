// The flow table behind the access rules: lifetime, the limit, and a prune that walks the
// table only when an entry can have expired.
#include <gtest/gtest.h>

#include "lumenvale-net/src/node_access.h"

namespace lumenvale::net {
namespace {

using namespace std::chrono_literals;

FlowKey flow(std::uint16_t port) {
    return FlowKey{{10, 77, 1, 2}, port, 6, 50000};
}

TEST(FlowTable, LiveForLessThan300SecondsAfterTheLastPacket) {
    FlowTable table;
    const Time start = Time{} + 1h;
    table.record(flow(443), start);
    EXPECT_TRUE(table.admit(flow(443), start + 299s));
    EXPECT_TRUE(table.admit(flow(443), start + 598s)) << "the answer refreshed it";
    EXPECT_FALSE(table.admit(flow(443), start + 899s));
    EXPECT_FALSE(table.admit(flow(444), start));
}

TEST(FlowTable, AFullTablePrunesOnlyWhenAnEntryCanHaveExpired) {
    FlowTable table;
    const Time start = Time{} + 1h;
    for (std::uint16_t port = 1; port <= max_flows; ++port)
        table.record(flow(port), start + port * 1ms);
    ASSERT_EQ(table.size(), max_flows);

    // New flows while nothing can have expired: not recorded, and no walk over the table.
    for (std::uint16_t port = 5000; port < 6000; ++port) table.record(flow(port), start + 10s);
    EXPECT_EQ(table.prunes(), 0u);
    EXPECT_EQ(table.size(), max_flows);
    EXPECT_FALSE(table.admit(flow(5000), start + 10s));

    // Refreshing entries does not make a prune due early either.
    table.admit(flow(1), start + 100s);
    table.record(flow(7000), start + 299s);
    EXPECT_EQ(table.prunes(), 0u);

    // Once the oldest can have expired one prune runs: flow 2 (300 s old) goes, flow 1 was
    // refreshed and flow 3 is a millisecond short of 300 s.
    const Time later_on = start + 300s + 2ms;
    table.record(flow(7000), later_on);
    EXPECT_EQ(table.prunes(), 1u);
    EXPECT_TRUE(table.admit(flow(7000), later_on));
    EXPECT_TRUE(table.admit(flow(1), later_on));
    EXPECT_FALSE(table.admit(flow(2), later_on));
    EXPECT_TRUE(table.admit(flow(3), later_on));
    EXPECT_EQ(table.size(), max_flows);
}

}  // namespace
}  // namespace lumenvale::net
