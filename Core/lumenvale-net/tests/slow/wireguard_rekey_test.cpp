// Traffic between our WireGuard session and wireguard-go keeps flowing across a rekey, with
// either side as the initiator that rekeys.
#include <gtest/gtest.h>

#include <regex>

#include "lumenvale-net/tests/support/wireguard_interop.h"

namespace lumenvale::net::testing {
namespace {

struct RekeyCase {
    const char* name;
    bool ours_pings;  // the pinging side starts the first handshake and so rekeys at 120 s
};

class WireGuardInteropSlow : public ::testing::TestWithParam<RekeyCase> {};

TEST_P(WireGuardInteropSlow, PingsCrossTheRekeyAfterTwoMinutesWithoutLoss) {
    WireGuardInterop bed;
    bed.start_driver();
    // 135 s of pings, five a second.
    const std::string command = "ping -q -c 675 -i 0.2 -W 3 ";
    const auto result = GetParam().ours_pings
                            ? bed.run_ours(command + WireGuardInterop::their_tunnel_ip)
                            : bed.run_theirs(command + WireGuardInterop::our_tunnel_ip);
    ASSERT_EQ(result.status, 0) << result.output;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(result.output, counts,
                                  std::regex(R"((\d+) packets transmitted, (\d+) received)")))
        << result.output;
    EXPECT_EQ(counts[1].str(), "675");
    EXPECT_EQ(counts[2].str(), "675") << result.output;
    // Both sides saw a handshake well after the first one (which is 135 s old).
    const auto ours = bed.our_stats();
    const auto theirs = bed.their_stats();
    EXPECT_GE(ours.handshake_age_ms, 0);
    EXPECT_LT(ours.handshake_age_ms, 60'000);
    EXPECT_GE(theirs.handshake_age_ms, 0);
    EXPECT_LT(theirs.handshake_age_ms, 60'000);
}

INSTANTIATE_TEST_SUITE_P(EachSide, WireGuardInteropSlow,
                         ::testing::Values(RekeyCase{"OurSessionInitiates", true},
                                           RekeyCase{"WireGuardGoInitiates", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumenvale::net::testing
