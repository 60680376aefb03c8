// Traffic between our WireGuard session and wireguard-go keeps flowing across a rekey, with
// either side as the initiator that rekeys.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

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
    const auto ping = [&](const std::string& options) {
        const std::string command = "ping -q " + options + " ";
        return GetParam().ours_pings
                   ? bed.run_ours(command + WireGuardInterop::their_tunnel_ip)
                   : bed.run_theirs(command + WireGuardInterop::our_tunnel_ip);
    };
    // The first handshake, and when each side says it happened (wall-clock seconds).
    const auto first = ping("-c 1 -W 10");
    ASSERT_EQ(first.status, 0) << first.output;
    // Our driver rewrites its status every 100 ms: wait until both sides report the handshake.
    const auto handshake_time = [](const auto& read) {
        auto stats = read();
        for (int tries = 0; stats.handshake_age_ms < 0 && tries < 300; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
            stats = read();
        }
        EXPECT_GE(stats.handshake_age_ms, 0);
        return static_cast<long long>(std::time(nullptr)) - stats.handshake_age_ms / 1000;
    };
    const auto ours = [&] { return bed.our_stats(); };
    const auto theirs = [&] { return bed.their_stats(); };
    const long long our_first = handshake_time(ours);
    const long long their_first = handshake_time(theirs);

    // 135 s of pings, five a second.
    const auto result = ping("-c 675 -i 0.2 -W 3");
    ASSERT_EQ(result.status, 0) << result.output;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(result.output, counts,
                                  std::regex(R"((\d+) packets transmitted, (\d+) received)")))
        << result.output;
    EXPECT_EQ(counts[1].str(), "675");
    EXPECT_EQ(counts[2].str(), "675") << result.output;
    // Both sides saw a newer handshake than the first one. Its time is not checked against the
    // two minutes: on a loaded machine a handshake that took longer than its retry time is made
    // again, and the two minutes then count from that one.
    EXPECT_GT(handshake_time(ours), our_first + 1);
    EXPECT_GT(handshake_time(theirs), their_first + 1);
}

INSTANTIATE_TEST_SUITE_P(EachSide, WireGuardInteropSlow,
                         ::testing::Values(RekeyCase{"OurSessionInitiates", true},
                                           RekeyCase{"WireGuardGoInitiates", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumenvale::net::testing
