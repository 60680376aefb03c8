// Display numbering, names and geometry over a scripted display system.
#include "host/src/screen/screen_streams.h"

#include <gtest/gtest.h>

#include "host/tests/support/scripted_displays.h"

namespace lumenvale::host {
namespace {

using testing::ScriptedDisplays;

TEST(Displays, ThePrimaryComesFirstAndTheRestKeepTheirOrder) {
    ScriptedDisplays system;
    system.outputs = {
        ScriptedDisplays::output(u"\\\\.\\DISPLAY1", {-1920, 0, 0, 1080}),
        ScriptedDisplays::output(u"\\\\.\\DISPLAY2", {0, 0, 2560, 1440}),
        ScriptedDisplays::output(u"\\\\.\\DISPLAY3", {2560, 0, 3840, 1024}),
    };
    auto displays = list_displays(system);
    ASSERT_EQ(displays.size(), 3u);
    // The primary's name still follows its own device name.
    EXPECT_EQ(displays[0], (DisplayInfo{1, "Display 2", 2560, 1440, false}));
    EXPECT_EQ(displays[1], (DisplayInfo{2, "Display 1", 1920, 1080, false}));
    EXPECT_EQ(displays[2], (DisplayInfo{3, "Display 3", 1280, 1024, false}));
}

TEST(Displays, OutputsThatCannotBeReadOrAreDetachedAreSkipped) {
    ScriptedDisplays system;
    auto detached = ScriptedDisplays::output(u"\\\\.\\DISPLAY5", {0, 0, 800, 600});
    detached.description->attached_to_desktop = false;
    platform::EnumeratedOutput unreadable{0, 1, std::unexpected(platform::MediaError{1, "no"})};
    system.outputs = {detached, unreadable,
                      ScriptedDisplays::output(u"\\\\.\\DISPLAY7", {0, 0, 1366, 768})};
    auto displays = list_displays(system);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0], (DisplayInfo{1, "Display 7", 1366, 768, false}));
}

TEST(Displays, Names) {
    struct Case {
        std::u16string device;
        std::size_t position;
        std::string name;
    };
    const Case cases[] = {
        {u"\\\\.\\DISPLAY2", 0, "Display 2"},
        {u"\\\\.\\DISPLAY", 0, "Display "},
        {u"\\\\.\\DISPLAY12", 4, "Display 12"},
        {u"DP-1", 1, "Display 2"},
        {u"screen", 0, "Display 1"},
        {u"", 2, "Display 3"},
        {u"\\\\.\\DISPL", 0, "Display 1"},
        // Only the units before the first 0 count.
        {std::u16string(u"\\\\.\\DISPLAY4\0junk", 17), 0, "Display 4"},
        // An unpaired surrogate becomes U+FFFD; a pair becomes its character.
        {u"\\\\.\\DISPLAY\xD800x", 0, "Display \xEF\xBF\xBDx"},
        {u"\\\\.\\DISPLAY\U0001F600", 0, "Display \xF0\x9F\x98\x80"},
        // At most 32 units are read.
        {u"\\\\.\\DISPLAY" + std::u16string(21, u'9') + u"8", 0, "Display " + std::string(21, '9')},
        // A lower-case prefix is another name.
        {u"\\\\.\\display2", 0, "Display 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_name(c.device, c.position), c.name) << c.name;
    }
}

TEST(Displays, GeometryAndScale) {
    ScriptedDisplays system;
    system.outputs = {
        ScriptedDisplays::output(u"a", {0, 0, 1920, 1080}, 11),
        ScriptedDisplays::output(u"b", {1920, -200, 4480, 1240}, 12),
        ScriptedDisplays::output(u"c", {-800, 0, 0, 600}, 13),
    };
    system.dpi = {{11, 144}, {12, 0}};
    EXPECT_EQ(get_display_geometry(system, 1), (DisplayGeometry{1.5, 0, 0, 1920, 1080}));
    // A DPI of 0 and a failing query both give scale 1.
    EXPECT_EQ(get_display_geometry(system, 2), (DisplayGeometry{1.0, 1920, -200, 2560, 1440}));
    EXPECT_EQ(get_display_geometry(system, 3), (DisplayGeometry{1.0, -800, 0, 800, 600}));
    EXPECT_FALSE(get_display_geometry(system, 0));
    EXPECT_FALSE(get_display_geometry(system, 4));
    system.dpi[13] = 120;
    EXPECT_EQ(get_display_geometry(system, 3)->scale, 1.25);
}

TEST(Displays, NoOutputsAtAll) {
    ScriptedDisplays system;
    EXPECT_TRUE(list_displays(system).empty());
    EXPECT_FALSE(get_display_geometry(system, 1));
}

}  // namespace
}  // namespace lumenvale::host
