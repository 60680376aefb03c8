// The viewer thread of the per-user process: desktop sharing between computers runs on it.
//
// `run_desktop_viewer` opens the user's desktop context; on failure the thread ends at once (the
// reason goes to the log alone), and no viewer window can be opened for the life of the process. Otherwise it
// publishes the context as the running viewer (a second viewer thread ends there), then serves
// other computers' desktop sessions on the desktop port, answered against the context's access
// book, with this PC's screen and input, and advertises the port with DNS-SD; it blocks until
// that listener ends (it ends only when the port cannot be bound: the sessions window then
// shows why).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "host/src/desktop/viewer_runtime.h"
#include "host/src/tray/tray_menu.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

struct DesktopViewerStart {
    DesktopPlaces places;
    platform::PlatformRoots roots;
    std::uint16_t port = desktop_port;
    // Changes the context before it is published (tests and tools replace services).
    std::function<void(DesktopContext&)> adjust;
};

// The start of this process: its places, the real roots, the desktop port.
DesktopViewerStart system_desktop_viewer_start(const platform::PlatformRoots& roots);

void run_desktop_viewer(DesktopViewerStart start);

// Starts `run_desktop_viewer` on a thread of its own, once; the per-user process then works on
// its own desktop only. False when the thread could not be started.
bool spawn_desktop_viewer_thread(DesktopViewerStart start);

// The desktop port of this process: LV_DESKTOP_PORT when set (tests and demos), else 47021.
inline constexpr std::string_view desktop_port_variable = "LV_DESKTOP_PORT";
std::uint16_t desktop_listen_port();

// The tray's part: starts the viewer thread of this process and points the tray at its context.
// The menu's "View a Computer…" and an accepted screen offer ("Accept Screen") open a viewer
// window (the "starting" message box until the thread has opened its context); the tray's poll,
// its session rows and the "Desktop access" window with its access prompts read and answer the
// context's access book, so one book, one identity and one listener serve both sides. Until the
// context is open (or when it could not be opened) the hooks answer as without desktop sharing.
// The hooks run on the tray's window thread.
void start_desktop_sharing(const platform::PlatformRoots& roots, tray::DesktopSharing& menu);

}  // namespace lumenvale::host
