#include "host/src/app/desktop_viewer.h"

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "host/src/app/helper.h"
#include "host/src/desktop/desktop_windows.h"
#include "host/src/input/input_injector.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/session/desktop_listener.h"
#include "lumenvale-base/src/log_line.h"
#include "platform/src/downloads.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::host {

namespace asio = boost::asio;

namespace {

void show_viewer_starting() {
    platform::show_message_box(tray::viewer_starting_caption, tray::viewer_starting_text, false);
}

// The tray's side of the running viewer's context; used on the window thread only, for the
// life of the process.
struct TrayDesktop {
    std::unique_ptr<dialog::DialogView> view = platform::make_task_dialog_view();
    DesktopWindows windows;
};

// Points the windows at the running viewer's book once the viewer thread has published it;
// false while there is none.
bool attach(TrayDesktop& tray) {
    if (tray.windows.book) return true;
    const auto context = running_viewer();
    if (!context) return false;
    tray.windows.listener_problem = [problem = context->listener_problem] {
        std::lock_guard lock(problem->mutex);
        return problem->text;
    };
    tray.windows.book = context->access;
    return true;
}

}  // namespace

std::uint16_t desktop_listen_port() {
    const char* text = std::getenv(std::string(desktop_port_variable).c_str());
    if (text == nullptr || *text == '\0') return desktop_port;
    const auto port = parse_port(text);
    if (!port || *port == 0) {
        base::log_line(std::string(desktop_port_variable) + " isn't a port; desktop sessions use " +
                       std::to_string(desktop_port));
        return desktop_port;
    }
    return *port;
}

DesktopViewerStart system_desktop_viewer_start(const platform::PlatformRoots& roots) {
    DesktopViewerStart start;
    start.places = system_desktop_places();
    start.places.local_app_data = platform::find_local_app_data(roots);
    start.roots = roots;
    start.port = desktop_listen_port();
    return start;
}

void run_desktop_viewer(DesktopViewerStart start) {
    auto opened = open_desktop_context(start.places);
    if (!opened) {
        base::log_line("desktop sharing is off: " + opened.error());
        return;
    }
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
    menu.open_viewer = [] { open_desktop_viewer(std::nullopt, show_viewer_starting); };

    // Lives as long as the process: the tray's window thread uses it to the end.
    auto* tray = new TrayDesktop;
    tray->windows.view = tray->view.get();
    tray->windows.open_viewer = [](ViewerRequest request) {
        open_desktop_viewer(std::move(request), show_viewer_starting);
    };
    menu.prompt_due = [tray] { return attach(*tray) && desktop_prompt_due(tray->windows); };
    menu.open_sessions_window = [tray] {
        if (!attach(*tray)) return;
        open_sessions_window(tray->windows, [](std::function<void()> run) {
            platform::post_to_window_thread(std::move(run));
        });
    };
    menu.session_count = [tray] {
        return attach(*tray) ? desktop_session_count(tray->windows.book.get()) : 0;
    };
    menu.session_row = [tray] {
        return attach(*tray) ? desktop_activity_text(tray->windows.book.get()) : std::string();
    };
}

}  // namespace lumenvale::host
