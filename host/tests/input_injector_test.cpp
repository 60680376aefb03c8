// The input injector's own logic, against a recording input system: the exact records for
// pointer moves and deltas, wheel turns, buttons and keys with their modifiers; key repeat on a
// manual clock; the reservation, stopping, refusals, and typed text in batches.
#include "host/src/input/input_injector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "host/tests/support/recorders.h"
#include "host/tests/support/recording_input.h"

namespace lumenvale::host {
namespace {

using platform::InputRecord;
using platform::KeyboardInput;
using platform::MouseInput;
using testing::DesktopScript;
using testing::eventually;
using testing::RecordingInput;
using Batches = std::vector<std::vector<InputRecord>>;
using namespace std::chrono_literals;
namespace proto_cases = proto::cases;

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    return InputRecord::of_mouse(MouseInput{dx, dy, data, flags, 0, 0});
}
InputRecord key(std::uint16_t virtual_key, std::uint32_t flags) {
    return InputRecord::of_keyboard(KeyboardInput{
        virtual_key, platform::map_virtual_key_to_scan_code(virtual_key), flags, 0, 0});
}
InputRecord down(std::uint16_t k) {
    return key(k, is_extended_key(k) ? 0x1 : 0);
}
InputRecord up(std::uint16_t k) {
    return key(k, is_extended_key(k) ? 0x3 : 0x2);
}
constexpr std::uint32_t absolute_move = 0xC001;

std::string show(const Batches& batches) {
    std::string text;
    for (const auto& batch : batches) {
        text += "[";
        for (const auto& r : batch) text += platform::describe(r) + "; ";
        text += "]\n";
    }
    return text;
}

proto::WireMessage key_down_message(std::uint16_t code, std::uint8_t modifiers = 0) {
    return proto_cases::KeyDown{code, modifiers};
}
proto::WireMessage key_up_message(std::uint16_t code) {
    return proto_cases::KeyUp{code, 0};
}

DisplayGeometry full_hd() {
    return DisplayGeometry{1.0, 0, 0, 1920, 1080};
}

// An injector on a recording input system, a scripted desktop and a manual clock.
struct Rig {
    ~Rig() {
        interface.reset();
        // The repeat thread lets go of its reference once it sees the input closed.
        EXPECT_TRUE(eventually([&] { return injector.use_count() == 1; }));
    }

    void inject(const proto::WireMessage& message,
                const std::optional<DisplayGeometry>& geometry = std::nullopt) {
        interface->inject_input_event(message, geometry, no_input_owner);
    }
    Batches take() { return input->take(); }

    std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
    std::shared_ptr<DesktopScript> desktop = std::make_shared<DesktopScript>();
    std::shared_ptr<testing::WatchedClock> clock = std::make_shared<testing::WatchedClock>();
    std::shared_ptr<InputInjector> injector =
        new_input_injector(testing::recording_services(input, desktop, clock));
    std::shared_ptr<InputInterface> interface = injector_input_interface(injector);
};

class Injector : public ::testing::Test, public Rig {};

// Pointer.

TEST_F(Injector, PointerMoveCoordinates) {
    struct Case {
        const char* name;
        double x, y;
        std::optional<DisplayGeometry> geometry;
        std::int32_t virtual_screen[4];  // left, top, width, height
        std::int32_t ax, ay;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"top left", 0, 0, full_hd(), {0, 0, 1920, 1080}, 1, 1},
        // floor(1919 × 65536 / 1920) + 1 and floor(1079 × 65536 / 1080) + 1
        {"bottom right", 1, 1, full_hd(), {0, 0, 1920, 1080}, 65502, 65476},
        {"outside is clamped", -0.5, 2, full_hd(), {0, 0, 1920, 1080}, 1, 65476},
        {"not a number is the left edge", nan, nan, full_hd(), {0, 0, 1920, 1080}, 1, 1},
        {"centre", 0.5, 0.5, full_hd(), {0, 0, 1920, 1080}, 32769, 32769},
        {"a display one pixel wide",
         0.7,
         0,
         DisplayGeometry{1, 100, 0, 1, 1080},
         {0, 0, 1920, 1080},
         3414,
         1},
        // Second display right of the first: 1920 + 0.5 × 1279 = 2559.5 rounds to 2560.
        {"second display",
         0.5,
         0.5,
         DisplayGeometry{1, 1920, 0, 1280, 1024},
         {0, 0, 3200, 1080},
         52429,
         31069},
        // A display left of the primary: the virtual screen starts at -1280.
        {"display at negative x",
         0,
         0,
         DisplayGeometry{1, -1280, 0, 1280, 1024},
         {-1280, 0, 3200, 1080},
         1,
         1},
        {"without a geometry: the primary's size",
         1,
         1,
         std::nullopt,
         {0, 0, 1920, 1080},
         65502,
         65476},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(input->mutex);
            std::copy(std::begin(c.virtual_screen), std::end(c.virtual_screen), input->metrics + 2);
        }
        inject(proto_cases::PointerMove{c.x, c.y}, c.geometry);
        EXPECT_EQ(take(), (Batches{{mouse(c.ax, c.ay, 0, absolute_move)}}));
    }
}

TEST_F(Injector, PointerDeltaContinuesFromTheLastMoveAndFollowsTheRealCursor) {
    inject(proto_cases::PointerMove{0.5, 0.5}, full_hd());  // at (959.5, 539.5)
    take();
    // Scale 1.5: 10 points right and 5 up are 15 and 7.5 pixels: (974.5, 532) rounds to (975,
    // 532).
    DisplayGeometry scaled = full_hd();
    scaled.scale = 1.5;
    inject(proto_cases::PointerDelta{10, -5}, scaled);
    EXPECT_EQ(take(), (Batches{{mouse(33281, 32283, 0, absolute_move)}}));

    // Someone moves the real cursor; within 250 ms of our move it is not believed yet.
    {
        std::lock_guard lock(input->mutex);
        input->cursor = platform::CursorPoint{100, 200};
    }
    clock->advance(249ms);
    inject(proto_cases::PointerDelta{1, 0}, full_hd());  // from (974.5, 532)
    EXPECT_EQ(take(), (Batches{{mouse(33315, 32283, 0, absolute_move)}}));
    clock->advance(250ms);
    inject(proto_cases::PointerDelta{1, 0}, full_hd());  // from the cursor: (101, 200)
    EXPECT_EQ(take(), (Batches{{mouse(3448, 12137, 0, absolute_move)}}));

    // Movement stops at the display's edges.
    inject(proto_cases::PointerDelta{-5000, 5000}, full_hd());
    EXPECT_EQ(take(), (Batches{{mouse(1, 65476, 0, absolute_move)}}));
    // A clock that went backwards counts as too soon to follow the cursor.
    inject(proto_cases::PointerMove{0.5, 0.5}, full_hd());
    take();
    clock->advance(-10s);
    inject(proto_cases::PointerDelta{0, 0}, full_hd());
    EXPECT_EQ(take(), (Batches{{mouse(32769, 32769, 0, absolute_move)}}));
}

TEST_F(Injector, PointerDeltaWithoutGeometryUsesTheSystemDpi) {
    {
        std::lock_guard lock(input->mutex);
        input->cursor = platform::CursorPoint{1000, 500};
        input->dpi = 144;  // scale 1.5
    }
    inject(proto_cases::PointerDelta{2, 2});  // no last move: from the cursor, to (1003, 503)
    EXPECT_EQ(take(), (Batches{{mouse(34236, 30523, 0, absolute_move)}}));
    {
        std::lock_guard lock(input->mutex);
        input->dpi = 72;  // below 96 counts as 96
    }
    inject(proto_cases::PointerDelta{2, 2});  // (1005, 505)
    EXPECT_EQ(take(), (Batches{{mouse(34305, 30645, 0, absolute_move)}}));
}

TEST(InjectorPointer, RelativeModeCarriesFractions) {
    struct Setup {
        const char* name;
        std::optional<std::uint32_t> flags;
        std::optional<platform::ClipRect> clip;
        std::optional<platform::CursorPoint> cursor;
    };
    const Setup setups[] = {
        {"hidden cursor", 0u, platform::ClipRect{0, 0, 1920, 1080}, platform::CursorPoint{5, 5}},
        {"clipped cursor", platform::cursor_showing, platform::ClipRect{0, 0, 1919, 1080},
         platform::CursorPoint{5, 5}},
        {"clip that cannot be read, no cursor position and no last move", platform::cursor_showing,
         std::nullopt, std::nullopt},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        Rig rig;
        {
            std::lock_guard lock(rig.input->mutex);
            rig.input->flags = setup.flags;
            rig.input->clip = setup.clip;
            rig.input->cursor = setup.cursor;
        }
        for (int i = 0; i < 2; ++i) rig.inject(proto_cases::PointerDelta{0.4, -0.4}, full_hd());
        EXPECT_TRUE(rig.take().empty());
        rig.inject(proto_cases::PointerDelta{0.4, -0.4}, full_hd());
        EXPECT_EQ(rig.take(), (Batches{{mouse(1, -1, 0, 0x0001)}}));
        // A movement that is not a number moves nothing and leaves the fractions as they were.
        rig.inject(proto_cases::PointerDelta{std::numeric_limits<double>::quiet_NaN(), 0.3},
                   full_hd());
        rig.inject(proto_cases::PointerDelta{0.9, 0.0}, full_hd());
        EXPECT_EQ(rig.take(), (Batches{{mouse(1, 0, 0, 0x0001)}}));
    }
}

TEST(InjectorPointer, RelativeWholePartsSaturateAndAbsoluteModeRestartsFromTheCursor) {
    Rig rig;
    {
        std::lock_guard lock(rig.input->mutex);
        rig.input->flags = 0u;
    }
    rig.inject(proto_cases::PointerDelta{1e12, -1e12}, full_hd());
    EXPECT_EQ(rig.take(), (Batches{{mouse(2147483647, -2147483647 - 1, 0, 0x0001)}}));
    // What one move cannot carry is dropped, not carried into the next moves; the largest
    // finite deltas, twice, leave the carried fractions finite.
    rig.inject(proto_cases::PointerDelta{0.5, -0.5}, full_hd());
    EXPECT_TRUE(rig.take().empty());
    for (int i = 0; i < 2; ++i) rig.inject(proto_cases::PointerDelta{-1.6e308, 1.6e308}, full_hd());
    EXPECT_EQ(rig.take(), (Batches(2, {mouse(-2147483647 - 1, 2147483647, 0, 0x0001)})));
    for (int i = 0; i < 2; ++i) rig.inject(proto_cases::PointerDelta{0.6, -0.6}, full_hd());
    EXPECT_EQ(rig.take(), (Batches{{mouse(1, -1, 0, 0x0001)}}));
    // Relative mode forgets the last absolute position: once the cursor shows again, a delta
    // starts from the real cursor.
    {
        std::lock_guard lock(rig.input->mutex);
        rig.input->flags = platform::cursor_showing;
        rig.input->cursor = platform::CursorPoint{0, 0};
    }
    rig.inject(proto_cases::PointerDelta{0, 0}, full_hd());
    EXPECT_EQ(rig.take(), (Batches{{mouse(1, 1, 0, absolute_move)}}));
}

TEST_F(Injector, ScrollTurnsWholeNotchesAndKeepsTheRest) {
    inject(proto_cases::Scroll{0, 7.5, false});
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 30, 0x0800)}}));
    for (int i = 0; i < 4; ++i) inject(proto_cases::ScrollPhased{0, 7.5, "changed"});
    EXPECT_EQ(take(), (Batches(4, {mouse(0, 0, 30, 0x0800)})));
    inject(proto_cases::Scroll{0, 10000, true});  // at most 100 notches
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 12000, 0x0800)}}));
    // Horizontal turns are negated; both axes go in one batch, vertical first.
    inject(proto_cases::Scroll{7.5, -7.5, false});
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, static_cast<std::uint32_t>(-30), 0x0800),
                                mouse(0, 0, static_cast<std::uint32_t>(-30), 0x1000)}}));
    // Fractions carry: 0.1 unit is 0.4 of a wheel unit.
    for (int i = 0; i < 2; ++i) inject(proto_cases::Scroll{0, 0.1, false});
    EXPECT_TRUE(take().empty());
    inject(proto_cases::Scroll{0, 0.1, false});
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 1, 0x0800)}}));
    inject(proto_cases::Scroll{std::numeric_limits<double>::infinity(), 0, false});
    inject(proto_cases::Scroll{0, 7.5, false});
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 30, 0x0800)}}));
    inject(proto_cases::Magnify{2.0});
    EXPECT_TRUE(take().empty());
}

TEST_F(Injector, Buttons) {
    inject(proto_cases::MouseUp{0});  // never pressed: nothing
    EXPECT_TRUE(take().empty());
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::MouseUp{0});
    inject(proto_cases::MouseUp{0});
    EXPECT_EQ(
        take(),
        (Batches{{mouse(0, 0, 0, 0x0002)}, {mouse(0, 0, 0, 0x0002)}, {mouse(0, 0, 0, 0x0004)}}));
    inject(proto_cases::MouseDown{1});
    inject(proto_cases::MouseDown{7});  // any other button is the middle one
    inject(proto_cases::MouseDown{0});
    interface->release_held_input(no_input_owner);
    EXPECT_EQ(take(),
              (Batches{{mouse(0, 0, 0, 0x0008)},
                       {mouse(0, 0, 0, 0x0020)},
                       {mouse(0, 0, 0, 0x0002)},
                       {mouse(0, 0, 0, 0x0010), mouse(0, 0, 0, 0x0040), mouse(0, 0, 0, 0x0004)}}));
}

// Keys.

TEST_F(Injector, ModifierChoreography) {
    constexpr std::uint16_t a = 0, b = 11, shift_key = 56, control_key = 59, caps = 57;
    const std::uint16_t A = 'A', B = 'B', shift = 0x10, ctrl = 0x11;
    struct Step {
        proto::WireMessage message;
        std::vector<InputRecord> records;  // empty: nothing sent
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a with Shift",
         {{key_down_message(a, 0x01), {down(shift), down(A)}},
          {key_up_message(a), {up(A), up(shift)}}}},
        {"Shift as a key, then a with Shift",
         {{key_down_message(shift_key), {down(shift)}},
          {key_down_message(a, 0x01), {down(A)}},
          {key_up_message(a), {up(A)}},
          {key_up_message(shift_key), {up(shift)}}}},
        {"a then b without a key up",
         {{key_down_message(a), {down(A)}}, {key_down_message(b), {up(A), down(B)}}}},
        {"Ctrl and Shift for a",
         {{key_down_message(a, 0x03), {down(ctrl), down(shift), down(A)}},
          {key_up_message(a), {up(A), up(shift), up(ctrl)}}}},
        {"a held modifier the next key does not want goes up",
         {{key_down_message(control_key), {down(ctrl)}},
          {key_down_message(a), {up(ctrl), down(A)}}}},
        {"releasing a key that is not the last press sends nothing",
         {{key_down_message(a), {down(A)}}, {key_up_message(b), {}}, {key_up_message(a), {up(A)}}}},
        {"a modifier key up that is not held sends nothing", {{key_up_message(shift_key), {}}}},
        {"unmapped keys send nothing", {{key_down_message(52), {}}, {key_up_message(300), {}}}},
        {"Caps Lock is an ordinary key",
         {{key_down_message(caps), {down(0x14)}}, {key_up_message(caps), {up(0x14)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            inject(c.steps[i].message);
            const Batches got = take();
            const Batches want =
                c.steps[i].records.empty() ? Batches{} : Batches{c.steps[i].records};
            EXPECT_EQ(got, want) << "step " << i << "\n" << show(got);
        }
        interface->release_held_input(no_input_owner);
        take();
    }
}

TEST_F(Injector, ReleaseLetsGoOfTheLastPressThenHeldKeysLastFirst) {
    inject(key_down_message(59));        // Ctrl held
    inject(key_down_message(56, 0x02));  // Shift held (with Ctrl still wanted)
    inject(key_down_message(0, 0x07));   // Alt added for A (Ctrl and Shift already held)
    take();
    interface->release_held_input(no_input_owner);
    EXPECT_EQ(take(), (Batches{{up('A'), up(0x12), up(0x10), up(0x11)}}));
    interface->release_held_input(no_input_owner);  // nothing left: nothing sent
    EXPECT_TRUE(take().empty());
}

TEST_F(Injector, ReleaseLetsGoOnlyOfWhatItsOwnerPressed) {
    const InputOwner ann = 1, bo = 2, stranger = 3;
    interface->inject_input_event(proto_cases::MouseDown{0}, std::nullopt, ann);
    interface->inject_input_event(key_down_message(59), std::nullopt, ann);  // Ctrl
    interface->inject_input_event(proto_cases::MouseDown{1}, std::nullopt, bo);
    take();
    // Someone who pressed nothing lets go of nothing.
    interface->release_held_input(stranger);
    EXPECT_TRUE(take().empty());
    interface->release_held_input(bo);
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 0, 0x0010)}}));
    // A press of Bo's that relies on Ann's Ctrl makes it Bo's: Ann's end leaves it held.
    interface->inject_input_event(key_down_message(0, 0x02), std::nullopt, bo);  // Ctrl+A
    take();
    interface->release_held_input(ann);
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 0, 0x0004)}}));
    interface->release_held_input(bo);
    EXPECT_EQ(take(), (Batches{{up('A'), up(0x11)}}));
    EXPECT_TRUE(injector->state_snapshot().held_keys.empty());
}

TEST_F(Injector, ActionsAndLocking) {
    inject(proto_cases::Action{"forceQuit"});
    EXPECT_EQ(take(),
              (Batches{{down(0x11), down(0x10), down(0x1B), up(0x1B), up(0x10), up(0x11)}}));
    inject(proto_cases::Action{"noSuchAction"});
    inject(proto_cases::Action{"LockScreen"});
    EXPECT_TRUE(take().empty());

    // Win+L and "lockScreen" let go of everything held, then lock; nothing goes out for the key.
    inject(key_down_message(56));
    inject(proto_cases::MouseDown{0});
    take();
    inject(key_down_message(37, 0x40));
    EXPECT_EQ(take(), (Batches{{up(0x10), mouse(0, 0, 0, 0x0004)}}));
    EXPECT_EQ(input->locks, 1);
    EXPECT_EQ(input->batches_at_lock, 1u);  // the release went out before the lock
    inject(key_down_message(0));
    inject(proto_cases::Action{"lockScreen"});
    EXPECT_EQ(take(), (Batches{{down('A')}, {up('A')}}));
    EXPECT_EQ(input->locks, 2);
    // L with Windows is locking even when L also has other modifiers; Windows with another key
    // is a chord as usual.
    inject(key_down_message(37, 0x41));
    EXPECT_EQ(input->locks, 3);
    inject(key_down_message(2, 0x40));
    EXPECT_EQ(take(), (Batches{{down(0x5B), down('D')}}));
}

// Key repeat.

TEST(KeyRepeatTiming, FromTheKeyboardSettings) {
    struct Case {
        std::optional<std::uint32_t> delay, speed;
        std::chrono::milliseconds expected_delay;
        double per_second;
    };
    const Case cases[] = {
        {0, 0, 250ms, 2.5},
        {3, 31, 1000ms, 30},
        {std::nullopt, std::nullopt, 500ms, 30},  // settings that cannot be read
        {7, 99, 1000ms, 30},
        {2, 15, 750ms, 15 * 27.5 / 31 + 2.5},
    };
    for (const auto& c : cases) {
        const auto timing = key_repeat_timing(c.delay, c.speed);
        EXPECT_EQ(timing.delay, c.expected_delay);
        EXPECT_NEAR(std::chrono::duration<double>(timing.period).count(), 1 / c.per_second, 1e-9);
    }
}

class KeyRepeat : public Injector {
  protected:
    // Advances the manual clock and waits until the repeat thread has acted on the new time: while
    // something is held it reads the clock once each turn of its loop, so its second read of the
    // new time comes after the turn that saw it (and sent a repeat that was due, or dropped one
    // that may not come). With nothing held (`held` false) it sleeps until input comes, and no
    // repeat can come whatever the time.
    Batches after(std::chrono::milliseconds step, std::size_t expect, bool held = true) {
        clock->advance(step);
        if (expect > 0) input->wait_for(expect, 2s);
        if (held) {
            EXPECT_TRUE(clock->wait_reads(2, 60s)) << "the repeat thread never looked at the time";
        }
        return take();
    }
};

TEST_F(KeyRepeat, FirstAfterTheDelayThenAtTheSpeedUntilKeyUp) {
    // Delay setting 1 (500 ms), speed 31 (30 a second: 33.3 ms).
    inject(key_down_message(0));
    EXPECT_EQ(take(), (Batches{{down('A')}}));
    EXPECT_TRUE(after(499ms, 0).empty());
    EXPECT_EQ(after(1ms, 1), (Batches{{down('A')}}));
    EXPECT_TRUE(after(33ms, 0).empty());
    EXPECT_EQ(after(1ms, 1), (Batches{{down('A')}}));
    // Far behind: one repeat, not a burst.
    EXPECT_EQ(after(2000ms, 1), (Batches{{down('A')}}));
    EXPECT_EQ(after(34ms, 1), (Batches{{down('A')}}));
    inject(key_up_message(0));
    EXPECT_EQ(take(), (Batches{{up('A')}}));
    EXPECT_TRUE(after(2000ms, 0, false).empty());
}

TEST_F(KeyRepeat, ExtendedKeysRepeatWithTheirFlag) {
    inject(key_down_message(123));  // Left
    take();
    EXPECT_EQ(after(500ms, 1), (Batches{{down(0x25)}}));
    EXPECT_EQ(down(0x25).keyboard.flags, 0x1u);
}

TEST_F(KeyRepeat, LocksNeverRepeat) {
    inject(key_down_message(57));  // Caps Lock
    take();
    EXPECT_TRUE(after(3000ms, 0).empty());
}

TEST_F(KeyRepeat, WhatStopsARepeat) {
    struct Case {
        const char* name;
        std::function<void()> stop;
        bool still_held = true;  // a key is still held after the stop
    };
    const Case cases[] = {
        {"a modifier key down", [&] { inject(key_down_message(56)); }},
        {"an unmapped key down", [&] { inject(key_down_message(200)); }},
        {"cancelling", [&] { interface->cancel_key_repeat(); }},
        {"releasing everything", [&] { interface->release_held_input(no_input_owner); }, false},
        {"another desktop taking input", [&] { desktop->set_desktop("Winlogon"); }},
        {"the desktop becoming unreadable", [&] { desktop->set_desktop(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->set_desktop("Default");
        inject(key_down_message(0));
        EXPECT_EQ(take(), (Batches{{down('A')}}));
        EXPECT_EQ(after(500ms, 1), (Batches{{down('A')}}));  // the first repeat
        c.stop();
        take();
        EXPECT_TRUE(after(2000ms, 0, c.still_held).empty());
        desktop->set_desktop("Default");
        EXPECT_TRUE(after(2000ms, 0, c.still_held).empty());  // nor does it come back by itself
        interface->release_held_input(no_input_owner);
        take();
    }
}

TEST_F(KeyRepeat, WhatKeepsARepeat) {
    // The fn key (63, unmapped) and a modifier key up keep the repeat of the held key.
    inject(key_down_message(56));
    inject(key_down_message(0, 0x01));
    take();
    inject(key_down_message(63));
    inject(key_up_message(56));
    EXPECT_EQ(take(), (Batches{{up(0x10)}}));
    EXPECT_EQ(after(500ms, 1), (Batches{{down('A')}}));
    // The repeat starts on the desktop it was armed on, also when that was unreadable.
    interface->release_held_input(no_input_owner);
    take();
    desktop->set_desktop(std::nullopt);
    inject(key_down_message(0));
    take();
    EXPECT_EQ(after(500ms, 1), (Batches{{down('A')}}));
}

// The reservation, stopping and refusals.

TEST_F(Injector, AReservationDropsInputAndReleasesWhatIsHeld) {
    inject(key_down_message(56));
    inject(proto_cases::MouseDown{1});
    take();
    desktop->set_reserved(true);
    // The repeat thread lets go of held input on its own, within its 50 ms polling.
    ASSERT_TRUE(input->wait_for(1, 2s));
    EXPECT_EQ(take(), (Batches{{up(0x10), mouse(0, 0, 0, 0x0010)}}));
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::TypeText{"x"});
    EXPECT_TRUE(take().empty());
    desktop->set_reserved(false);
    inject(proto_cases::MouseDown{0});
    EXPECT_EQ(take(), (Batches{{mouse(0, 0, 0, 0x0002)}}));
}

TEST_F(Injector, AfterStopEverythingIsIgnored) {
    inject(key_down_message(0, 0x04));
    take();
    injector->stop_input();
    EXPECT_EQ(take(), (Batches{{up('A'), up(0x12)}}));
    inject(key_down_message(1));
    inject(proto_cases::PointerMove{0.5, 0.5}, full_hd());
    inject(proto_cases::Action{"lockScreen"});
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(input->locks, 0);
}

TEST_F(Injector, RefusalsAreWrittenOncePerRun) {
    const std::string refused =
        "lumenvale-host: Windows refused the input (error 5); the lock, sign-in or UAC screen may "
        "have it";
    const std::string again = "lumenvale-host: Windows takes the input again";
    {
        std::lock_guard lock(input->mutex);
        input->refuse = true;
    }
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::MouseUp{0});
    EXPECT_EQ(desktop->error_lines(), std::vector<std::string>{refused});
    {
        std::lock_guard lock(input->mutex);
        input->refuse = false;
    }
    inject(proto_cases::MouseUp{0});  // nothing held any more: nothing sent, no change
    EXPECT_EQ(desktop->error_lines(), std::vector<std::string>{refused});
    inject(proto_cases::MouseDown{0});
    inject(proto_cases::MouseUp{0});
    EXPECT_EQ(desktop->error_lines(), (std::vector<std::string>{refused, again}));
}

TEST_F(Injector, ThePerUserProcessInjectsOnlyOnTheDefaultDesktop) {
    {
        std::lock_guard lock(desktop->mutex);
        desktop->per_user = true;
        desktop->desktop = "Winlogon";
    }
    inject(proto_cases::MouseDown{0});
    EXPECT_TRUE(take().empty());      // refused before reaching the system
    desktop->set_desktop("default");  // exactly "Default", case and all
    inject(proto_cases::MouseDown{0});
    EXPECT_TRUE(take().empty());
    desktop->set_desktop("Default");
    inject(proto_cases::MouseDown{0});
    EXPECT_EQ(take().size(), 1u);
    EXPECT_EQ(desktop->error_lines(),
              (std::vector<std::string>{
                  "lumenvale-host: Windows refused the input (error 5); the lock, sign-in or UAC "
                  "screen may have it",
                  "lumenvale-host: Windows takes the input again"}));
}

TEST(InjectorStart, WithoutARepeatThreadInjectionStillWorks) {
    auto input = std::make_shared<RecordingInput>();
    auto desktop = std::make_shared<DesktopScript>();
    auto clock = std::make_shared<base::ManualClock>();
    InputServices services = testing::recording_services(input, desktop, clock);
    services.start_thread = [](const char*,
                               std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected("Resource temporarily unavailable");
    };
    auto injector = new_input_injector(services);
    EXPECT_EQ(desktop->error_lines(),
              std::vector<std::string>{
                  "lumenvale-host: held keys won't repeat: Resource temporarily unavailable"});
    injector->inject_input_event(key_down_message(0), std::nullopt);
    EXPECT_EQ(input->take(), (Batches{{down('A')}}));
}

// Typed text.

std::u16string typed_units(const Batches& batches) {
    std::u16string units;
    for (const auto& batch : batches)
        for (const auto& r : batch)
            if (r.type == platform::input_keyboard && r.keyboard.flags == 0x4)
                units.push_back(static_cast<char16_t>(r.keyboard.scan_code));
    return units;
}

TEST_F(Injector, TextGoesOutInBoundedBatchesWithSurrogatePairsKeptWhole) {
    // 511 letters and an emoji: the pair would straddle the first batch's end, so that batch
    // takes 513 units.
    std::string text(511, 'a');
    text += "\xF0\x9F\x98\x80";
    text += std::string(600, 'b');
    inject(proto_cases::TypeText{text});
    const Batches batches = take();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 2u * 513);
    EXPECT_EQ(batches[1].size(), 2u * 512);
    EXPECT_EQ(batches[2].size(), 2u * 88);
    EXPECT_EQ(typed_units(batches), utf16_units(text));
    auto unit = [](char16_t u, std::uint32_t flags) {
        return InputRecord::of_keyboard(KeyboardInput{0, u, flags, 0, 0});
    };
    EXPECT_EQ(batches[0][1022], unit(0xD83D, 0x4));
    EXPECT_EQ(batches[0][1023], unit(0xD83D, 0x6));
    EXPECT_EQ(batches[0][1024], unit(0xDE00, 0x4));
    EXPECT_EQ(batches[0][1025], unit(0xDE00, 0x6));
    // Held keys and the repeat are not touched by text.
    inject(key_down_message(56));
    take();
    inject(proto_cases::TypeText{"xy"});
    EXPECT_EQ(take().size(), 1u);
    EXPECT_EQ(injector->state_snapshot().held_keys, (std::vector<HeldKey>{{0x10, no_input_owner}}));
}

TEST_F(Injector, OtherInputGetsInBetweenTheBatchesOfALongText) {
    const std::string text(40 * text_batch_units, 'q');
    std::atomic<int> text_batches{0};
    std::thread other;
    input->on_send = [&](const std::vector<InputRecord>& batch) {
        if (batch.size() != 2 * text_batch_units) return;
        // While the first batch goes out, another session's input arrives and waits its turn.
        if (text_batches.fetch_add(1) == 0) {
            other = std::thread([&] { inject(proto_cases::MouseDown{1}); });
            std::this_thread::sleep_for(30ms);
        }
    };
    inject(proto_cases::TypeText{text});
    other.join();
    input->on_send = nullptr;
    const Batches batches = take();
    ASSERT_EQ(batches.size(), 41u);
    std::size_t click = batches.size();
    for (std::size_t i = 0; i < batches.size(); ++i)
        if (batches[i] == std::vector<InputRecord>{mouse(0, 0, 0, 0x0008)}) click = i;
    EXPECT_GT(click, 0u);
    EXPECT_LT(click, 40u) << "the click waited for the whole text";
    EXPECT_EQ(typed_units(batches), utf16_units(text));
}

TEST_F(Injector, TwoTextsNeverMix) {
    const std::string first(8 * text_batch_units, 'x');
    const std::string second(8 * text_batch_units, 'y');
    std::thread one([&] { inject(proto_cases::TypeText{first}); });
    std::thread two([&] { inject(proto_cases::TypeText{second}); });
    one.join();
    two.join();
    const std::u16string units = typed_units(take());
    ASSERT_EQ(units.size(), first.size() + second.size());
    const std::u16string xs(first.size(), u'x'), ys(second.size(), u'y');
    EXPECT_TRUE(units == xs + ys || units == ys + xs);
}

TEST(InjectorText, StoppingOrAReservationEndsATextBetweenBatches) {
    const std::string text(10 * text_batch_units, 'z');
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "reserved");
        Rig rig;
        std::thread stopper;
        rig.input->on_send = [&](const std::vector<InputRecord>&) {
            if (rig.input->count() != 3) return;
            if (stop) {
                // Another thread stops the input; it waits for the mutex, and gets it at the
                // next pause between batches.
                stopper = std::thread([&] { rig.injector->stop_input(); });
                std::this_thread::sleep_for(30ms);
            } else {
                rig.desktop->set_reserved(true);
            }
        };
        rig.inject(proto_cases::TypeText{text});
        if (stopper.joinable()) stopper.join();
        rig.input->on_send = nullptr;
        const std::size_t sent = rig.take().size();
        if (stop) {
            EXPECT_GE(sent, 3u);
            EXPECT_LT(sent, 10u) << "the whole text went out after the stop";
        } else {
            EXPECT_EQ(sent, 3u);
        }
    }
}

}  // namespace
}  // namespace lumenvale::host
