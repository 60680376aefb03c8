#include "host/src/input/input_injector.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>

#include "host/src/screen/desktop_input.h"
#include "platform/src/threads.h"

namespace lumenvale::host {

namespace {

using platform::InputRecord;
using platform::MouseInput;
namespace mouse = platform::mouse_event;

constexpr std::uint32_t access_denied = 5;

constexpr std::string_view refused_text_start = "lumenvale-host: Windows refused the input (error ";
constexpr std::string_view refused_text_end = "); the lock, sign-in or UAC screen may have it";
constexpr std::string_view taken_again_text = "lumenvale-host: Windows takes the input again";
constexpr std::string_view no_repeat_text = "lumenvale-host: held keys won't repeat: ";

// Desktop names are compared as bytes here ("Default" exactly).
constexpr std::string_view default_desktop = "Default";

InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data,
                         std::uint32_t flags) {
    MouseInput m{};
    m.dx = dx;
    m.dy = dy;
    m.mouse_data = data;
    m.flags = flags;
    return InputRecord::of_mouse(m);
}

// A whole part truncated toward zero, saturating to 32 bits; not-a-number gives 0.
std::int32_t whole_part(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

// A movement from outside that is not a finite number moves nothing: it would otherwise stay in
// the carried remainders (or the pointer position) for good.
double finite_or_zero(double value) {
    return std::isfinite(value) ? value : 0.0;
}

// The button's down and up flags: 0 left, 1 right, anything else middle.
std::pair<std::uint32_t, std::uint32_t> button_flags(std::uint8_t button) {
    switch (button) {
        case 0:
            return {mouse::left_down, mouse::left_up};
        case 1:
            return {mouse::right_down, mouse::right_up};
        default:
            return {mouse::middle_down, mouse::middle_up};
    }
}

bool never_repeats(std::uint16_t key) {
    return key == vk::caps_lock || key == vk::num_lock || key == vk::scroll_lock;
}

}  // namespace

// The fair mutex.

void FairMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

// Services.

InputServices system_input_services() {
    InputServices services;
    services.system = platform::system_input();
    services.clock = &base::system_clock();
    services.is_desktop_input_reserved = [] { return is_desktop_input_reserved(); };
    services.input_desktop_name = [] { return input_desktop_name(); };
    services.user_desktop_only = [] { return user_desktop_only(); };
    services.write_error = [](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        const char* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, at, left);
            if (written <= 0) break;
            at += written;
            left -= static_cast<std::size_t>(written);
        }
    };
    services.start_thread = [](const char* name, std::function<void()> body) {
        return platform::start_detached_thread(name, std::move(body));
    };
    return services;
}

KeyRepeatTiming key_repeat_timing(std::optional<std::uint32_t> delay_setting,
                                  std::optional<std::uint32_t> speed_setting) {
    const std::uint32_t v = delay_setting.value_or(1);
    const std::uint32_t s = speed_setting.value_or(31);
    KeyRepeatTiming timing;
    timing.delay = std::chrono::milliseconds((std::min<std::uint32_t>(v, 3) + 1) * 250);
    const double per_second = std::min<std::uint32_t>(s, 31) * 27.5 / 31 + 2.5;
    timing.period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / per_second));
    return timing;
}

// The injector.

InputInjector::InputInjector(InputServices services) : services_(std::move(services)) {}

std::shared_ptr<InputInjector> new_input_injector(InputServices services) {
    auto injector = std::make_shared<InputInjector>(std::move(services));
    auto started =
        injector->services_.start_thread("key repeat", [injector] { injector->run_key_repeat(); });
    if (!started) injector->services_.write_error(std::string(no_repeat_text) + started.error());
    return injector;
}

InjectorState InputInjector::state_snapshot() {
    Lock lock(mutex_);
    return state_;
}

void InputInjector::inject_input_event(const proto::WireMessage& message,
                                       const std::optional<DisplayGeometry>& geometry,
                                       InputOwner owner) {
    Lock lock(mutex_);
    if (services_.is_desktop_input_reserved()) {
        release_held_locked();
        return;
    }
    if (state_.stopped) return;
    owner_ = owner;
    apply(message, geometry, lock);
    // The repeat thread sleeps without limit while nothing is held or armed; once something is,
    // it must look at it again (arming a repeat wakes it by itself).
    if (!state_.held_keys.empty() || !state_.held_buttons.empty() || state_.last_press ||
        state_.key_repeat.due)
        wake_.notify_one();
}

void InputInjector::release_held_input(InputOwner owner) {
    Lock lock(mutex_);
    release_owned_locked(owner);
}

void InputInjector::cancel_key_repeat() {
    Lock lock(mutex_);
    state_.key_repeat.due.reset();
}

void InputInjector::close_input() {
    {
        Lock lock(mutex_);
        state_.closed = true;
    }
    wake_.notify_all();
}

void InputInjector::stop_input() {
    {
        Lock lock(mutex_);
        release_held_locked();
        state_.stopped = true;
    }
    wake_.notify_all();
}

void InputInjector::apply(const proto::WireMessage& message,
                          const std::optional<DisplayGeometry>& geometry, Lock& lock) {
    namespace cases = proto::cases;
    if (const auto* m = message.get_if<cases::PointerMove>()) {
        pointer_move(m->x, m->y, geometry);
    } else if (const auto* m = message.get_if<cases::PointerDelta>()) {
        pointer_delta(m->dx, m->dy, geometry);
    } else if (const auto* m = message.get_if<cases::MouseDown>()) {
        mouse_button(m->value, true);
    } else if (const auto* m = message.get_if<cases::MouseUp>()) {
        mouse_button(m->value, false);
    } else if (const auto* m = message.get_if<cases::Scroll>()) {
        scroll(m->dx, m->dy);
    } else if (const auto* m = message.get_if<cases::ScrollPhased>()) {
        scroll(m->dx, m->dy);
    } else if (const auto* m = message.get_if<cases::KeyDown>()) {
        key_down(m->key_code, m->modifiers);
    } else if (const auto* m = message.get_if<cases::KeyUp>()) {
        key_up(m->key_code);
    } else if (const auto* m = message.get_if<cases::TypeText>()) {
        type_text(m->value, lock);
    } else if (const auto* m = message.get_if<cases::Action>()) {
        action(m->value);
    }
    // magnify and every other case: no effect.
}

// Pointer.

platform::ScreenBox InputInjector::display_box(const std::optional<DisplayGeometry>& geometry) {
    if (geometry) return {geometry->left, geometry->top, geometry->width, geometry->height};
    return {0, 0, services_.system->system_metric(platform::SystemMetric::screen_width),
            services_.system->system_metric(platform::SystemMetric::screen_height)};
}

std::pair<std::int32_t, std::int32_t> InputInjector::to_absolute_coordinates(double px, double py) {
    auto& system = *services_.system;
    auto axis = [](double p, std::int32_t origin, std::int32_t size) -> std::int32_t {
        double d = std::round(p) - origin;  // halves away from zero
        d = std::clamp(d, 0.0, static_cast<double>(std::max(size - 1, 0)));
        double a = std::floor(d * 65536.0 / std::max(size, 1)) + 1;
        a = std::clamp(a, 0.0, 65535.0);
        if (std::isnan(a)) return 0;
        return static_cast<std::int32_t>(a);
    };
    return {axis(px, system.system_metric(platform::SystemMetric::virtual_left),
                 system.system_metric(platform::SystemMetric::virtual_width)),
            axis(py, system.system_metric(platform::SystemMetric::virtual_top),
                 system.system_metric(platform::SystemMetric::virtual_height))};
}

void InputInjector::pointer_move(double x, double y,
                                 const std::optional<DisplayGeometry>& geometry) {
    const platform::ScreenBox box = display_box(geometry);
    const double px = box.left + std::min(1.0, std::max(0.0, x)) * std::max(box.width - 1, 0);
    const double py = box.top + std::min(1.0, std::max(0.0, y)) * std::max(box.height - 1, 0);
    const auto [ax, ay] = to_absolute_coordinates(px, py);
    send_and_report({mouse_record(ax, ay, 0, mouse::move | mouse::virtual_desk | mouse::absolute)});
    state_.last_pointer = {px, py, services_.clock->now()};
}

std::optional<std::pair<double, double>> InputInjector::advance_pointer(
    double dx, double dy, const std::optional<platform::CursorPoint>& cursor,
    const platform::ScreenBox& box, double scale, base::MonotonicTime now) {
    double base_x, base_y;
    const LastPointer& last = state_.last_pointer;
    if (!last.at) {
        if (!cursor) return std::nullopt;
        base_x = cursor->x;
        base_y = cursor->y;
    } else {
        base_x = last.x;
        base_y = last.y;
        // Someone else moved the real cursor a while after our last move: start from it.
        const bool waited = now >= *last.at && now - *last.at >= pointer_follow_delay;
        if (cursor && waited &&
            (std::fabs(cursor->x - last.x) >= 1 || std::fabs(cursor->y - last.y) >= 1)) {
            base_x = cursor->x;
            base_y = cursor->y;
        }
    }
    const double factor = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const double x = std::clamp(base_x + dx * factor, static_cast<double>(box.left),
                                static_cast<double>(std::max(box.left + box.width - 1, box.left)));
    const double y = std::clamp(base_y + dy * factor, static_cast<double>(box.top),
                                static_cast<double>(std::max(box.top + box.height - 1, box.top)));
    state_.last_pointer = {x, y, now};
    return std::pair{x, y};
}

void InputInjector::pointer_delta(double dx, double dy,
                                  const std::optional<DisplayGeometry>& geometry) {
    dx = finite_or_zero(dx);
    dy = finite_or_zero(dy);
    auto& system = *services_.system;
    (void)services_.input_desktop_name();  // follow the desktop, so the queries see it
    const auto cursor = system.cursor_position();
    const platform::ScreenBox box = display_box(geometry);
    const double scale =
        geometry ? geometry->scale
                 : static_cast<double>(std::max<std::uint32_t>(system.dpi_for_system(), 96)) / 96;
    const std::int32_t vx = system.system_metric(platform::SystemMetric::virtual_left);
    const std::int32_t vy = system.system_metric(platform::SystemMetric::virtual_top);
    const std::int32_t vw = system.system_metric(platform::SystemMetric::virtual_width);
    const std::int32_t vh = system.system_metric(platform::SystemMetric::virtual_height);
    const auto flags = system.cursor_flags();
    const auto clip = system.clip_cursor();

    const bool hidden =
        flags && (*flags & (platform::cursor_showing | platform::cursor_suppressed)) == 0;
    const bool clipped = clip && (clip->left > vx || clip->top > vy || clip->right < vx + vw ||
                                  clip->bottom < vy + vh);
    if (!hidden && !clipped) {
        if (auto at = advance_pointer(dx, dy, cursor, box, scale, services_.clock->now())) {
            const auto [ax, ay] = to_absolute_coordinates(at->first, at->second);
            send_and_report(
                {mouse_record(ax, ay, 0, mouse::move | mouse::virtual_desk | mouse::absolute)});
            return;
        }
    }
    // Relative mode: the application has hidden or caught the cursor and reads raw movement.
    state_.last_pointer.at.reset();
    state_.pointer_remainder[0] += dx;
    state_.pointer_remainder[1] += dy;
    const std::int32_t wx = whole_part(state_.pointer_remainder[0]);
    const std::int32_t wy = whole_part(state_.pointer_remainder[1]);
    // Only the fraction is carried: what a move cannot hold beyond the 32-bit range is dropped
    // rather than replayed by every later move (and summed into an infinity).
    state_.pointer_remainder[0] = std::fmod(state_.pointer_remainder[0], 1.0);
    state_.pointer_remainder[1] = std::fmod(state_.pointer_remainder[1], 1.0);
    if (wx == 0 && wy == 0) return;
    send_and_report({mouse_record(wx, wy, 0, mouse::move)});
}

void InputInjector::mouse_button(std::uint8_t button, bool down) {
    const auto [down_flag, up_flag] = button_flags(button);
    auto& held = state_.held_buttons;
    const bool was_held = std::ranges::find(held, up_flag, &HeldButton::up_flag) != held.end();
    std::erase_if(held, [&](const HeldButton& b) { return b.up_flag == up_flag; });
    if (down) {
        held.push_back({up_flag, owner_});
        send_and_report({mouse_record(0, 0, 0, down_flag)});
    } else if (was_held) {
        send_and_report({mouse_record(0, 0, 0, up_flag)});
    }
}

void InputInjector::scroll(double dx, double dy) {
    // 30 units from the phone make one notch; one message moves at most 100 notches.
    auto amount = [](double value) {
        return std::clamp(finite_or_zero(value) * platform::wheel_delta / 30, -12000.0, 12000.0);
    };
    state_.scroll_remainder[0] += amount(dx);
    state_.scroll_remainder[1] += amount(dy);
    const std::int32_t wh = whole_part(state_.scroll_remainder[0]);
    const std::int32_t wv = whole_part(state_.scroll_remainder[1]);
    state_.scroll_remainder[0] -= wh;
    state_.scroll_remainder[1] -= wv;
    std::vector<InputRecord> records;
    if (wv != 0)
        records.push_back(mouse_record(0, 0, static_cast<std::uint32_t>(wv), mouse::wheel));
    if (wh != 0)
        records.push_back(mouse_record(
            0, 0, static_cast<std::uint32_t>(-static_cast<std::int64_t>(wh)), mouse::hwheel));
    send_and_report(records);
}

// Keys.

std::vector<KeyAction> InputInjector::release_all_keys() {
    std::vector<KeyAction> actions;
    if (state_.last_press) {
        LastPress press = std::move(*state_.last_press);
        state_.last_press.reset();
        actions.push_back({press.key, false});
        for (auto it = press.added.rbegin(); it != press.added.rend(); ++it)
            actions.push_back({*it, false});
    }
    for (auto it = state_.held_keys.rbegin(); it != state_.held_keys.rend(); ++it)
        actions.push_back({it->key, false});
    state_.held_keys.clear();
    return actions;
}

std::vector<KeyAction> InputInjector::key_down_events(std::uint16_t key_code,
                                                      std::uint8_t modifiers) {
    std::vector<KeyAction> actions;
    const auto mapped = mac_key_to_windows_key(key_code);
    if (!mapped) return actions;
    const std::uint16_t key = *mapped;
    const std::vector<std::uint16_t> wanted = modifier_keys(modifiers);
    auto wanted_has = [&](std::uint16_t k) {
        return std::find(wanted.begin(), wanted.end(), k) != wanted.end();
    };
    // The previous key is let go first.
    if (state_.last_press) {
        LastPress press = std::move(*state_.last_press);
        state_.last_press.reset();
        actions.push_back({press.key, false});
        for (auto it = press.added.rbegin(); it != press.added.rend(); ++it)
            actions.push_back({*it, false});
    }
    // Held modifiers that this press neither is nor asks for go up.
    // Those it keeps are now relied on by this press's owner.
    for (auto it = state_.held_keys.begin(); it != state_.held_keys.end();) {
        if (it->key != key && !wanted_has(it->key)) {
            actions.push_back({it->key, false});
            it = state_.held_keys.erase(it);
        } else {
            it->owner = owner_;
            ++it;
        }
    }
    auto held = [&](std::uint16_t k) {
        return std::ranges::find(state_.held_keys, k, &HeldKey::key) != state_.held_keys.end();
    };
    if (is_modifier_key(key)) {
        if (!held(key)) {
            state_.held_keys.push_back({key, owner_});
            actions.push_back({key, true});
        }
        return actions;
    }
    LastPress press{key, {}, owner_};
    for (std::uint16_t k : wanted) {
        if (!held(k)) {
            press.added.push_back(k);
            actions.push_back({k, true});
        }
    }
    actions.push_back({key, true});
    state_.last_press = std::move(press);
    return actions;
}

std::vector<KeyAction> InputInjector::key_up_events(std::uint16_t key_code) {
    std::vector<KeyAction> actions;
    const auto mapped = mac_key_to_windows_key(key_code);
    if (!mapped) return actions;
    const std::uint16_t key = *mapped;
    if (is_modifier_key(key)) {
        auto it = std::ranges::find(state_.held_keys, key, &HeldKey::key);
        if (it != state_.held_keys.end()) {
            state_.held_keys.erase(it);
            actions.push_back({key, false});
        }
        return actions;
    }
    if (state_.last_press && state_.last_press->key == key) {
        LastPress press = std::move(*state_.last_press);
        state_.last_press.reset();
        actions.push_back({key, false});
        for (auto it = press.added.rbegin(); it != press.added.rend(); ++it)
            actions.push_back({*it, false});
    }
    return actions;
}

void InputInjector::keep_repeat_only_for_last_press() {
    const bool keep = state_.key_repeat.due && state_.last_press &&
                      state_.key_repeat.key == state_.last_press->key;
    if (!keep) state_.key_repeat.due.reset();
}

void InputInjector::arm_key_repeat(std::uint16_t key, base::MonotonicTime now,
                                   const KeyRepeatTiming& timing) {
    state_.key_repeat.key = key;
    if (never_repeats(key))
        state_.key_repeat.due.reset();
    else
        state_.key_repeat.due = now + timing.delay;
    state_.key_repeat.period =
        std::max<std::chrono::nanoseconds>(timing.period, std::chrono::milliseconds(10));
}

std::optional<std::uint16_t> InputInjector::take_due_repeat(base::MonotonicTime now) {
    auto& repeat = state_.key_repeat;
    if (!repeat.due || *repeat.due > now) return std::nullopt;
    *repeat.due += repeat.period;
    // Fallen behind: repeats that were missed are not sent in a burst.
    if (*repeat.due <= now) repeat.due = now + repeat.period;
    return repeat.key;
}

void InputInjector::key_down(std::uint16_t key_code, std::uint8_t modifiers) {
    const auto mapped = mac_key_to_windows_key(key_code);
    if ((modifiers & windows_modifier_bit) != 0 && mapped == vk::letter_l) {
        release_held_locked();
        lock_workstation();
        return;
    }
    send_and_report(keyboard_inputs(key_down_events(key_code, modifiers)));
    if (state_.last_press && mapped && state_.last_press->key == *mapped) {
        auto& system = *services_.system;
        const auto timing = key_repeat_timing(system.keyboard_delay(), system.keyboard_speed());
        arm_key_repeat(*mapped, services_.clock->now(), timing);
        state_.repeat_desktop = services_.input_desktop_name();
        wake_.notify_all();
    } else if (key_code == 63 || mapped) {
        keep_repeat_only_for_last_press();
    } else {
        state_.key_repeat.due.reset();
    }
}

void InputInjector::key_up(std::uint16_t key_code) {
    send_and_report(keyboard_inputs(key_up_events(key_code)));
    if (!state_.last_press)
        state_.key_repeat.due.reset();
    else
        keep_repeat_only_for_last_press();
}

void InputInjector::type_text(std::string_view text, Lock& lock) {
    const std::u16string units = utf16_units(text);
    if (units.empty()) return;
    // One text at a time; other input goes in between the batches.
    lock.unlock();
    std::lock_guard one_text(text_mutex_);
    lock.lock();
    std::size_t at = 0;
    while (at < units.size()) {
        if (at != 0) {
            // Whoever waits has their turn between two batches.
            lock.unlock();
            lock.lock();
        }
        // What may have changed while the mutex was let go.
        if (state_.stopped) return;
        if (services_.is_desktop_input_reserved()) {
            release_held_locked();
            return;
        }
        std::size_t end = std::min(units.size(), at + text_batch_units);
        // A surrogate pair stays within one batch.
        if (end < units.size() && units[end - 1] >= 0xD800 && units[end - 1] < 0xDC00) ++end;
        send_and_report(unicode_key_events(std::u16string_view(units).substr(at, end - at)));
        at = end;
    }
}

void InputInjector::action(std::string_view name) {
    if (name == "lockScreen") {
        release_held_locked();
        lock_workstation();
        return;
    }
    send_and_report(keyboard_inputs(chord_events(name)));
}

void InputInjector::lock_workstation() {
    (void)services_.system->lock_workstation();
}

void InputInjector::release_held_locked() {
    state_.key_repeat.due.reset();
    std::vector<InputRecord> records = keyboard_inputs(release_all_keys());
    for (const HeldButton& button : state_.held_buttons)
        records.push_back(mouse_record(0, 0, 0, button.up_flag));
    state_.held_buttons.clear();
    send_and_report(records);
}

void InputInjector::release_owned_locked(InputOwner owner) {
    std::vector<KeyAction> actions;
    if (state_.last_press && state_.last_press->owner == owner) {
        LastPress press = std::move(*state_.last_press);
        state_.last_press.reset();
        state_.key_repeat.due.reset();
        actions.push_back({press.key, false});
        for (auto it = press.added.rbegin(); it != press.added.rend(); ++it)
            actions.push_back({*it, false});
    }
    for (auto it = state_.held_keys.rbegin(); it != state_.held_keys.rend(); ++it)
        if (it->owner == owner) actions.push_back({it->key, false});
    std::erase_if(state_.held_keys, [&](const HeldKey& k) { return k.owner == owner; });
    std::vector<InputRecord> records = keyboard_inputs(actions);
    for (const HeldButton& button : state_.held_buttons)
        if (button.owner == owner) records.push_back(mouse_record(0, 0, 0, button.up_flag));
    std::erase_if(state_.held_buttons, [&](const HeldButton& b) { return b.owner == owner; });
    send_and_report(records);
}

// Sending.

InjectionResult InputInjector::send_input_events(const std::vector<InputRecord>& records) {
    if (records.empty()) return {InjectionResult::nothing, 0};
    const auto name = services_.input_desktop_name();
    if (services_.user_desktop_only() && (!name || *name != default_desktop))
        return {InjectionResult::refused, access_denied};
    const auto result = services_.system->send_input(records);
    if (result.injected < records.size()) return {InjectionResult::refused, result.error};
    return {InjectionResult::sent, 0};
}

void InputInjector::report_input_result(const InjectionResult& result) {
    if (result.kind == InjectionResult::refused && !state_.refused) {
        state_.refused = true;
        services_.write_error(std::string(refused_text_start) + std::to_string(result.code) +
                              std::string(refused_text_end));
    } else if (result.kind == InjectionResult::sent && state_.refused) {
        state_.refused = false;
        services_.write_error(taken_again_text);
    }
}

void InputInjector::send_and_report(const std::vector<InputRecord>& records) {
    report_input_result(send_input_events(records));
}

// The key-repeat thread.

void InputInjector::run_key_repeat() {
    Lock lock(mutex_);
    while (!state_.stopped && !state_.closed) {
        if (services_.is_desktop_input_reserved()) release_held_locked();
        const auto now = services_.clock->now();
        if (auto key = take_due_repeat(now)) {
            const auto name = services_.input_desktop_name();
            if (name == state_.repeat_desktop) {
                send_and_report(keyboard_inputs(std::vector<KeyAction>{{*key, true}}));
            } else {
                // The input desktop changed (to the sign-in or elevation screen, say).
                state_.key_repeat.due.reset();
            }
            continue;
        }
        if (state_.key_repeat.due) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*state_.key_repeat.due - now);
            wake_.wait_for(lock, std::min<std::chrono::milliseconds>(wait, repeat_poll_limit));
        } else if (!state_.held_keys.empty() || !state_.held_buttons.empty() || state_.last_press) {
            wake_.wait_for(lock, repeat_poll_limit);
        } else {
            wake_.wait(lock);
        }
    }
}

// The input interface.

namespace {

class InjectorInterface final : public InputInterface {
  public:
    explicit InjectorInterface(std::shared_ptr<InputInjector> injector)
        : injector_(std::move(injector)) {}
    ~InjectorInterface() override { injector_->close_input(); }

    void inject_input_event(const proto::WireMessage& message,
                            const std::optional<DisplayGeometry>& geometry,
                            InputOwner owner) override {
        injector_->inject_input_event(message, geometry, owner);
    }
    void release_held_input(InputOwner owner) override { injector_->release_held_input(owner); }
    void cancel_key_repeat() override { injector_->cancel_key_repeat(); }

  private:
    std::shared_ptr<InputInjector> injector_;
};

}  // namespace

std::shared_ptr<InputInterface> injector_input_interface(std::shared_ptr<InputInjector> injector) {
    return std::make_shared<InjectorInterface>(std::move(injector));
}

}  // namespace lumenvale::host
