#include "host/src/app/tray_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/src/app/helper.h"
#include "host/src/desktop/desktop_access.h"
#include "host/src/desktop/desktop_services.h"
#include "host/src/desktop/desktop_windows.h"
#include "host/src/input/input_injector.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/session/desktop_listener.h"
#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/account_entry.h"
#include "platform/src/os_error.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t desktop_key_bytes = 32;
// Threads of the desktop runtime: the listener's and the sessions' work is small.
constexpr unsigned desktop_runtime_loops = 2;

std::expected<void, std::string> make_private_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected("can't make " + folder.string() + ": " + error.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("can't make " + folder.string() + ": " + os_error_text(errno));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return std::unexpected(folder.string() + " isn't a folder of this account");
    return {};
}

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

// What the tray's window thread and the viewer thread share for the life of the process.
struct DesktopSharingState {
    std::shared_ptr<DesktopAccess> book;
    std::shared_ptr<ListenerProblem> problem = std::make_shared<ListenerProblem>();
    std::unique_ptr<dialog::DialogView> view = platform::make_task_dialog_view();
    DesktopWindows windows;
};

}  // namespace

std::optional<fs::path> desktop_folder(const platform::PlatformRoots& roots) {
    const auto account = platform::find_account(::geteuid());
    if (!account) return std::nullopt;
    fs::path data;
    if (!roots.sandbox.empty()) {
        data = roots.local_app_data(account->name);
    } else if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && home[0] == '/') {
        data = home;
    } else if (account->home.starts_with('/')) {
        data = fs::path(account->home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return data / "Lumenvale" / "Desktop";
}

std::expected<proto::Identity, std::string> load_or_create_desktop_identity(
    const fs::path& folder, const std::string& name) {
    const fs::path path = folder / desktop_identity_file_name;
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file) {
        struct stat info{};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            return std::unexpected(path.string() + " isn't a file of this account");
        auto bytes = read_at_most(file.get(), desktop_key_bytes + 1);
        if (!bytes || bytes->size() != desktop_key_bytes) {
            if (bytes) base::wipe(bytes->data(), bytes->size());
            return std::unexpected(path.string() + " isn't a key");
        }
        const base::Secret<32> secret(std::span<const std::uint8_t, 32>(
            reinterpret_cast<const std::uint8_t*>(bytes->data()), desktop_key_bytes));
        base::wipe(bytes->data(), bytes->size());
        return proto::identity_from_secret(secret, name);
    }
    if (errno != ENOENT) return std::unexpected("can't read " + path.string() + ": " +
                                                os_error_text(errno));
    const base::Secret<32> secret = base::system_random().secret32();
    platform::UniqueFd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) return std::unexpected("can't save " + path.string() + ": " +
                                         os_error_text(errno));
    const auto view = secret.view();
    const auto written = system_file_ops().write_all(
        created.get(), std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
    if (!written) {
        ::unlink(path.c_str());
        return std::unexpected("can't save " + path.string() + ": " +
                               os_error_text(written.error()));
    }
    return proto::identity_from_secret(secret, name);
}

tray::DesktopSharing start_desktop_sharing(const platform::PlatformRoots& roots) {
    const auto folder = desktop_folder(roots);
    if (!folder) {
        base::log_line("desktop sharing is off: this account has no folder for its data");
        return {};
    }
    if (auto made = make_private_folder(*folder); !made) {
        base::log_line("desktop sharing is off: " + made.error());
        return {};
    }
    const std::string name = helper_device_name();
    auto identity = load_or_create_desktop_identity(*folder, name);
    if (!identity) {
        base::log_line("desktop sharing is off: " + identity.error());
        return {};
    }
    // This process owns the reservation, and ignores it for the input it injects itself.
    set_user_desktop_only();
    if (auto reserved = reserve_desktop_input(); !reserved)
        base::log_line("can't keep phones off the input during desktop sharing: " +
                       reserved.error().text());
    DesktopAccessServices services;
    services.set_input_reserved = [](bool on) { set_desktop_input_reserved(on); };
    auto book = load_desktop_grants(*folder / access_file_name, services);
    if (!book) {
        base::log_line("desktop sharing is off: " + book.error());
        return {};
    }

    // Lives as long as the process: the window thread and the viewer thread use it to the end.
    auto* state = new DesktopSharingState;
    state->book = *book;
    state->windows.book = state->book;
    state->windows.view = state->view.get();
    state->windows.listener_problem = [problem = state->problem] {
        std::lock_guard lock(problem->mutex);
        return problem->text;
    };

    const LogSink log = [](std::string_view line) { base::log_line(line); };
    auto server = new_desktop_server(
        {.name = name,
         .identity = std::move(*identity),
         .screen = enable_per_monitor_dpi(log),
         .input = injector_input_interface(new_input_injector(system_input_services())),
         .clipboard = nullptr,
         .book = state->book});
    const std::uint16_t port = desktop_listen_port();
    try {
        std::thread([server, port, name, problem = state->problem] {
            RuntimeLoops loops(desktop_runtime_loops);
            boost::asio::co_spawn(loops.first(),
                                  desktop_session_listener(server, loops, port, name, problem),
                                  boost::asio::detached);
            // Runs for the life of the process; ends only when the listener could not listen.
            loops.run();
        }).detach();
    } catch (...) {
        base::log_line("desktop sharing is off: its thread could not start");
        return {};
    }

    tray::DesktopSharing hooks;
    hooks.prompt_due = [state] { return desktop_prompt_due(state->windows); };
    hooks.open_sessions_window = [state] {
        open_sessions_window(state->windows, [](std::function<void()> run) {
            platform::post_to_window_thread(std::move(run));
        });
    };
    hooks.session_count = [state] { return desktop_session_count(state->book.get()); };
    hooks.session_row = [state] { return desktop_activity_text(state->book.get()); };
    return hooks;
}

}  // namespace lumenvale::host
