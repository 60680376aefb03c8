// The notification-area icon of the tray process and its menu, and the balloon that names a
// phone waiting to pair. On Linux the icon is a StatusNotifierItem on the session bus
// (libayatana-appindicator3), which falls back by itself to an X system-tray icon where no item
// host runs; the balloon is a desktop notification (org.freedesktop.Notifications), and
// clicking it counts as clicking the icon.
//
// Created, used and dropped on the window thread (`prepare_windows_ui` first).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumenvale::platform {

struct TrayMenuItem {
    int id = 0;  // reported when chosen; 0 for rows that do nothing
    std::string label;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool separator = false;
    bool visible = true;
    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayIconEvents {
    std::function<void(int id)> command;  // a menu row was chosen
    std::function<void()> activate;       // the icon's own click, or the balloon's
};

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // Replaces the menu's rows (the same rows with other texts or marks are updated in place).
    virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
    // The row whose choice counts as the icon's own click where the item host offers one.
    virtual void set_activate_row(int id) = 0;
    // Shows a balloon with a title and a text (cut to 63 and 255 UTF-16 units).
    virtual void balloon(const std::string& title, const std::string& text) = 0;
};

// Adds the icon with its tool tip; `id` names the item on the bus.
std::unique_ptr<TrayIcon> make_tray_icon(const std::string& id, const std::string& tooltip,
                                         TrayIconEvents events);

// The longest start of `text` that fits in `units` UTF-16 code units, never ending in half a
// surrogate pair (a balloon's fields).
std::string cut_to_utf16_units(const std::string& text, std::size_t units);

}  // namespace lumenvale::platform
