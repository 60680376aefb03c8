#include "platform/src/viewer_browser.h"

#include <cstdlib>

#include "platform/src/elevation.h"

namespace lumenvale::platform {

bool open_viewer_window(const std::string& url) {
    const char* chosen = std::getenv(std::string(viewer_browser_variable).c_str());
    const std::string browser = chosen != nullptr && chosen[0] != '\0' ? chosen : "chromium";
    if (start_program(browser, {"--app=" + url})) return true;
    return start_program("xdg-open", {url});
}

std::string_view viewer_browser_name() {
    return "Chromium";
}

}  // namespace lumenvale::platform
