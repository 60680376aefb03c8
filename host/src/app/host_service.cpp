#include "host/src/app/host_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "host/src/app/cli.h"
#include "host/src/app/handover.h"
#include "host/src/app/helper.h"
#include "host/src/pairing/pipe_client.h"
#include "host/src/service/install.h"
#include "host/src/service/leftovers.h"
#include "host/src/service/service_body.h"
#include "host/src/store/host_log.h"
#include "host/src/store/settings.h"
#include "lumenvale-base/src/log_line.h"
#include "platform/src/admin_only.h"
#include "platform/src/console_session.h"
#include "platform/src/elevation.h"
#include "platform/src/input_desktop.h"
#include "platform/src/processes.h"
#include "platform/src/program_runner.h"
#include "platform/src/service_manager.h"
#include "platform/src/session_launch.h"
#include "platform/src/socket_handover.h"

#ifndef LV_MAKER_WEB_SITE
#define LV_MAKER_WEB_SITE "https://lumenvale.example"
#endif

namespace lumenvale::host {

namespace fs = std::filesystem;

namespace {

constexpr int listen_backlog = 128;
constexpr std::string_view console_without_session = "console";
constexpr std::chrono::seconds log_copier_finish_limit{5};

std::atomic<bool> service_stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void handle_service_stop(int) {
    service_stop_flag.exchange(true);
}

std::uint16_t phone_port() {
    if (const char* text = std::getenv(std::string(phone_port_variable).c_str())) {
        std::uint16_t port = 0;
        const std::string_view value(text);
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (error == std::errc{} && end == value.data() + value.size() && port != 0) return port;
    }
    return default_phone_port;
}

// The helper as the service holds it: its process and the write end of its standard input.
class HelperChild final : public ServiceChild {
  public:
    HelperChild(platform::ProcessHandle process, platform::UniqueFd input)
        : process_(std::move(process)), input_(std::move(input)) {}
    bool has_ended() override { return process_.has_ended(); }
    bool wait_for(std::chrono::milliseconds limit) override { return process_.wait_for(limit); }
    void terminate() override { process_.terminate(); }
    void send_stop() override {
        if (!input_) return;
        // The result does not count: a helper that does not see "stop" is ended after 5 s.
        const ssize_t written = ::write(input_.get(), stop_line.data(), stop_line.size());
        (void)written;
        input_.reset();
    }

  private:
    platform::ProcessHandle process_;
    platform::UniqueFd input_;
};

class TrayChild final : public ServiceChild {
  public:
    explicit TrayChild(platform::ProcessHandle process) : process_(std::move(process)) {}
    bool has_ended() override { return process_.has_ended(); }
    bool wait_for(std::chrono::milliseconds limit) override { return process_.wait_for(limit); }
    void terminate() override { process_.terminate(); }
    void send_stop() override {}

  private:
    platform::ProcessHandle process_;
};

// The service on this machine: sockets, the first seat, processes.
class MachineWorld final : public ServiceWorld {
  public:
    MachineWorld(const platform::PlatformRoots& roots, fs::path program, std::uint16_t port)
        : roots_(roots),
          program_(std::move(program)),
          port_(port),
          environment_(platform::own_environment()),
          private_folder_(roots.runtime_folder / "service") {}

    ~MachineWorld() override {
        close_listeners();
        std::error_code ignored;
        fs::remove_all(private_folder_, ignored);
    }

    std::expected<ListenNotes, std::string> listen() override {
        ListenNotes notes;
        platform::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!v4) return std::unexpected(platform::last_os_error().text());
        const int on = 1;
        ::setsockopt(v4.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // result ignored
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_port = htons(port_);
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&any4), sizeof any4) != 0 ||
            ::listen(v4.get(), listen_backlog) != 0)
            return std::unexpected(platform::last_os_error().text());

        platform::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!v6) {
            notes.no_ipv6_socket = platform::last_os_error().text();
        } else {
            ::setsockopt(v6.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
                return std::unexpected(platform::last_os_error().text());
            sockaddr_in6 any6{};
            any6.sin6_family = AF_INET6;
            any6.sin6_port = htons(port_);
            any6.sin6_addr = in6addr_any;
            if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0 ||
                ::listen(v6.get(), listen_backlog) != 0) {
                notes.no_ipv6_port = platform::last_os_error().text();
                v6.reset();
            }
        }
        sockets_.push_back(std::move(v4));
        if (v6) sockets_.push_back(std::move(v6));
        return notes;
    }

    void close_listeners() override { sockets_.clear(); }

    std::optional<ScreenSession> screen_session() override {
        seat_ = platform::query_console_seat(roots_);
        return ScreenSession{seat_.session.empty() ? std::string(console_without_session)
                                                   : seat_.session};
    }

    std::expected<std::unique_ptr<ServiceChild>, std::string> start_helper(
        const ScreenSession&) override {
        make_private_folder();
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return std::unexpected(platform::last_os_error().text());
        platform::UniqueFd read_end(input[0]);
        platform::UniqueFd write_end(input[1]);
        platform::ChildStart start;
        start.program = program_;
        start.arguments = {"helper"};
        start.environment =
            platform::helper_environment(roots_, seat_, environment_, private_folder_);
        start.standard_input = read_end.get();
        start.standard_output = STDERR_FILENO;  // the log pipe
        for (const auto& socket : sockets_) start.inherited.push_back(socket.get());
        start.kept_capabilities = helper_capabilities(roots_.accounts);
        auto process = platform::start_child(start);
        read_end.reset();
        if (!process) return std::unexpected(process.error().text());

        std::vector<platform::ProtocolInfo> infos;
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            auto info = platform::duplicate_socket(sockets_[i].get(), process->pid(),
                                                   static_cast<int>(3 + i));
            if (!info) {
                HelperChild failed(std::move(*process), std::move(write_end));
                failed.send_stop();
                if (!failed.wait_for(child_stop_wait)) {
                    failed.terminate();
                    failed.wait_for(child_stop_wait);
                }
                return std::unexpected(info.error().text());
            }
            infos.push_back(*info);
        }
        const std::string text = handover_text(infos);
        // One write; its result does not count (a helper that is gone is seen by the next check).
        const ssize_t written = ::write(write_end.get(), text.data(), text.size());
        (void)written;
        return std::make_unique<HelperChild>(std::move(*process), std::move(write_end));
    }

    std::expected<std::unique_ptr<ServiceChild>, TrayStartError> start_tray(
        const ScreenSession&) override {
        if (!seat_.user)
            return std::unexpected(TrayStartError{TrayStartFailure::nobody_signed_in, {}});
        // The tray keeps phones off the input through a named event that it creates; it cannot
        // make the place for events itself, and no other account may.
        (void)platform::prepare_named_events(roots_, seat_.user->uid);
        platform::ChildStart start;
        start.program = program_;
        start.arguments = {"tray"};
        start.environment = platform::user_environment(roots_, seat_, environment_);
        start.account = seat_.user->uid;
        auto process = platform::start_child(start);
        if (!process)
            return std::unexpected(TrayStartError{TrayStartFailure::other, process.error().text()});
        return std::make_unique<TrayChild>(std::move(*process));
    }

    void pause(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }

  private:
    void make_private_folder() {
        ::mkdir(roots_.runtime_folder.c_str(), 0755);
        if (::mkdir(private_folder_.c_str(), 0700) != 0 && errno == EEXIST)
            ::chmod(private_folder_.c_str(), 0700);
    }

    const platform::PlatformRoots& roots_;
    fs::path program_;
    std::uint16_t port_;
    std::vector<std::string> environment_;
    fs::path private_folder_;
    std::vector<platform::UniqueFd> sockets_;
    platform::ConsoleSeat seat_;
};

// The processes of this machine, for the scan of leftover hosts.
class MachineProcesses final : public ProcessView {
  public:
    std::vector<platform::ProcessEntry> processes() override { return platform::list_processes(); }
    std::optional<platform::ProcessImage> image(pid_t pid) override {
        return platform::query_process_image(pid);
    }
    bool hold_if_running(pid_t pid, const fs::path& program) override {
        auto handle = platform::ProcessHandle::open(pid);
        if (!handle) return false;
        const auto image = platform::query_process_image(pid);
        if (!image || !same_program_file(image->program, program)) return false;
        held_ = std::move(*handle);
        return true;
    }
    void end_held() override {
        held_.terminate();
        held_.wait_for(child_stop_wait);
        held_ = {};
    }

  private:
    platform::ProcessHandle held_;
};

std::vector<std::string> settings_for_service() {
    std::vector<std::string> kept;
    for (const std::string& entry : platform::own_environment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name.starts_with("LV_") || name.starts_with("LUMENVALE_") || name == "COMPUTERNAME")
            kept.push_back(entry);
    }
    return kept;
}

struct VerbParts {
    std::unique_ptr<platform::ServiceManager> services;
    InstallContext context;
};

VerbParts install_parts(const platform::PlatformRoots& roots, std::ostream& out,
                        std::ostream& err) {
    VerbParts parts;
    parts.services = platform::systemd_service_manager(roots);
    InstallContext& context = parts.context;
    context.roots = roots;
    context.services = parts.services.get();
    context.program = platform::own_program();
    context.elevated = ::geteuid() == 0;
    context.rename = [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    context.sleep = [](std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration);
    };
    context.clock = &base::system_clock();
    context.ask_status = [roots] {
        return connect_host_pipe(roots, StatusRequest{}, roots.installed_host_program());
    };
    context.run_firewall = [&err](const platform::FirewallCommand& command, bool show_errors) {
        err.flush();
        return platform::run_and_wait(
            command.program, command.arguments, platform::OutputTo::nowhere,
            show_errors ? platform::OutputTo::this_process : platform::OutputTo::nowhere);
    };
    context.service_environment = settings_for_service();
    context.version_text = std::string(host_version_text());
    context.maker_web_site = LV_MAKER_WEB_SITE;
    context.out = &out;
    context.err = &err;
    return parts;
}

}  // namespace

std::vector<int> helper_capabilities(const platform::Accounts& accounts) {
    const gid_t admins = accounts.administrators_gid;
    if (::getegid() == admins) return {};
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    if (count > 0 && ::getgroups(count, groups.data()) == count) {
        for (gid_t group : groups)
            if (group == admins) return {};
    }
    return {platform::capability_chown};
}

int run_install_verb(const platform::PlatformRoots& roots, std::ostream& out, std::ostream& err) {
    VerbParts parts = install_parts(roots, out, err);
    if (auto done = install_host(parts.context); !done) return exit_with_message(err, done.error());
    return exit_success;
}

int run_uninstall_verb(const platform::PlatformRoots& roots, std::ostream& out, std::ostream& err) {
    VerbParts parts = install_parts(roots, out, err);
    if (auto done = uninstall_host(parts.context); !done)
        return exit_with_message(err, done.error());
    return exit_success;
}

int run_service_verb(const platform::PlatformRoots& roots, std::ostream& err) {
    if (std::getenv("INVOCATION_ID") == nullptr)
        return exit_with_message(err, not_from_service_manager_text);
    struct sigaction stop {};
    stop.sa_handler = handle_service_stop;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const fs::path data_folder = default_data_folder(roots);
    if (!platform::check_service_folder(data_folder, roots.accounts)) return exit_failure;
    HostLogFile log_file(data_folder, roots.accounts);
    if (!log_file.is_open()) return exit_failure;
    int log_pipe[2];
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) return exit_failure;
    if (::dup2(log_pipe[1], STDERR_FILENO) < 0) return exit_failure;
    ::close(log_pipe[1]);
    std::promise<void> copied;
    std::future<void> copier_done = copied.get_future();
    std::thread([read_fd = log_pipe[0], &log_file, done = std::move(copied)]() mutable {
        copy_service_log(read_fd, log_file);
        done.set_value();
    }).detach();

    base::log_line("the service started");
    const fs::path program = platform::own_program();
    if (program.empty()) return exit_failure;

    const LogSink log = [](std::string_view line) { base::log_line(line); };
    {
        MachineProcesses processes;
        const auto seat = platform::query_console_seat(roots);
        LeftoverScan scan{
            program,
            ::getpid(),
            {1, ::getppid()},
            seat.session.empty() ? std::string(console_without_session) : seat.session};
        end_leftover_hosts(processes, scan, log);
    }
    {
        const std::uint16_t port = phone_port();
        MachineWorld world(roots, program, port);
        ServiceBody body(world, base::system_clock(), log, port, service_stop_flag);
        body.run();
    }
    // The last lines reach host.log once every writer of the pipe is gone.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    // A copier still held up by a writer that did not go must not outlive the log file it uses.
    if (copier_done.wait_for(log_copier_finish_limit) != std::future_status::ready)
        std::_Exit(exit_success);
    return exit_success;
}

}  // namespace lumenvale::host
