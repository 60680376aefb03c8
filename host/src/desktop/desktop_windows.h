// The person's side of the access book: the "Desktop access" window, which lists the computers
// connected to this PC and the remembered ones, and the access prompt, in which the person
// compares the code and allows viewing or control, accepts another computer's screen, stops
// sharing or takes control back. Also the small queries through which the tray notices a
// computer that waits for an answer and shows who views or controls this PC.
//
// Everything reads the book through its snapshot and changes it only through its operations.
// The windows are task dialogs drawn by a `DialogView` (GTK on the desktop, a script in tests);
// they block the calling thread while they are open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/src/desktop/desktop_access.h"
#include "host/src/desktop/viewer_session.h"
#include "lumenvale-windows-dialog/src/dialog.h"

namespace lumenvale::host {

inline constexpr std::string_view desktop_window_title = "Lumenvale";
inline constexpr std::string_view desktop_window_footer = "Desktop sharing";
inline constexpr std::string_view no_sessions_text =
    "No computers are viewing this PC. Open View a Computer to start a session.";

struct DesktopWindows {
    std::shared_ptr<DesktopAccess> book;  // none: nothing is shown and the queries answer 0
    dialog::DialogView* view = nullptr;
    // The listener's problem text (empty when it listens).
    std::function<std::string()> listener_problem;
    // Opens a viewer window that redeems an accepted screen offer.
    std::function<void(ViewerRequest)> open_viewer;
    // Set while the sessions window is open.
    std::atomic<bool> window_open{false};
    // The key the tray's poll saw last.
    std::atomic<std::uint64_t> last_pending{0};
};

// The key of the first session that needs the person: id * 4 + 3 for a screen offer, + 2 for a
// request, + 1 for comparing; 0 for none.
std::uint64_t pending_desktop_prompt(const DesktopAccess* book);
std::uint64_t desktop_session_count(const DesktopAccess* book);
// "<name> is controlling this PC" (or viewing); empty when none does.
std::string desktop_activity_text(const DesktopAccess* book);
// "<name> · <status>".
std::string session_row_text(const DesktopSessionView& session);

// The tray's poll: true when the sessions window should come up now (a new non-zero key while
// no window is open).
bool desktop_prompt_due(DesktopWindows& windows);

// The sessions window on the calling thread, then at most one access prompt; does nothing
// while another is open.
void run_sessions_window(DesktopWindows& windows);

// Marks the sessions window open and hands its run to `start` (which runs it on the thread that
// shows windows); does nothing without a book or while a sessions window is open. The flag is
// cleared when the run ends.
void open_sessions_window(DesktopWindows& windows,
                          const std::function<void(std::function<void()>)>& start);

// The prompt for one session, and the book operation its answer asks for.
//
// Both windows watch the book while they are open: the sessions window closes once a computer
// it shows as waiting for an answer is gone or has moved on, and a prompt closes once its
// question is moot (the session ended, its request or offer went, or its mode changed), as if
// cancelled. So a request that ends by its deadline takes its window with it.
void show_access_prompt(DesktopWindows& windows, const DesktopSessionView& session);

// The desktop address of a computer that offered its screen: "[v6]:47021" or "v4:47021".
std::string offered_desktop_address(std::string_view address);

}  // namespace lumenvale::host
