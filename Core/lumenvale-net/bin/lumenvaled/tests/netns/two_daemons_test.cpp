// Two real daemons in network namespaces, driven by two_daemons.sh beside this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(TwoDaemons, ReachEachOtherCarryPingTakeChangesAndStop) {
    const std::string command = std::string(LV_SOURCE_DIR) +
                                "/Core/lumenvale-net/bin/lumenvaled/tests/netns/two_daemons.sh " +
                                LV_DAEMON_PROGRAM;
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(TwoDaemons, CarryBulkTcpAndSegmentedUdpIntactBothWays) {
    const std::string command = std::string(LV_SOURCE_DIR) +
                                "/Core/lumenvale-net/bin/lumenvaled/tests/netns/bulk_transfer.sh " +
                                LV_DAEMON_PROGRAM;
    EXPECT_EQ(std::system(command.c_str()), 0);
}

namespace {

int run_lighthouse_bed(const std::string& nat) {
    const std::string command =
        std::string(LV_SOURCE_DIR) +
        "/Core/lumenvale-net/bin/lumenvaled/tests/netns/lighthouse_nat.sh " + LV_DAEMON_PROGRAM +
        " " + nat;
    return std::system(command.c_str());
}

}  // namespace

TEST(LighthouseBed, BehindNatsKeepingTheirMappingTheDevicesMeetDirectly) {
    EXPECT_EQ(run_lighthouse_bed("keeping"), 0);
}

TEST(LighthouseBed, BehindPortRandomisingNatsTheyGoThroughTheLighthousesRelay) {
    EXPECT_EQ(run_lighthouse_bed("random"), 0);
}

TEST(DaemonAndWireguardGo, CarryPingAndIperf3BothWays) {
    const std::string command = std::string(LV_SOURCE_DIR) +
                                "/Core/lumenvale-net/bin/lumenvaled/tests/netns/wireguard_go.sh " +
                                LV_DAEMON_PROGRAM;
    EXPECT_EQ(std::system(command.c_str()), 0);
}
