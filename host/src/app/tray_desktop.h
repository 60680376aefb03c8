// Desktop sharing in the tray process (the signed-in user's): the access book, the
// desktop-session listener that other computers reach, and the tray's side of it (the waiting
// prompt, the menu's rows and the "Desktop access" window with its access prompt).
//
// `start_desktop_sharing` opens the user's desktop folder (the computer's desktop identity
// "desktop.identity" and the remembered grants "access.json"), takes the input reservation that
// keeps the helper's phones off the input while a person here has a decision open or another
// computer controls the PC, and starts the viewer thread: a runtime of its own that runs the
// listener on the desktop port (LV_DESKTOP_PORT when set, for tests and demos; else 47021) and
// advertises it with DNS-SD. The windows run on the tray's window thread, reached through
// `platform::post_to_window_thread`; the book is shared by both threads and locks itself.
//
// When the folder, the identity or "access.json" cannot be used, desktop sharing does not start:
// the reason is logged and the hooks keep their defaults (no sessions, nothing waiting).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/src/tray/tray_menu.h"
#include "lumenvale-proto/src/handshake.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::string_view desktop_identity_file_name = "desktop.identity";
inline constexpr std::string_view desktop_port_variable = "LV_DESKTOP_PORT";

// The user's desktop folder: "Lumenvale/Desktop" in the user's local application data.
std::optional<std::filesystem::path> desktop_folder(const platform::PlatformRoots& roots);

// Reads "desktop.identity" (exactly 32 bytes, a regular file of this account) from `folder`, or
// makes a new key and saves it there (readable by this account only) when nothing is there.
std::expected<proto::Identity, std::string> load_or_create_desktop_identity(
    const std::filesystem::path& folder, const std::string& name);

// Starts desktop sharing as above; the hooks through which the tray shows it.
tray::DesktopSharing start_desktop_sharing(const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
