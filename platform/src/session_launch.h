// The environments of the processes the host service starts in the console session, so that
// they reach the desktop of the session that has the screen.
//
// The helper runs as the superuser with the service's own environment, its display variables
// replaced by the session's: DISPLAY, and XAUTHORITY naming the service's private copy of the
// display's key file (the signed-in user's own file is read without following links, and only
// when it is that user's plain file, so the user cannot make the superuser read anything else),
// and PULSE_SERVER when the user's sound server has its socket in the runtime folder.
//
// The tray runs as the signed-in user with that user's own environment, as a login would make
// it: HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR, the session bus, DISPLAY and the user's
// XAUTHORITY, and the service's own settings (LV_*, LUMENVALE_*, COMPUTERNAME, LANG).
//
// Called on the service's thread; the copy of the key file is written under a temporary name
// and renamed into place.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/src/console_session.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

// This process's environment, "NAME=value" each.
std::vector<std::string> own_environment();

// The helper's environment for `seat`; the key file's copy goes into `private_folder` (a folder
// of the service's own).
std::vector<std::string> helper_environment(const PlatformRoots& roots, const ConsoleSeat& seat,
                                            const std::vector<std::string>& service_environment,
                                            const std::filesystem::path& private_folder);

// The signed-in user's environment for `seat` (which must have a user).
std::vector<std::string> user_environment(const PlatformRoots& roots, const ConsoleSeat& seat,
                                          const std::vector<std::string>& service_environment);

}  // namespace lumenvale::platform
