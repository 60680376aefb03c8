// Two computers in network namespaces, each with its own system bus and avahi-daemon: one
// finds the other's desktop-sharing advertisement. Driven by desktop_dns_sd.sh beside this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(DesktopDnsSd, OneComputerFindsTheOther) {
    const std::string command =
        std::string(LV_SOURCE_DIR) + "/host/tests/netns/desktop_dns_sd.sh " + LV_DESKTOP_PEER;
    EXPECT_EQ(std::system(command.c_str()), 0);
}
