// The viewer page in headless Chromium, served by a real page server whose session the test
// plays (viewer_page.py beside this file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/tests/support/sandbox.h"

TEST(ViewerPage, SendsActionsShowsMessagesAndDrawsVideoInChromium) {
    lumenvale::host::testing::Sandbox work;
    const std::string command = "/usr/bin/python3 " + std::string(LV_SOURCE_DIR) +
                                "/host/tests/e2e/viewer_page.py " + LV_PAGE_DOUBLE + " " +
                                work.path().string();
    EXPECT_EQ(std::system(command.c_str()), 0);
}
