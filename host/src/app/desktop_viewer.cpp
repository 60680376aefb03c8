#include "host/src/app/desktop_viewer.h"

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "host/src/input/input_injector.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/session/desktop_listener.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::host {

namespace asio = boost::asio;

DesktopViewerStart system_desktop_viewer_start(const platform::PlatformRoots& roots) {
    DesktopViewerStart start;
    start.places = system_desktop_places();
    start.roots = roots;
    return start;
}

void run_desktop_viewer(DesktopViewerStart start) {
    auto opened = open_desktop_context(start.places);
    if (!opened) return;
    std::shared_ptr<DesktopContext> context = std::move(*opened);
    context->services = system_viewer_services(start.roots.hosts_file, context->identity.name());
    if (start.adjust) start.adjust(*context);
    if (!set_running_viewer(context)) return;

    auto server = new_desktop_server({.name = context->identity.name(),
                                      .identity = context->identity.copy(),
                                      .screen = enable_per_monitor_dpi([](std::string_view) {}),
                                      .input = injector_input_interface(new_input_injector()),
                                      .clipboard = nullptr,
                                      .book = context->access});
    std::promise<void> ended;
    asio::co_spawn(context->runtime->first(),
                   desktop_session_listener(server, *context->runtime, start.port,
                                            context->identity.name(), context->listener_problem),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    ended.get_future().wait();
}

bool spawn_desktop_viewer_thread(DesktopViewerStart start) {
    set_user_desktop_only();
    try {
        std::thread([start = std::move(start)]() mutable {
            run_desktop_viewer(std::move(start));
        }).detach();
    } catch (...) {
        return false;
    }
    return true;
}

void start_desktop_sharing(const platform::PlatformRoots& roots, tray::DesktopSharing& menu) {
    (void)spawn_desktop_viewer_thread(system_desktop_viewer_start(roots));
    menu.open_viewer = [] {
        open_desktop_viewer(std::nullopt, [] {
            platform::show_message_box(tray::viewer_starting_caption, tray::viewer_starting_text,
                                       false);
        });
    };
}

}  // namespace lumenvale::host
