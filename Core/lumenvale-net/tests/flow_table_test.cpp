// The flow table behind the access rules: lifetime, the limit with the room that the largest
// holder makes, and a prune that walks the table only when an entry can have expired.
#include <gtest/gtest.h>

#include <algorithm>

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

    // New flows while nothing can have expired: no walk over the table; each takes the place of
    // the least recently seen flow.
    for (std::uint16_t port = 5000; port < 6000; ++port) table.record(flow(port), start + 10s);
    EXPECT_EQ(table.prunes(), 0u);
    EXPECT_EQ(table.size(), max_flows);
    EXPECT_TRUE(table.admit(flow(5000), start + 10s));
    EXPECT_FALSE(table.admit(flow(1000), start + 10s));
    EXPECT_TRUE(table.admit(flow(1001), start + 10s));

    // Refreshing entries does not make a prune due early either; the refreshed flow 1001 is
    // passed over and flow 1002 makes room.
    table.admit(flow(1001), start + 100s);
    table.record(flow(7000), start + 299s);
    EXPECT_EQ(table.prunes(), 0u);
    EXPECT_TRUE(table.admit(flow(1001), start + 299s));
    EXPECT_FALSE(table.admit(flow(1002), start + 299s));

    // Once the oldest can have expired one prune runs: flows 1003 and 1004 (300 s old or more)
    // go, flow 1005 is a millisecond short of 300 s, and the new flow then finds room.
    const Time later_on = start + 300s + 1004ms;
    table.record(flow(8000), later_on);
    EXPECT_EQ(table.prunes(), 1u);
    EXPECT_EQ(table.size(), max_flows - 1);
    EXPECT_TRUE(table.admit(flow(8000), later_on));
    EXPECT_TRUE(table.admit(flow(1001), later_on));
    EXPECT_FALSE(table.admit(flow(1003), later_on));
    EXPECT_FALSE(table.admit(flow(1004), later_on));
    EXPECT_TRUE(table.admit(flow(1005), later_on));
}

TEST(FlowTable, AFullTableMakesRoomFromThePeerThatHoldsTheMost) {
    const Ipv4Address many{10, 77, 1, 2}, few{10, 77, 3, 4}, newcomer{10, 77, 5, 6};
    auto with = [](const Ipv4Address& peer, std::uint16_t port) {
        return FlowKey{peer, port, 17, 53};
    };
    FlowTable table;
    const Time start = Time{} + 1h;
    // `few` holds the oldest flows of all; `many` holds the rest of the table.
    for (std::uint16_t port = 1; port <= 10; ++port) table.record(with(few, port), start);
    for (std::uint16_t port = 1; port <= max_flows - 10; ++port) {
        table.record(with(many, port), start + port * 1ms);
    }
    table.admit(with(many, 1), start + 10s);  // seen again: no longer its oldest

    struct Case {
        const char* what;
        FlowKey added;
        FlowKey gone;
    };
    const Case cases[] = {
        {"a new peer", with(newcomer, 1), with(many, 2)},
        {"the small holder", with(few, 11), with(many, 3)},
        {"the large holder itself", with(many, 60000), with(many, 4)},
    };
    for (const auto& c : cases) {
        table.record(c.added, start + 20s);
        EXPECT_EQ(table.size(), max_flows) << c.what;
        EXPECT_TRUE(table.admit(c.added, start + 20s)) << c.what;
        EXPECT_FALSE(table.admit(c.gone, start + 20s)) << c.what;
    }
    EXPECT_TRUE(table.admit(with(many, 1), start + 20s));
    EXPECT_EQ(table.held_by(few), 11u);
    EXPECT_EQ(table.held_by(newcomer), 1u);
    EXPECT_EQ(table.held_by(many), max_flows - 12);

    // Once both hold the same share, room comes from either, never from a peer with less.
    FlowTable even;
    for (std::uint16_t port = 1; port <= max_flows / 2; ++port) {
        even.record(with(many, port), start);
        even.record(with(few, port), start);
    }
    for (std::uint16_t port = 1; port <= 100; ++port) even.record(with(newcomer, port), start);
    EXPECT_EQ(even.held_by(newcomer), 100u);
    EXPECT_EQ(even.held_by(many) + even.held_by(few), max_flows - 100);
    EXPECT_LE(std::max(even.held_by(many), even.held_by(few)) -
                  std::min(even.held_by(many), even.held_by(few)),
              1u);
}

}  // namespace
}  // namespace lumenvale::net
