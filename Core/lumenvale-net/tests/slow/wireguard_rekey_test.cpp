// Traffic between our WireGuard session and wireguard-go keeps flowing across a rekey.
#include <gtest/gtest.h>

#include <regex>

#include "lumenvale-net/tests/support/wireguard_interop.h"

namespace lumenvale::net::testing {
namespace {

TEST(WireGuardInteropSlow, PingsCrossTheRekeyAfterTwoMinutesWithoutLoss) {
    WireGuardInterop bed;
    bed.start_driver();
    // 135 s of pings, five a second, started by our side (which therefore rekeys at 120 s).
    const auto result = bed.run_ours(std::string("ping -q -c 675 -i 0.2 -W 3 ") +
                                     WireGuardInterop::their_tunnel_ip);
    ASSERT_EQ(result.status, 0) << result.output;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(result.output, counts,
                                  std::regex(R"((\d+) packets transmitted, (\d+) received)")))
        << result.output;
    EXPECT_EQ(counts[1].str(), "675");
    EXPECT_EQ(counts[2].str(), "675") << result.output;
    // Both sides saw a handshake well after the first one, about 15 s ago.
    const auto ours = bed.our_stats();
    const auto theirs = bed.their_stats();
    EXPECT_GE(ours.handshake_age_ms, 0);
    EXPECT_LT(ours.handshake_age_ms, 60'000);
    EXPECT_GE(theirs.handshake_age_ms, 0);
    EXPECT_LT(theirs.handshake_age_ms, 60'000);
}

}  // namespace
}  // namespace lumenvale::net::testing
