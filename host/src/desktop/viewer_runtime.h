// Desktop sharing's runtime in the signed-in user's process: the desktop context (the desktop
// folder with this computer's desktop identity, the known computers and the access book, and
// the runtime of two loops that every desktop task runs on), the process-wide slot that holds
// the running one, and viewer windows: each a page server on 127.0.0.1 that serves the viewer
// page to a browser window and hands the page's WebSocket to a viewer session.
//
// The desktop folder is "Lumenvale/Desktop" in the user's local application data. Its
// "desktop.identity" holds the 32-byte secret of the identity's signing key: it is made once,
// readable by the user alone, and never rewritten.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/connection/runtime_loops.h"
#include "host/src/desktop/desktop_access.h"
#include "host/src/desktop/desktop_services.h"
#include "host/src/desktop/page_server.h"
#include "host/src/desktop/viewer_session.h"
#include "lumenvale-proto/src/handshake.h"

namespace lumenvale::host {

inline constexpr std::string_view desktop_identity_file_name = "desktop.identity";
inline constexpr std::string_view no_user_profile_text = "No signed-in user profile";
inline constexpr std::string_view invalid_identity_text = "Invalid desktop identity";
inline constexpr std::string_view unnamed_computer_name = "Windows PC";
inline constexpr std::string_view viewer_caption = "Remote Desktop";
inline constexpr unsigned desktop_runtime_threads = 2;

// What a viewer window does outside its sockets; the defaults are the platform's.
struct ViewerServices {
    // Opens the viewer URL in an application window of the browser.
    std::function<bool(const std::string& url)> open_browser;
    // A message box (caption, text) that blocks its caller until it is closed.
    std::function<void(std::string_view, std::string_view)> message_box;
    // Asks whether to forget the identity saved for the address; true for "Forget".
    std::function<bool(const std::string& address)> confirm_forget;
    // This PC's displays, for sharing one.
    std::function<std::vector<proto::DisplayInfo>()> local_displays;
    // The computer names the page offers besides the known ones: the hosts file's private
    // names and the computers found with DNS-SD (blocks on the network).
    std::function<std::vector<std::string>()> other_names;
};

struct DesktopContext {
    std::shared_ptr<RuntimeLoops> runtime;
    proto::Identity identity;
    std::filesystem::path folder;
    std::shared_ptr<DesktopAccess> access;
    std::shared_ptr<KnownComputers> computers;
    std::shared_ptr<ListenerProblem> listener_problem = std::make_shared<ListenerProblem>();
    ViewerServices services;
};

// Where the context comes from.
struct DesktopPlaces {
    // The user's local application data folder; none: "No signed-in user profile".
    std::optional<std::filesystem::path> local_app_data;
    // This computer's name; none: "Windows PC".
    std::optional<std::string> computer_name;
    // Creates the input reservation; its error text.
    std::function<std::optional<std::string>()> reserve_input;
    // Sets or resets the input reservation (the access book's).
    std::function<void(bool)> set_input_reserved;
};

// The places of this process: the platform's folder and name, the real reservation.
DesktopPlaces system_desktop_places();

// Builds the context, its runtime started; the first failure's text.
std::expected<std::shared_ptr<DesktopContext>, std::string> open_desktop_context(
    const DesktopPlaces& places);

// The context of the running viewer thread; none until it has opened one.
std::shared_ptr<DesktopContext> running_viewer();
// Sets the slot once; false (and nothing changes) when it was set already.
bool set_running_viewer(std::shared_ptr<DesktopContext> context);

// The viewer window's services of this platform: Chromium, the desktop's message box and
// dialog, this PC's displays, the hosts file's and DNS-SD's names (without `own_name`).
ViewerServices system_viewer_services(const std::filesystem::path& hosts_file,
                                      std::string own_name);

// The private-network names of a hosts file's text: of each line with an address first, the
// first further field of at least 10 bytes that ends in ".lumenvale"; in file order.
std::vector<std::string> hosts_names(std::string_view text);
// The same of the file; none when it cannot be read.
std::vector<std::string> read_hosts_names(const std::filesystem::path& hosts_file);

// One viewer window, from binding its page server to the end of its session; a failure is
// shown in a "Remote Desktop" message box.
boost::asio::awaitable<void> run_viewer_window(std::shared_ptr<DesktopContext> context,
                                               std::optional<ViewerRequest> request);

// Opens a viewer window in the background on the running viewer's runtime; without one, the
// message box "The desktop viewer is starting. Try again in a moment." (caption "Lumenvale")
// through `starting_box`.
void open_desktop_viewer(std::optional<ViewerRequest> request,
                         const std::function<void()>& starting_box);

}  // namespace lumenvale::host
