// Two computers in network namespaces, each on a private X display: one views and controls the
// other's desktop in the viewer page in Chromium. Driven by desktop_viewer.sh beside this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(DesktopViewer, OneComputerViewsAndControlsTheOther) {
    const std::string command = std::string(LV_SOURCE_DIR) +
                                "/host/tests/netns/desktop_viewer.sh " + LV_DESKTOP_PEER + " " +
                                LV_SCREEN_PAINTER + " " + LV_X_RECORDER + " " + LV_BINARY_DIR +
                                "/host/lumenvale-host " + LV_PHONE_SIMULATOR;
    EXPECT_EQ(std::system(command.c_str()), 0);
}
