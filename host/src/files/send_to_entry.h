// The "Send to" entry: so that a person can pick files and folders in the file manager and send
// them to a phone, the tray makes sure the person's applications folder holds a desktop entry
// "iPhone or iPad (Lumenvale)" that runs `lumenvale-send` (beside the running program) with the
// selected paths. The entry is made once and never changed: anything already there under its
// name, whatever it is, is left as it is. It is offered for every kind of file and for folders,
// and kept out of the applications menu.
//
// `create_send_to_shortcut` runs on its own thread ("send to"); every failure ends it silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::string_view send_to_entry_name = "iPhone or iPad (Lumenvale)";
inline constexpr std::string_view send_to_entry_file = "iPhone or iPad (Lumenvale).desktop";
inline constexpr std::string_view send_to_description =
    "Send to your iPhone or iPad with Lumenvale";
inline constexpr std::string_view send_program_name = "lumenvale-send";

// The entry's text for the program at `target`.
std::string send_to_entry_text(const std::filesystem::path& target);

// Makes the entry in `applications` for the `lumenvale-send` beside `program`; nothing when that
// program is not a plain file there, or when anything exists under the entry's name.
void create_send_to_shortcut(const std::filesystem::path& program,
                             const std::filesystem::path& applications);

// The applications folder of the account running this process: XDG_DATA_HOME/applications, or
// .local/share/applications in its home (under LV_ROOT, in its sandbox profile).
std::optional<std::filesystem::path> applications_folder(const platform::PlatformRoots& roots);

// Starts the thread "send to" that makes the entry for the running program and lets it go.
void spawn_send_to_thread(const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
