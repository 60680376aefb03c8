// The browser that shows a viewer window's page: an application window (no tabs, no address
// bar) of the platform's browser on the page's own URL.
//
// Linux: the program the setting "LV_VIEWER_BROWSER" (an environment variable) names, else
// Debian's "chromium" found on the PATH, started with the single argument "--app=" and the URL
// and not waited for; when neither can be started, the desktop's handler of URLs ("xdg-open").
#pragma once

#include <string>
#include <string_view>

namespace lumenvale::platform {

// The environment variable that names the browser program.
inline constexpr std::string_view viewer_browser_variable = "LV_VIEWER_BROWSER";

// Opens the URL; false when no program could be started for it.
bool open_viewer_window(const std::string& url);

// The browser's name for a person's eyes: "Chromium" here.
std::string_view viewer_browser_name();

}  // namespace lumenvale::platform
