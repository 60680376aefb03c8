#include "host/src/screen/desktop_input.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/screen/desktop_follow.h"
#include "platform/src/clipboard.h"
#include "platform/src/input_desktop.h"

namespace lumenvale::host {

namespace {

constexpr std::size_t desktop_name_units = 64;

std::atomic<bool> user_desktop_only_flag{false};

// A desktop's name as text: the units before the first 0 unit (all 64 without one); none when
// they are not valid UTF-16.
std::optional<std::string> name_text(const std::optional<std::u16string>& units) {
    if (!units) return std::nullopt;
    std::u16string_view view(*units);
    view = view.substr(0, std::min(view.size(), desktop_name_units));
    view = view.substr(0, std::min(view.size(), view.find(u'\0')));
    return utf16_to_utf8(view, true);
}

bool is_default_name(std::string_view name) {
    constexpr std::string_view wanted = "default";
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// The reservation event this process created, kept for its lifetime.
struct ReservationSlot {
    std::mutex mutex;
    std::optional<platform::NamedEvent> event;
};

ReservationSlot& reservation_slot() {
    static ReservationSlot slot;
    return slot;
}

}  // namespace

void paste_clipboard_text(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    units.push_back(u'\0');
    constexpr int attempts = 25;
    std::optional<platform::ClipboardAccess> clipboard;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clipboard = platform::open_clipboard();
        if (clipboard) break;
    }
    if (!clipboard) {
        std::fputs("lumenvale-host: the clipboard stayed busy; the phone's copy wasn't pasted in\n",
                   stderr);
        return;
    }
    clipboard->empty();
    (void)clipboard->set_unicode_text(units);
}

bool user_desktop_only() {
    return user_desktop_only_flag.load();
}

void set_user_desktop_only() {
    user_desktop_only_flag = true;
}

std::optional<std::string> input_desktop_name() {
    bool per_user = user_desktop_only();
    if (per_user && !is_default_input_desktop()) return std::nullopt;
    auto desktop = platform::open_input_desktop();
    if (!desktop) return std::nullopt;
    auto name = name_text(desktop->name());
    if (!name) return std::nullopt;
    if (per_user && !is_default_name(*name)) return std::nullopt;
    follow_input_desktop(*name, std::move(*desktop));
    return name;
}

bool is_default_input_desktop() {
    auto desktop = platform::open_input_desktop();
    if (!desktop) return false;
    auto name = name_text(desktop->name());
    return name && is_default_name(*name);
}

bool is_desktop_input_reserved() {
    if (user_desktop_only()) return false;
    auto event = platform::open_named_event(desktop_input_reserved_event);
    if (event) return event->is_signalled();
    return platform::is_access_denied(event.error());
}

std::expected<void, platform::OsError> reserve_desktop_input() {
    auto event = platform::create_named_event(desktop_input_reserved_event);
    if (!event) return std::unexpected(event.error());
    auto& slot = reservation_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.event) slot.event = std::move(*event);
    return {};
}

void set_desktop_input_reserved(bool on) {
    auto& slot = reservation_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.event) return;
    if (on) {
        (void)slot.event->set();
    } else {
        (void)slot.event->reset();
    }
}

}  // namespace lumenvale::host
