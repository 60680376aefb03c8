// Input injection: input records as the system's injection call takes them (pointer moves,
// buttons, wheel turns, keys by virtual-key code and Unicode code units), the keyboard layout's
// scan codes, and the queries the injector makes before it moves the pointer (screen metrics,
// cursor position, visibility and clip, the system DPI), the keyboard's repeat settings and
// locking the workstation.
//
// On Linux the records are played into the X display named by DISPLAY with the XTest
// extension: absolute moves over the virtual screen (the root window), buttons 1 to 3 and the
// wheel as buttons 4 to 7, keys through the X keymap from their scan codes, and Unicode units
// through a spare keycode that is given the character's keysym (a pool of them, so that text
// from a small alphabet does not change the keymap on every character). The queries read the X
// server. The keyboard layout is a fixed US layout of set-1 scan codes.
//
// `InputSystem` is what the injector asks of the system; `system_input()` is the real one, and
// tests hand the injector a recording one. An `InputSystem` may be called from any thread; its
// calls are serialised inside.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

inline constexpr std::uint32_t input_mouse = 0;
inline constexpr std::uint32_t input_keyboard = 1;

// Mouse record flags.
namespace mouse_event {
inline constexpr std::uint32_t move = 0x0001;
inline constexpr std::uint32_t left_down = 0x0002;
inline constexpr std::uint32_t left_up = 0x0004;
inline constexpr std::uint32_t right_down = 0x0008;
inline constexpr std::uint32_t right_up = 0x0010;
inline constexpr std::uint32_t middle_down = 0x0020;
inline constexpr std::uint32_t middle_up = 0x0040;
inline constexpr std::uint32_t wheel = 0x0800;
inline constexpr std::uint32_t hwheel = 0x1000;
inline constexpr std::uint32_t virtual_desk = 0x4000;
inline constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouse_event

// Keyboard record flags.
namespace key_event {
inline constexpr std::uint32_t extended_key = 0x1;
inline constexpr std::uint32_t key_up = 0x2;
inline constexpr std::uint32_t unicode = 0x4;
}  // namespace key_event

// One wheel notch.
inline constexpr std::int32_t wheel_delta = 120;

// Plain fields, so that the two can share a union; make them with `{}` to start at zero.
struct MouseInput {
    std::int32_t dx;
    std::int32_t dy;
    std::uint32_t mouse_data;
    std::uint32_t flags;
    std::uint32_t time;
    std::uint64_t extra_info;
    friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

struct KeyboardInput {
    std::uint16_t virtual_key;
    std::uint16_t scan_code;
    std::uint32_t flags;
    std::uint32_t time;
    std::uint64_t extra_info;
    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One input record: a type, then the mouse or keyboard fields (40 bytes, as the injection call
// takes them).
struct InputRecord {
    std::uint32_t type = input_mouse;
    union {
        MouseInput mouse{};
        KeyboardInput keyboard;
    };

    static InputRecord of_mouse(const MouseInput& m) {
        InputRecord r;
        r.type = input_mouse;
        r.mouse = m;
        return r;
    }
    static InputRecord of_keyboard(const KeyboardInput& k) {
        InputRecord r;
        r.type = input_keyboard;
        r.keyboard = k;
        return r;
    }
    friend bool operator==(const InputRecord& a, const InputRecord& b) {
        if (a.type != b.type) return false;
        return a.type == input_keyboard ? a.keyboard == b.keyboard : a.mouse == b.mouse;
    }
};
static_assert(sizeof(InputRecord) == 40);

// "mouse dx=1 dy=1 data=0 flags=0xc001" / "key vk=0x41 scan=0x1e flags=0x2"
std::string describe(const InputRecord& record);

// The scan code of a virtual key in the keyboard layout (without the extended prefix); 0 when
// the layout has none.
std::uint16_t map_virtual_key_to_scan_code(std::uint16_t virtual_key);

// The system metrics the injector reads.
enum class SystemMetric {
    screen_width,  // the primary display
    screen_height,
    virtual_left,  // the box holding every display
    virtual_top,
    virtual_width,
    virtual_height,
};

struct CursorPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// Cursor information flags.
inline constexpr std::uint32_t cursor_showing = 0x1;
inline constexpr std::uint32_t cursor_suppressed = 0x2;

// A rectangle in desktop pixels, right and bottom exclusive.
struct ClipRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const ClipRect&, const ClipRect&) = default;
};

// What an injection call answers: how many records went in; when fewer than given, the error
// code of the refusal.
struct SendInputResult {
    std::uint32_t injected = 0;
    std::uint32_t error = 0;
};

class InputSystem {
  public:
    virtual ~InputSystem() = default;

    virtual SendInputResult send_input(std::span<const InputRecord> records) = 0;

    // 0 when the metric cannot be read.
    virtual std::int32_t system_metric(SystemMetric metric) = 0;
    virtual std::optional<CursorPoint> cursor_position() = 0;
    // The cursor information flags; none when they cannot be read.
    virtual std::optional<std::uint32_t> cursor_flags() = 0;
    // The rectangle the cursor is confined to (the whole virtual screen when it is free); none
    // when it cannot be read.
    virtual std::optional<ClipRect> clip_cursor() = 0;
    virtual std::uint32_t dpi_for_system() = 0;
    // Keyboard repeat delay (0 to 3: 250 to 1000 ms) and speed (0 to 31: 2.5 to 30 a second);
    // none when they cannot be read.
    virtual std::optional<std::uint32_t> keyboard_delay() = 0;
    virtual std::optional<std::uint32_t> keyboard_speed() = 0;
    virtual std::expected<void, OsError> lock_workstation() = 0;
};

// The machine's own input (on Linux, XTest into the display named by DISPLAY).
std::shared_ptr<InputSystem> system_input();

}  // namespace lumenvale::platform
