// The input system's queries and playback against a private Xvfb display: screen metrics, the
// cursor's position after absolute and relative moves, a hidden cursor, the keyboard's repeat
// settings, the system DPI, locking without a locker, and a display server that is replaced.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/input.h"
#include "platform/tests/support/sandbox.h"
#include "platform/tests/support/xvfb.h"

namespace lumenvale::platform {
namespace {

using testing::Xvfb;

InputRecord absolute_move(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    // The injector's own mapping of a pixel to 0..65535.
    return InputRecord::of_mouse(
        MouseInput{static_cast<std::int32_t>(x * 65536LL / width + 1),
                   static_cast<std::int32_t>(y * 65536LL / height + 1), 0,
                   mouse_event::move | mouse_event::virtual_desk | mouse_event::absolute, 0, 0});
}

TEST(InputQueries, MetricsCursorAndMoves) {
    Xvfb xvfb(1280, 800);
    ASSERT_TRUE(xvfb.ready()) << xvfb.failure();
    auto input = system_input();
    EXPECT_EQ(input->system_metric(SystemMetric::virtual_left), 0);
    EXPECT_EQ(input->system_metric(SystemMetric::virtual_top), 0);
    EXPECT_EQ(input->system_metric(SystemMetric::virtual_width), 1280);
    EXPECT_EQ(input->system_metric(SystemMetric::virtual_height), 800);
    EXPECT_EQ(input->system_metric(SystemMetric::screen_width), 1280);
    EXPECT_EQ(input->system_metric(SystemMetric::screen_height), 800);
    EXPECT_EQ(input->clip_cursor(), (ClipRect{0, 0, 1280, 800}));
    EXPECT_EQ(input->cursor_flags(), cursor_showing);

    const InputRecord move = absolute_move(100, 200, 1280, 800);
    EXPECT_EQ(input->send_input({&move, 1}).injected, 1u);
    EXPECT_EQ(input->cursor_position(), (CursorPoint{100, 200}));
    const InputRecord nudge = InputRecord::of_mouse(MouseInput{5, -3, 0, mouse_event::move, 0, 0});
    EXPECT_EQ(input->send_input({&nudge, 1}).injected, 1u);
    EXPECT_EQ(input->cursor_position(), (CursorPoint{105, 197}));
    // The far corner of 0..65535 is the last pixel.
    const InputRecord corner = InputRecord::of_mouse(
        MouseInput{65535, 65535, 0, mouse_event::move | mouse_event::absolute, 0, 0});
    input->send_input({&corner, 1});
    EXPECT_EQ(input->cursor_position(), (CursorPoint{1279, 799}));
}

TEST(InputQueries, AnInvisibleCursorCountsAsHidden) {
    Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ready()) << xvfb.failure();
    // A window of another client covers the screen and gives the pointer a cursor without a
    // visible pixel, as a game or a video player does.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, root, 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect, &attributes);
    const char empty[8] = {};
    const Pixmap blank = XCreateBitmapFromData(display, window, empty, 8, 8);
    XColor black{};
    const Cursor invisible = XCreatePixmapCursor(display, blank, blank, &black, &black, 0, 0);
    XDefineCursor(display, window, invisible);
    XMapRaised(display, window);
    XWarpPointer(display, None, window, 0, 0, 0, 0, 10, 10);
    XSync(display, False);

    auto input = system_input();
    EXPECT_EQ(input->cursor_flags(), 0u);
    XUnmapWindow(display, window);
    XSync(display, False);
    EXPECT_EQ(input->cursor_flags(), cursor_showing);
    XCloseDisplay(display);
}

TEST(InputQueries, KeyboardRepeatSettingsAndDpi) {
    Xvfb xvfb(1280, 800);
    ASSERT_TRUE(xvfb.ready()) << xvfb.failure();
    auto input = system_input();
    struct Case {
        const char* rate;  // xset r rate <delay ms> <per second>
        std::uint32_t delay, speed;
    };
    const Case cases[] = {
        {"250 30", 0, 31},  {"500 2", 1, 0},     {"660 25", 2, 25},  // the X server's own default
        {"1000 16", 3, 15}, {"3000 100", 3, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(xvfb.run(std::string("xset r rate ") + c.rate), 0);
        EXPECT_EQ(input->keyboard_delay(), c.delay);
        EXPECT_EQ(input->keyboard_speed(), c.speed);
    }
    // Without a desktop DPI, the primary monitor's own density; with one, that.
    const std::uint32_t physical = input->dpi_for_system();
    EXPECT_GE(physical, 90u);
    EXPECT_LE(physical, 110u);
    ASSERT_EQ(xvfb.run("echo 'Xft.dpi: 144' | xrdb -merge"), 0);
    EXPECT_EQ(input->dpi_for_system(), 144u);
}

TEST(InputQueries, LockingWithoutALockerSaysSo) {
    testing::Sandbox sandbox;
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", sandbox.roots.sandbox.c_str(), 1);  // holds no screen locker
    auto locked = system_input()->lock_workstation();
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ENOENT);
}

TEST(InputQueries, TheLockerInheritsNoDescriptorOfOurs) {
    testing::Sandbox sandbox;
    // A locker of our own that lists what its descriptors lead to.
    const auto listing = sandbox.roots.sandbox / "descriptors";
    const auto locker = sandbox.roots.sandbox / "xdg-screensaver";
    {
        std::ofstream script(locker);
        script << "#!/bin/sh\nls -l /proc/$$/fd/ > '" << listing.string() << ".new' && mv '"
               << listing.string() << ".new' '" << listing.string() << "'\n";
    }
    std::filesystem::permissions(locker, std::filesystem::perms(0755));
    // A descriptor of ours that a careless start would hand on, as a phone's socket would be.
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0);
    struct stat pipe_status {};
    ASSERT_EQ(::fstat(inheritable[0], &pipe_status), 0);
    const std::string our_pipe = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (sandbox.roots.sandbox.string() + ":" + old_path).c_str(), 1);
    auto locked = system_input()->lock_workstation();
    ::setenv("PATH", old_path.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked && !std::filesystem::exists(listing) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(inheritable[0]);
    ::close(inheritable[1]);
    ASSERT_TRUE(locked.has_value());
    std::ifstream in(listing);
    ASSERT_TRUE(in) << "the locker did not run";
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("descriptors.new"), std::string::npos) << text;  // a listing at all
    EXPECT_EQ(text.find(our_pipe), std::string::npos) << text;
}

TEST(InputQueries, ANewDisplayServerIsFollowed) {
    auto input = system_input();
    const InputRecord move = absolute_move(300, 300, 640, 480);
    {
        Xvfb first(640, 480);
        ASSERT_TRUE(first.ready()) << first.failure();
        EXPECT_EQ(input->send_input({&move, 1}).injected, 1u);
    }
    {
        // Another server, perhaps under the same display name: the connection to the first one
        // is found closed and a new one is made.
        Xvfb second(640, 480);
        ASSERT_TRUE(second.ready()) << second.failure();
        EXPECT_EQ(input->send_input({&move, 1}).injected, 1u);
        EXPECT_EQ(input->cursor_position(), (CursorPoint{300, 300}));
    }
    // No display at all: refused, not a crash.
    EXPECT_EQ(input->send_input({&move, 1}).injected, 0u);
}

}  // namespace
}  // namespace lumenvale::platform
