#include "host/src/screen/desktop_follow.h"

#include <map>
#include <mutex>
#include <optional>

namespace lumenvale::host {

namespace {

thread_local std::optional<std::string> followed_desktop;

struct KeptDesktops {
    std::mutex mutex;
    std::map<std::string, platform::DesktopHandle> handles;
};

KeptDesktops& kept_desktops() {
    static KeptDesktops kept;
    return kept;
}

}  // namespace

void follow_input_desktop(const std::string& name, platform::DesktopHandle desktop) {
    if (followed_desktop == name) return;
    auto& kept = kept_desktops();
    std::lock_guard lock(kept.mutex);
    auto found = kept.handles.try_emplace(name, std::move(desktop)).first;
    if (platform::set_thread_desktop(found->second)) followed_desktop = name;
}

}  // namespace lumenvale::host
