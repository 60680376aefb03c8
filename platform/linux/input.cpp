// Input records played into the X display with XTest, and the injector's queries answered by the
// X server, on a connection of the input's own (opened on first use, opened again when it died or
// DISPLAY names another display).
#include "platform/src/input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/keyboard_layout.h"
#include "platform/linux/x11_connection.h"
#include "platform/src/display.h"

extern char** environ;

namespace lumenvale::platform {
namespace {

// The code a refused injection answers when the display cannot be reached: the system's
// "access denied", as for input that the secure desktop blocks.
constexpr std::uint32_t refused_code = 5;

// The X key name of a keycode, as the keyboard's names give it.
using KeyNames = std::unordered_map<std::string, KeyCode>;

// The keysym that types one character.
KeySym keysym_for(char32_t code) {
    switch (code) {
        case 0x08:
            return XK_BackSpace;
        case 0x09:
            return XK_Tab;
        case 0x0A:
        case 0x0D:
            return XK_Return;
        case 0x1B:
            return XK_Escape;
        case 0x7F:
            return XK_Delete;
        default:
            break;
    }
    if ((code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xFF)) return code;
    return 0x01000000 + code;
}

class XInput final : public InputSystem {
  public:
    SendInputResult send_input(std::span<const InputRecord> records) override {
        std::lock_guard lock(mutex_);
        if (!connect()) return {0, refused_code};
        // A connection whose server ended shows here: then a new one.
        follow_root_size();
        if (!alive() && (!connect() || (follow_root_size(), !alive()))) return {0, refused_code};
        Display* display = connection_->get();
        for (const InputRecord& record : records) {
            if (record.type == input_keyboard)
                play_key(display, record.keyboard);
            else
                play_mouse(display, record.mouse);
        }
        if (alive()) XFlush(display);
        if (!alive()) return {0, refused_code};
        return {static_cast<std::uint32_t>(records.size()), 0};
    }

    std::int32_t system_metric(SystemMetric metric) override {
        if (metric == SystemMetric::screen_width || metric == SystemMetric::screen_height) {
            auto box = primary_screen();
            if (!box) return 0;
            return metric == SystemMetric::screen_width ? box->width : box->height;
        }
        std::lock_guard lock(mutex_);
        if (!connect()) return 0;
        follow_root_size();
        switch (metric) {
            case SystemMetric::virtual_left:
            case SystemMetric::virtual_top:
                return 0;
            case SystemMetric::virtual_width:
                return root_width_;
            default:
                return root_height_;
        }
    }

    std::optional<CursorPoint> cursor_position() override {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(connection_->get(), connection_->root(), &root, &child, &root_x, &root_y,
                           &x, &y, &mask))
            return std::nullopt;
        return CursorPoint{root_x, root_y};
    }

    // X keeps no "hidden" flag: an application hides the pointer by giving it a cursor without a
    // visible pixel, so a cursor image that is transparent throughout counts as hidden.
    std::optional<std::uint32_t> cursor_flags() override {
        std::lock_guard lock(mutex_);
        if (!connect() || !has_xfixes_) return std::nullopt;
        XFixesCursorImage* image = XFixesGetCursorImage(connection_->get());
        if (image == nullptr) return std::nullopt;
        bool visible = false;
        const std::size_t pixels = static_cast<std::size_t>(image->width) * image->height;
        for (std::size_t i = 0; i < pixels && !visible; ++i)
            visible = (image->pixels[i] >> 24) != 0;
        XFree(image);
        return visible ? cursor_showing : 0u;
    }

    // X does not let other clients see where a grab confines the pointer: the pointer counts as
    // free over the whole screen.
    std::optional<ClipRect> clip_cursor() override {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        follow_root_size();
        return ClipRect{0, 0, root_width_, root_height_};
    }

    std::uint32_t dpi_for_system() override {
        auto displays = system_displays();
        for (const auto& output : displays->enumerate_outputs()) {
            if (!output.description || output.description->desktop.left != 0 ||
                output.description->desktop.top != 0)
                continue;
            return displays->monitor_dpi(output.description->monitor).value_or(96);
        }
        return 96;
    }

    std::optional<std::uint32_t> keyboard_delay() override {
        auto controls = repeat_controls();
        if (!controls) return std::nullopt;
        // 250, 500, 750 or 1000 ms: the nearest step.
        const long step = std::lround(controls->first / 250.0) - 1;
        return static_cast<std::uint32_t>(std::clamp(step, 0L, 3L));
    }

    std::optional<std::uint32_t> keyboard_speed() override {
        auto controls = repeat_controls();
        if (!controls || controls->second == 0) return std::nullopt;
        // 2.5 to 30 repeats a second in 32 steps.
        const double per_second = 1000.0 / controls->second;
        const long step = std::lround((per_second - 2.5) * 31 / 27.5);
        return static_cast<std::uint32_t>(std::clamp(step, 0L, 31L));
    }

    // The desktop's screen locker, where the desktop names one through the freedesktop.org
    // screensaver tool; started without waiting for it. It inherits nothing but the standard
    // streams: a locker that stays running would otherwise hold the phones' connections (and
    // every other descriptor of the helper) open after their sessions end.
    std::expected<void, OsError> lock_workstation() override {
        const char* argv[] = {"xdg-screensaver", "lock", nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        pid_t pid = 0;
        const int spawned =
            ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return std::unexpected(OsError{spawned});
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return {};
    }

  private:
    // Every request checks the connection first: once Xlib has found it lost, no request may be
    // made on it.
    bool alive() const { return connection_ && !connection_->dead(); }
    void fake_key(KeyCode code, bool down) {
        if (alive()) XTestFakeKeyEvent(connection_->get(), code, down, CurrentTime);
    }
    void fake_button(unsigned button, bool down) {
        if (alive()) XTestFakeButtonEvent(connection_->get(), button, down, CurrentTime);
    }

    // Opens the connection when there is none, it died, or DISPLAY names another display.
    bool connect() {
        const char* name = std::getenv("DISPLAY");
        if (connection_ && !connection_->dead() && connection_->name() == (name ? name : ""))
            return true;
        reset();
        auto opened = x11::X11Connection::open();
        if (!opened) return false;
        connection_.emplace(std::move(*opened));
        Display* display = connection_->get();
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
            reset();
            return false;
        }
        XTestGrabControl(display, True);  // injected input goes through other clients' grabs
        has_xfixes_ = XFixesQueryExtension(display, &event, &error);
        XSelectInput(display, connection_->root(), StructureNotifyMask);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, connection_->root(), &attributes)) {
            root_width_ = attributes.width;
            root_height_ = attributes.height;
        }
        load_keyboard(display);
        return true;
    }

    void reset() {
        connection_.reset();
        key_names_.clear();
        spares_.clear();
        unicode_down_.clear();
        pending_high_.reset();
        wheel_[0] = wheel_[1] = 0;
    }

    // The root window's size, kept current by its configure events.
    // Reads the events that came in for this connection: the root window's size changes, this
    // connection's own keymap changes, and the end of a connection the server closed. What Xlib
    // has already read (it reads along when it writes) is taken at once; the socket itself is
    // looked at once a millisecond at most, which is far sooner than a display server restarts.
    void follow_root_size() {
        if (!alive()) return;
        Display* display = connection_->get();
        if (XEventsQueued(display, QueuedAlready) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_read_ < std::chrono::milliseconds(1)) return;
            last_read_ = now;
            pollfd socket{ConnectionNumber(display), POLLIN, 0};
            if (::poll(&socket, 1, 0) == 0) return;
        }
        while (alive() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify && event.xconfigure.window == connection_->root()) {
                root_width_ = event.xconfigure.width;
                root_height_ = event.xconfigure.height;
            } else if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
        }
    }

    // The keyboard's key names (with their aliases), and the keycodes that carry no symbol at
    // all, which typed characters borrow.
    void load_keyboard(Display* display) {
        XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (keyboard != nullptr &&
            XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success &&
            keyboard->names != nullptr && keyboard->names->keys != nullptr) {
            auto text = [](const char* name) {
                return std::string(name, ::strnlen(name, XkbKeyNameLength));
            };
            for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
                key_names_.emplace(text(keyboard->names->keys[code].name),
                                   static_cast<KeyCode>(code));
            for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
                const auto& alias = keyboard->names->key_aliases[i];
                auto real = key_names_.find(text(alias.real));
                if (real != key_names_.end()) key_names_.emplace(text(alias.alias), real->second);
            }
        }
        if (keyboard != nullptr) XkbFreeKeyboard(keyboard, 0, True);

        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                          max_code - min_code + 1, &per_code);
        if (map == nullptr) return;
        for (int code = min_code; code <= max_code; ++code) {
            bool empty = true;
            for (int i = 0; i < per_code; ++i)
                empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
            if (empty) spares_.push_back({static_cast<KeyCode>(code), 0, 0, false});
        }
        XFree(map);
    }

    void play_mouse(Display* display, const MouseInput& m) {
        if ((m.flags & mouse_event::move) != 0) {
            if ((m.flags & mouse_event::absolute) != 0) {
                // 0..65535 spans the virtual screen (the root window).
                const int x =
                    static_cast<int>(static_cast<std::int64_t>(m.dx) * root_width_ / 65536);
                const int y =
                    static_cast<int>(static_cast<std::int64_t>(m.dy) * root_height_ / 65536);
                if (alive())
                    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
            } else if (alive()) {
                XTestFakeRelativeMotionEvent(display, m.dx, m.dy, CurrentTime);
            }
        }
        const std::pair<std::uint32_t, std::pair<unsigned, bool>> buttons[] = {
            {mouse_event::left_down, {1, true}},   {mouse_event::left_up, {1, false}},
            {mouse_event::right_down, {3, true}},  {mouse_event::right_up, {3, false}},
            {mouse_event::middle_down, {2, true}}, {mouse_event::middle_up, {2, false}},
        };
        for (const auto& [flag, button] : buttons)
            if ((m.flags & flag) != 0) fake_button(button.first, button.second);
        // Whole notches become clicks of the wheel buttons (4 up, 5 down, 6 left, 7 right); what
        // is left of a notch waits for the next turn.
        auto turn = [&](int axis, unsigned positive_button, unsigned negative_button) {
            wheel_[axis] += static_cast<std::int32_t>(m.mouse_data);
            while (wheel_[axis] >= wheel_delta || wheel_[axis] <= -wheel_delta) {
                const bool positive = wheel_[axis] > 0;
                const unsigned button = positive ? positive_button : negative_button;
                fake_button(button, true);
                fake_button(button, false);
                wheel_[axis] += positive ? -wheel_delta : wheel_delta;
            }
        };
        if ((m.flags & mouse_event::wheel) != 0) turn(1, 4, 5);
        if ((m.flags & mouse_event::hwheel) != 0) turn(0, 7, 6);
    }

    void play_key(Display* display, const KeyboardInput& k) {
        const bool down = (k.flags & key_event::key_up) == 0;
        if ((k.flags & key_event::unicode) != 0) {
            play_unit(display, k.scan_code, down);
            return;
        }
        // The virtual key names the key, as the system does; a record without one names it by
        // its scan code.
        std::optional<std::uint16_t> scan;
        if (k.virtual_key != 0)
            scan = layout_scan_code(k.virtual_key);
        else
            scan = static_cast<std::uint16_t>(
                k.scan_code | ((k.flags & key_event::extended_key) != 0 ? 0xE000 : 0));
        if (!scan) return;
        auto name = x_key_name(*scan);
        if (!name) return;
        auto code = key_names_.find(std::string(*name));
        if (code == key_names_.end()) return;
        fake_key(code->second, down);
    }

    // One UTF-16 unit of typed text. A surrogate pair types one character, when its second unit
    // goes down; a lone surrogate types U+FFFD.
    void play_unit(Display* display, char16_t unit, bool down) {
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        const bool low = unit >= 0xDC00 && unit < 0xE000;
        if (high) {
            if (down) {
                if (pending_high_) type_character(display, 0xFFFD, unit, true, true);
                pending_high_ = unit;
            }
            return;
        }
        char32_t code = unit;
        if (low && down) {
            code = pending_high_ ? 0x10000 + ((*pending_high_ - 0xD800) << 10) + (unit - 0xDC00)
                                 : 0xFFFD;
            pending_high_.reset();
        } else if (!low && down && pending_high_) {
            type_character(display, 0xFFFD, *pending_high_, true, true);
            pending_high_.reset();
        }
        type_character(display, code, unit, down, false);
    }

    // Presses (or lets go of) the spare keycode that carries the character, giving one the
    // character's keysym first when none carries it yet.
    void type_character(Display* display, char32_t code, char16_t unit, bool down, bool tap) {
        if (!down) {
            auto pressed = std::find_if(unicode_down_.begin(), unicode_down_.end(),
                                        [&](const auto& down) { return down.first == unit; });
            if (pressed == unicode_down_.end()) return;
            const KeyCode keycode = pressed->second;
            unicode_down_.erase(pressed);
            fake_key(keycode, false);
            for (auto& spare : spares_)
                if (spare.keycode == keycode) spare.pressed = false;
            return;
        }
        Spare* slot = nullptr;
        for (auto& spare : spares_)
            if (spare.code == code && spare.keysym != 0) slot = &spare;
        if (slot == nullptr) {
            // The spare used longest ago that is not held down.
            for (auto& spare : spares_)
                if (!spare.pressed && (slot == nullptr || spare.used < slot->used)) slot = &spare;
            if (slot == nullptr) return;
            KeySym keysym = keysym_for(code);
            if (!alive()) return;
            XChangeKeyboardMapping(display, slot->keycode, 1, &keysym, 1);
            slot->code = code;
            slot->keysym = keysym;
        }
        slot->used = ++use_clock_;
        fake_key(slot->keycode, true);
        if (tap) {
            fake_key(slot->keycode, false);
            return;
        }
        slot->pressed = true;
        unicode_down_.emplace_back(unit, slot->keycode);
    }

    std::optional<std::pair<unsigned, unsigned>> repeat_controls() {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        Display* display = connection_->get();
        XkbDescPtr keyboard = XkbAllocKeyboard();
        if (keyboard == nullptr) return std::nullopt;
        std::optional<std::pair<unsigned, unsigned>> controls;
        if (XkbGetControls(display, XkbRepeatKeysMask, keyboard) == Success &&
            keyboard->ctrls != nullptr)
            controls = std::pair<unsigned, unsigned>{keyboard->ctrls->repeat_delay,
                                                     keyboard->ctrls->repeat_interval};
        XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True);
        return controls;
    }

    struct Spare {
        KeyCode keycode;
        char32_t code;  // the character it carries now
        KeySym keysym;  // 0: none yet
        bool pressed;
        std::uint64_t used = 0;
    };

    std::mutex mutex_;
    std::optional<x11::X11Connection> connection_;
    bool has_xfixes_ = false;
    std::chrono::steady_clock::time_point last_read_;
    std::int32_t root_width_ = 0;
    std::int32_t root_height_ = 0;
    KeyNames key_names_;
    std::vector<Spare> spares_;
    std::uint64_t use_clock_ = 0;
    // The code units whose key is down, and the keycode each pressed.
    std::vector<std::pair<char16_t, KeyCode>> unicode_down_;
    std::optional<char16_t> pending_high_;
    std::int32_t wheel_[2] = {0, 0};
};

}  // namespace

std::shared_ptr<InputSystem> system_input() {
    // Never destroyed: its X connection is not closed while the process exits, when the X server
    // may be gone and other threads may still inject.
    static const auto& input = *new std::shared_ptr<InputSystem>(std::make_shared<XInput>());
    return input;
}

}  // namespace lumenvale::platform
