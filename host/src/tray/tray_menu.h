// The tray icon's menu: its rows and when they are enabled or checked, what the console row
// runs, and the texts of the menu's actions (joining a private network, sending files).
// Desktop sharing between computers fills `DesktopSharing`; until it runs, its rows say so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-windows-dialog/src/dialog.h"
#include "platform/src/elevation.h"
#include "platform/src/line_window.h"
#include "platform/src/tray_icon.h"

namespace lumenvale::host::tray {

// The menu's commands.
enum MenuCommand : int {
    pair_a_phone_command = 1,
    send_files_command = 2,
    console_command = 3,
    view_computer_command = 4,
    desktop_access_command = 5,
    join_network_command = 6,
};

// What the tray asks of desktop sharing between computers. The defaults are those of a viewer
// runtime that is not up: no sessions, nothing waiting, and a viewer that is "starting".
struct DesktopSharing {
    // Asked on every poll: whether a computer started waiting for an answer since the last
    // poll that saw no sessions window open (the window is then opened).
    std::function<bool()> prompt_due = [] { return false; };
    std::function<void()> open_sessions_window = [] {};
    std::function<std::uint64_t()> session_count = [] { return std::uint64_t{0}; };
    std::function<std::string()> session_row = [] { return std::string(); };
    // Without a runtime: the message box "The desktop viewer is starting. Try again in a
    // moment." (caption "Lumenvale").
    std::function<void()> open_viewer;
};

inline constexpr std::string_view viewer_starting_caption = "Lumenvale";
inline constexpr std::string_view viewer_starting_text =
    "The desktop viewer is starting. Try again in a moment.";

// The rows, in order: "View a Computer…", the desktop-session row (greyed, only when not empty),
// "Desktop Access (N)…", "Join Private Network…", "Send Files to Phone…", "Pair a Phone…",
// "Console for Phones" (checked while the console is on), a separator, the status (greyed).
std::vector<platform::TrayMenuItem> tray_menu_items(std::string_view status_text, bool console_on,
                                                    std::string_view desktop_session_row,
                                                    std::uint64_t desktop_sessions);

// The arguments of this program that the console row runs elevated.
std::vector<std::string> console_switch_arguments(bool console_on);

// Joining a private network.
inline constexpr std::string_view network_caption = "Private network";
inline constexpr std::string_view no_network_service_text =
    "Run Lumenvale Setup to install the private-network service.";
inline constexpr std::string_view enrollment_not_started_text =
    "Windows did not start enrollment. Check that you approved the administrator prompt.";
inline constexpr std::int32_t join_continue_button = 101;
// The dialog that comes before the network daemon's `join`: title "Lumenvale", footer
// "Desktop sharing", shown excluded from captures.
inline constexpr std::string_view join_dialog_title = "Lumenvale";
inline constexpr std::string_view join_dialog_footer = "Desktop sharing";
dialog::TaskDialogPage join_network_page();
// The network daemon's arguments for joining: the invite comes on its standard input.
std::vector<std::string> join_arguments();
// The window that takes the invite for the elevated join (which has no console window here to
// paste it in), worded as the join's own prompt in a console.
platform::LineRequest invite_request();
// What the person sees when the elevated join ended: nothing on success; its last error line
// when it failed (or, when it said nothing, its exit code); the enrollment text when it did not
// start at all.
std::optional<std::string> join_result_text(const platform::ElevatedResult& result);

// Sending files from the menu.
inline constexpr std::string_view send_files_title = "Send Files to Phone";
inline constexpr std::string_view send_not_started_text =
    "Send to Phone couldn't start. Choose fewer files, or reinstall Lumenvale Host.";

}  // namespace lumenvale::host::tray
