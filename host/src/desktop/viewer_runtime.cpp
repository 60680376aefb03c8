#include "host/src/desktop/viewer_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "host/src/common/log_sink.h"
#include "host/src/connection/record_reader.h"
#include "host/src/desktop/viewer_page.h"
#include "host/src/screen/desktop_input.h"
#include "host/src/screen/screen_streams.h"
#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/computer_name.h"
#include "platform/src/downloads.h"
#include "platform/src/local_files.h"
#include "platform/src/viewer_browser.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The identity of "desktop.identity": made and written when the file does not exist yet (the
// user alone may read it), read when it does.
std::expected<proto::Identity, std::string> load_desktop_identity(const fs::path& folder,
                                                                  const std::string& name) {
    const fs::path path = folder / desktop_identity_file_name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        platform::UniqueFd file(fd);
        base::Secret<32> secret = base::system_random().secret32();
        std::size_t written = 0;
        while (written < secret.size()) {
            const ssize_t step = ::write(fd, secret.data() + written, secret.size() - written);
            if (step < 0 && errno == EINTR) continue;
            if (step <= 0) return std::unexpected(path.string() + ": " + os_error_text(errno));
            written += static_cast<std::size_t>(step);
        }
        if (::fsync(fd) != 0) return std::unexpected(path.string() + ": " + os_error_text(errno));
        return proto::identity_from_secret(secret, name);
    }
    if (errno != EEXIST) return std::unexpected(path.string() + ": " + os_error_text(errno));
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(path.string() + ": " + os_error_text(errno));
    platform::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(path.string() + ": " + os_error_text(errno));
    // A key this account did not make is none of its own.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return std::unexpected(std::string(invalid_identity_text));
    base::Secret<32> secret;
    std::size_t got = 0;
    for (;;) {
        std::uint8_t spare[1];
        const bool room = got < secret.size();
        const ssize_t step = room ? ::read(fd, secret.data() + got, secret.size() - got)
                                  : ::read(fd, spare, sizeof spare);
        if (step < 0 && errno == EINTR) continue;
        if (step < 0) return std::unexpected(path.string() + ": " + os_error_text(errno));
        if (step == 0) break;
        if (!room) return std::unexpected(std::string(invalid_identity_text));
        got += static_cast<std::size_t>(step);
    }
    if (got != secret.size()) return std::unexpected(std::string(invalid_identity_text));
    return proto::identity_from_secret(secret, name);
}

std::mutex running_mutex;
std::shared_ptr<DesktopContext> running_context;

// The page connection of a viewer window: its WebSocket, read by one task and written by one
// other, both on the window's loop.
class WebSocketPage final : public PageChannel {
  public:
    explicit WebSocketPage(PageSocket socket) : socket_(std::move(socket)) {}

    asio::awaitable<PageItem> read() override {
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket_.async_read(buffer, use_tuple);
        if (error) co_return PageEnd{};
        if (!socket_.got_text()) co_return PageBinary{};
        co_return PageText{beast::buffers_to_string(buffer.data())};
    }
    asio::awaitable<std::expected<void, std::string>> send_text(const std::string& text) override {
        socket_.text(true);
        auto [error, size] = co_await socket_.async_write(asio::buffer(text), use_tuple);
        if (error) co_return std::unexpected(socket_error_text(error));
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> send_binary(
        const base::Bytes& bytes) override {
        socket_.binary(true);
        auto [error, size] =
            co_await socket_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
        if (error) co_return std::unexpected(socket_error_text(error));
        co_return std::expected<void, std::string>{};
    }

  private:
    PageSocket socket_;
};

// Runs `work` on the window thread when there is one (the toolkit is not used from other
// threads), else here.
template <class Result>
Result on_window_thread(std::function<Result()> work) {
    if (!platform::prepare_windows_ui()) return work();
    auto done = std::make_shared<std::promise<Result>>();
    auto answer = done->get_future();
    platform::post_to_window_thread([done, work] { done->set_value(work()); });
    return answer.get();
}

}  // namespace

DesktopPlaces system_desktop_places() {
    DesktopPlaces places;
    places.local_app_data =
        platform::find_local_app_data(platform::PlatformRoots::from_environment());
    places.computer_name = platform::computer_name();
    places.reserve_input = []() -> std::optional<std::string> {
        if (auto made = reserve_desktop_input(); !made) return made.error().text();
        return std::nullopt;
    };
    places.set_input_reserved = set_desktop_input_reserved;
    return places;
}

std::expected<std::shared_ptr<DesktopContext>, std::string> open_desktop_context(
    const DesktopPlaces& places) {
    if (!places.local_app_data) return std::unexpected(std::string(no_user_profile_text));
    const fs::path folder = *places.local_app_data / "Lumenvale" / "Desktop";
    if (places.reserve_input) {
        if (auto failed = places.reserve_input()) return std::unexpected(*failed);
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(folder.string() + ": " + os_error_text(error.value()));
    std::string name = places.computer_name.value_or(std::string(unnamed_computer_name));
    auto identity = load_desktop_identity(folder, name);
    if (!identity) return std::unexpected(identity.error());
    auto computers = read_known_computers(folder);
    if (!computers) return std::unexpected(computers.error());
    DesktopAccessServices services;
    services.set_input_reserved = places.set_input_reserved;
    auto access = load_desktop_grants(folder / access_file_name, services);
    if (!access) return std::unexpected(access.error());
    auto runtime = std::make_shared<RuntimeLoops>(desktop_runtime_threads);
    runtime->start();
    auto context = std::make_shared<DesktopContext>(
        DesktopContext{.runtime = std::move(runtime),
                       .identity = std::move(*identity),
                       .folder = folder,
                       .access = std::move(*access),
                       .computers = std::make_shared<KnownComputers>(folder, std::move(*computers)),
                       .listener_problem = std::make_shared<ListenerProblem>(),
                       .services = {}});
    return context;
}

std::shared_ptr<DesktopContext> running_viewer() {
    std::lock_guard lock(running_mutex);
    return running_context;
}

bool set_running_viewer(std::shared_ptr<DesktopContext> context) {
    std::lock_guard lock(running_mutex);
    if (running_context) return false;
    running_context = std::move(context);
    return true;
}

std::vector<std::string> hosts_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = line.substr(0, std::min(line.find('#'), line.size()));
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t start = line.find_first_not_of(" \t\v\f\r", at);
            if (start == std::string_view::npos) break;
            const std::size_t stop = std::min(line.find_first_of(" \t\v\f\r", start), line.size());
            fields.push_back(line.substr(start, stop - start));
            at = stop;
        }
        if (fields.empty()) continue;
        boost::system::error_code bad;
        (void)asio::ip::make_address(std::string(fields[0]), bad);
        if (bad) continue;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].size() >= 10 && fields[i].ends_with(".lumenvale")) {
                names.emplace_back(fields[i]);
                break;
            }
        }
    }
    return names;
}

std::vector<std::string> read_hosts_names(const fs::path& hosts_file) {
    const int fd = ::open(hosts_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    platform::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    auto content = read_at_most(fd, 1'048'576);
    if (!content) return {};
    return hosts_names(*content);
}

ViewerServices system_viewer_services(const fs::path& hosts_file, std::string own_name) {
    ViewerServices services;
    services.open_browser = platform::open_viewer_window;
    services.message_box = [](std::string_view caption, std::string_view text) {
        const std::string shown_caption(caption), shown_text(text);
        on_window_thread<bool>([shown_caption, shown_text] {
            platform::show_message_box(shown_caption, shown_text, true);
            return true;
        });
    };
    services.confirm_forget = [](const std::string& address) {
        return on_window_thread<bool>([address] {
            dialog::TaskDialogPage page;
            page.heading = "Forget saved identity?";
            page.body =
                "The next connection to " + address + " will require comparing codes again.";
            page.buttons = {{100, "Cancel"}, {101, "Forget"}};
            page.show_cancel = true;
            dialog::DialogChoice choice;
            const auto view = platform::make_task_dialog_view();
            dialog::show_task_dialog(*view, "Lumenvale", "Desktop sharing", page, choice, false);
            return choice.button == 101;
        });
    };
    // One screen source for every window, made when the first one lists the displays.
    struct Displays {
        std::once_flag made;
        std::shared_ptr<ScreenSource> source;
    };
    auto displays = std::make_shared<Displays>();
    services.local_displays = [displays] {
        std::call_once(displays->made, [&displays] {
            displays->source = enable_per_monitor_dpi([](std::string_view) {});
        });
        return displays->source->list_displays();
    };
    services.other_names = [hosts_file, own_name] {
        std::vector<std::string> names = read_hosts_names(hosts_file);
        auto found = find_desktop_services(system_dns_query(), own_name);
        names.insert(names.end(), found.begin(), found.end());
        return names;
    };
    return services;
}

asio::awaitable<void> run_viewer_window(std::shared_ptr<DesktopContext> context,
                                        std::optional<ViewerRequest> request) {
    // The other computers' names are asked for as the window opens, so that the answers of
    // the network (DNS-SD waits about a second and a half for each kind of record) have the
    // browser's start as well as the session's wait to come in.
    std::shared_future<std::vector<std::string>> names;
    if (context->services.other_names) {
        auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
        names = promise->get_future().share();
        try {
            std::thread([promise, find = context->services.other_names] {
                promise->set_value(find());
            }).detach();
        } catch (...) {
            promise->set_value({});
        }
    }
    PageServerParts parts;
    parts.resources = viewer_page_resources();
    parts.open_browser = context->services.open_browser;
    parts.session = [context, request, names](
                        PageSocket socket) -> asio::awaitable<std::expected<void, std::string>> {
        WebSocketPage page(std::move(socket));
        ViewerContext session;
        session.identity.emplace(context->identity.copy());
        session.access = context->access;
        session.computers = context->computers;
        session.local_displays = context->services.local_displays;
        if (names.valid()) session.other_names = [names] { return names.get(); };
        session.confirm_forget = context->services.confirm_forget;
        auto result = co_await run_viewer_session(page, session, request);
        co_return result;
    };
    auto result = co_await serve_viewer_page(std::move(parts));
    if (!result && context->services.message_box) {
        const std::string text = result.error();
        context->services.message_box(viewer_caption, text);
    }
}

void open_desktop_viewer(std::optional<ViewerRequest> request,
                         const std::function<void()>& starting_box) {
    auto context = running_viewer();
    if (!context) {
        if (starting_box) starting_box();
        return;
    }
    asio::co_spawn(context->runtime->next(), run_viewer_window(context, std::move(request)),
                   asio::detached);
}

}  // namespace lumenvale::host
