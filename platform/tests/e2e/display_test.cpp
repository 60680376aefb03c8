// The displays of a real X server: RandR monitors as outputs, their geometry and density, and
// the screen boxes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/src/display.h"
#include "platform/tests/support/xvfb.h"

namespace lumenvale::platform {
namespace {

using testing::Xvfb;

std::u16string utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

TEST(Displays, OneScreenIsOneOutputCoveringIt) {
    Xvfb x(1920, 1080);
    ASSERT_TRUE(x.ready()) << x.failure();
    auto outputs = system_displays()->enumerate_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_TRUE(outputs[0].description.has_value());
    const auto& description = *outputs[0].description;
    EXPECT_EQ(description.device_name, utf16("screen"));
    EXPECT_EQ(description.desktop, (DesktopRect{0, 0, 1920, 1080}));
    EXPECT_TRUE(description.attached_to_desktop);
    EXPECT_EQ(description.rotation, mode_rotation::identity);
    EXPECT_EQ(virtual_screen(), (ScreenBox{0, 0, 1920, 1080}));
    EXPECT_EQ(primary_screen(), (ScreenBox{0, 0, 1920, 1080}));
}

TEST(Displays, MonitorsAddedWithXrandrAreOutputsWithTheirOwnGeometry) {
    Xvfb x(3360, 1080);
    ASSERT_TRUE(x.ready()) << x.failure();
    ASSERT_EQ(x.run("xrandr --setmonitor first 1920/508x1080/286+0+0 screen"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor second 1440/254x900/159+1920+0 none"), 0);

    auto outputs = system_displays()->enumerate_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    std::optional<OutputDescription> first, second;
    for (const auto& output : outputs) {
        ASSERT_TRUE(output.description.has_value());
        if (output.description->device_name == utf16("first")) first = *output.description;
        if (output.description->device_name == utf16("second")) second = *output.description;
    }
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->desktop, (DesktopRect{0, 0, 1920, 1080}));
    EXPECT_EQ(second->desktop, (DesktopRect{1920, 0, 3360, 900}));
    EXPECT_NE(first->monitor, second->monitor);

    // Density from the sizes in millimetres: 1920 px on 508 mm and 1440 px on 254 mm.
    EXPECT_EQ(system_displays()->monitor_dpi(first->monitor), 96u);
    EXPECT_EQ(system_displays()->monitor_dpi(second->monitor), 144u);

    EXPECT_EQ(virtual_screen(), (ScreenBox{0, 0, 3360, 1080}));
    EXPECT_EQ(primary_screen(), (ScreenBox{0, 0, 1920, 1080}));

    ASSERT_EQ(x.run("xrandr --delmonitor second"), 0);
    EXPECT_EQ(system_displays()->enumerate_outputs().size(), 1u);
}

TEST(Displays, TheDesktopsChosenDensityWinsOverTheMonitors) {
    Xvfb x(1920, 1080);
    ASSERT_TRUE(x.ready()) << x.failure();
    auto outputs = system_displays()->enumerate_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(x.run("echo 'Xft.dpi: 120' | xrdb -nocpp -merge"), 0);
    EXPECT_EQ(system_displays()->monitor_dpi(outputs[0].description->monitor), 120u);
}

TEST(Displays, NoDisplayMeansNoOutputsAndNoBoxes) {
    Xvfb x(640, 480);
    ASSERT_TRUE(x.ready()) << x.failure();
    x.stop();
    EXPECT_TRUE(system_displays()->enumerate_outputs().empty());
    EXPECT_FALSE(virtual_screen().has_value());
    EXPECT_FALSE(primary_screen().has_value());
    ::unsetenv("DISPLAY");
    EXPECT_TRUE(system_displays()->enumerate_outputs().empty());
}

}  // namespace
}  // namespace lumenvale::platform
