// Input end to end: the injector's records played into a private Xvfb display through XTest, as
// received by a real X client of ours (tools/x_event_recorder): a pointer move on the expected
// pixel, a click, a wheel step, Ctrl+C as a chord, typed text with characters beyond the
// keyboard, and Win+L running the screen locker. (A long text is in the slow tests.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "host/tests/support/input_display.h"
#include "host/tests/support/recorders.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::InputEndToEnd;
namespace proto_cases = proto::cases;

TEST_F(InputEndToEnd, PointerClickWheelChordAndText) {
    EXPECT_EQ(geometry, (DisplayGeometry{geometry.scale, 0, 0, 1280, 800}));
    // 0.25 × 1279 = 319.75 and 0.75 × 799 = 599.25: the pixel (320, 599).
    inject(proto_cases::PointerMove{0.25, 0.75});
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::MouseUp{0});
    inject(proto_cases::Scroll{0, 30, false});  // one notch up
    inject(proto_cases::KeyDown{8, 0x02});      // Ctrl+C
    inject(proto_cases::KeyUp{8, 0x02});
    inject(proto_cases::TypeText{"\xC3\xA9\xF0\x9F\x98\x80 ok"});
    const std::vector<std::string> expected = {
        "motion 320 599",
        "button press 1 320 599",
        "button release 1 320 599",
        "button press 4 320 599",
        "button release 4 320 599",
        "key press Control_L 0x0",
        "key press c 0x4",
        "key release c 0x4",
        "key release Control_L 0x4",
        "text \xC3\xA9\xF0\x9F\x98\x80 ok",
    };
    // Typed text may arrive in more than one line; join it for the comparison.
    const auto merge = [](const std::vector<std::string>& lines) {
        std::vector<std::string> merged;
        for (const auto& line : lines) {
            if (line.starts_with("text ") && !merged.empty() && merged.back().starts_with("text "))
                merged.back() += line.substr(5);
            else
                merged.push_back(line);
        }
        return merged;
    };
    // Everything has come once the text is whole (or more lines than expected came).
    EXPECT_TRUE(recorder->wait_until(
        [&](const auto& lines) {
            const auto merged = merge(lines);
            return merged.size() > expected.size() ||
                   (merged.size() == expected.size() && merged.back() == expected.back());
        },
        5s));
    EXPECT_EQ(merge(recorder->take()), expected);

    // A relative nudge from there: 10 points right and 5 down at the display's scale.
    const double scale = geometry.scale > 0 ? geometry.scale : 1.0;
    inject(proto_cases::PointerDelta{10, 5});
    const std::string nudged = "motion " + std::to_string(320 + std::lround(10 * scale)) + " " +
                               std::to_string(599 + std::lround(5 * scale));
    EXPECT_TRUE(recorder->wait_for_line(nudged, 5s)) << "scale " << scale;
}

TEST_F(InputEndToEnd, WindowsLRunsTheScreenLocker) {
    // A screen locker of our own on PATH stands in for the desktop's.
    const auto tools = sandbox.roots.sandbox / "bin";
    std::filesystem::create_directories(tools);
    const auto marker = sandbox.roots.sandbox / "locked";
    {
        std::ofstream script(tools / "xdg-screensaver");
        // Written aside and renamed, so the marker never exists half-written.
        script << "#!/bin/sh\necho \"$1\" > '" << marker.string() << ".new' && mv '"
               << marker.string() << ".new' '" << marker.string() << "'\n";
    }
    std::filesystem::permissions(tools / "xdg-screensaver", std::filesystem::perms(0755));
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);

    inject(proto_cases::KeyDown{56, 0x01});  // Shift held
    inject(proto_cases::KeyDown{37, 0x41});  // Win+L
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }, 5s));
    ::setenv("PATH", old_path.c_str(), 1);
    std::ifstream in(marker);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "lock");
    // Shift was let go before locking, and nothing was typed for the L.
    EXPECT_TRUE(recorder->wait_for_line("key release Shift_L 0x1", 5s));
    for (const auto& line : recorder->lines())
        EXPECT_EQ(line.find(" l "), std::string::npos) << line;
}

}  // namespace
}  // namespace lumenvale::host
