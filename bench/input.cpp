// Input injection, from the call to the X event another client receives, beside calling XTest
// directly; on a private Xvfb display.
//
//   scripts/bench input
//
// XTestDirect is the floor: one fake motion, a flush, and the receiving client's MotionNotify.
// InjectorPointerMove is the same pixel reached through the injector (reservation check, input
// desktop, coordinate mapping, the input record, its playback): it should stay within 1.5 times
// XTestDirect. InjectorPointerMoveWithoutDesktopChecks leaves out the two desktop-state checks,
// to show their share.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "host/src/input/input_injector.h"
#include "platform/tests/support/sandbox.h"
#include "platform/tests/support/xvfb.h"

using namespace lumenvale;

namespace {

constexpr int width = 1280, height = 800;

// A display, a client that receives pointer motion over the whole screen, and a connection for
// the direct XTest calls.
struct Scene {
    Scene() {
        if (!xvfb.ready()) return;
        ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1);
        receiver = XOpenDisplay(nullptr);
        sender = XOpenDisplay(nullptr);
        if (receiver == nullptr || sender == nullptr) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask;
        window = XCreateWindow(receiver, DefaultRootWindow(receiver), 0, 0, width, height, 0,
                               CopyFromParent, InputOnly, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(receiver, window);
        XSync(receiver, False);
        ready = true;
    }
    ~Scene() {
        if (sender) XCloseDisplay(sender);
        if (receiver) XCloseDisplay(receiver);
        ::unsetenv("LV_ROOT");
    }

    // Waits for the receiver's motion event at (x, y).
    bool motion_at(int x, int y) {
        for (;;) {
            XEvent event;
            XNextEvent(receiver, &event);
            if (event.type == MotionNotify && event.xmotion.x_root == x &&
                event.xmotion.y_root == y)
                return true;
        }
    }

    platform::testing::Xvfb xvfb{width, height};
    platform::testing::Sandbox sandbox;
    Display* receiver = nullptr;
    Display* sender = nullptr;
    Window window = 0;
    bool ready = false;
};

Scene& scene() {
    static Scene shared;
    return shared;
}

void XTestDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) return state.SkipWithError("no Xvfb");
    int i = 0;
    for (auto _ : state) {
        const int x = 100 + (i++ % 2) * 500;
        XTestFakeMotionEvent(s.sender, DefaultScreen(s.sender), x, 400, CurrentTime);
        XFlush(s.sender);
        s.motion_at(x, 400);
    }
}
BENCHMARK(XTestDirect)->UseRealTime();

void run_injector(benchmark::State& state, host::InputServices services) {
    Scene& s = scene();
    if (!s.ready) return state.SkipWithError("no Xvfb");
    auto injector = host::new_input_injector(std::move(services));
    auto input = host::injector_input_interface(injector);
    const host::DisplayGeometry geometry{1.0, 0, 0, width, height};
    int i = 0;
    for (auto _ : state) {
        // x = 0.078 × 1279 ≈ 100 or 0.469 × 1279 ≈ 600 (the same pixels as XTestDirect).
        const int x = 100 + (i++ % 2) * 500;
        input->inject_input_event(
            proto::cases::PointerMove{static_cast<double>(x) / (width - 1), 400.0 / (height - 1)},
            geometry, host::no_input_owner);
        s.motion_at(x, 400);
    }
    input.reset();
    injector->stop_input();
}

void InjectorPointerMove(benchmark::State& state) {
    run_injector(state, host::system_input_services());
}
BENCHMARK(InjectorPointerMove)->UseRealTime();

// The same without the two desktop-state checks of each message (the reservation event and the
// input desktop, which the Linux platform keeps as files): how much of the difference they are.
void InjectorPointerMoveWithoutDesktopChecks(benchmark::State& state) {
    host::InputServices services = host::system_input_services();
    services.is_desktop_input_reserved = [] { return false; };
    services.input_desktop_name = [] { return std::optional<std::string>("Default"); };
    run_injector(state, std::move(services));
}
BENCHMARK(InjectorPointerMoveWithoutDesktopChecks)->UseRealTime();

}  // namespace
