#include "platform/src/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/src/os_error.h"

extern char** environ;

namespace lumenvale::platform {

namespace {

// Quotes one word of a unit's command line as systemd reads it.
std::string unit_word(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\\' || c == '\'' ||
            c == '%' || c == '$' || c == ';') {
            plain = false;
        }
    }
    if (plain) return word;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        if (c == '$') out.push_back('$');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Quotes one assignment of an Environment= line: specifiers are expanded there, variables not.
std::string environment_word(const std::string& assignment) {
    std::string out = "\"";
    for (char c : assignment) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string seconds_text(std::chrono::milliseconds value) {
    if (value.count() % 1000 == 0) return std::to_string(value.count() / 1000) + "s";
    return std::to_string(value.count()) + "ms";
}

struct Run {
    int status = -1;
    std::string output;
};

// Runs systemctl with the arguments and collects its standard output.
std::expected<Run, ServiceError> run(const std::string& program,
                                     const std::vector<std::string>& arguments) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(ServiceError{ServiceError::Kind::other, last_os_error().text()});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(ServiceError{
            ServiceError::Kind::other, "can't run " + program + ": " + OsError{spawned}.text()});
    }
    Run result;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (got > 0) {
            result.output.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class Systemd final : public ServiceManager {
  public:
    Systemd(PlatformRoots roots, std::string systemctl)
        : roots_(std::move(roots)), systemctl_(std::move(systemctl)) {}

    std::expected<bool, ServiceError> exists(const std::string& name) override {
        std::error_code error;
        return std::filesystem::exists(unit_path(name), error);
    }

    std::expected<void, ServiceError> create_or_update(const ServiceDefinition& service) override {
        std::error_code error;
        std::filesystem::create_directories(roots_.service_units_folder, error);
        const auto path = unit_path(service.name);
        auto temporary = path;
        temporary += ".new";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file << unit_file_text(service);
            if (!file.flush()) return std::unexpected(failure(errno));
        }
        std::filesystem::rename(temporary, path, error);
        if (error) return std::unexpected(failure(error.value()));
        if (auto reloaded = command({"daemon-reload"}); !reloaded) return reloaded;
        if (service.start_with_machine) return command({"enable", unit_name(service.name)});
        return {};
    }

    std::expected<void, ServiceError> start(const std::string& name) override {
        return command({"start", unit_name(name)});
    }

    std::expected<void, ServiceError> stop(const std::string& name) override {
        return command({"stop", "--no-block", unit_name(name)});
    }

    std::expected<ServiceStatus, ServiceError> query(const std::string& name) override {
        auto shown = run(systemctl_, {"show", "--property=ActiveState,MainPID", unit_name(name)});
        if (!shown) return std::unexpected(shown.error());
        if (shown->status != 0) {
            return std::unexpected(ServiceError{
                ServiceError::Kind::other,
                "systemctl show failed (exit status " + std::to_string(shown->status) + ")"});
        }
        ServiceStatus status;
        std::istringstream lines(shown->output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line == "ActiveState=active" || line == "ActiveState=reloading") {
                status.state = ServiceState::running;
            } else if (line == "ActiveState=activating") {
                status.state = ServiceState::starting;
            } else if (line == "ActiveState=deactivating") {
                status.state = ServiceState::stopping;
            } else if (line.starts_with("MainPID=") && line != "MainPID=0") {
                status.process_id = std::atoi(line.c_str() + 8);
            }
        }
        return status;
    }

    std::expected<void, ServiceError> remove(const std::string& name) override {
        (void)command({"disable", unit_name(name)});
        std::error_code error;
        if (!std::filesystem::remove(unit_path(name), error) && error) {
            return std::unexpected(failure(error.value()));
        }
        return command({"daemon-reload"});
    }

  private:
    std::filesystem::path unit_path(const std::string& name) const {
        return roots_.service_units_folder / unit_name(name);
    }

    static ServiceError failure(int code) {
        return {code == EACCES || code == EPERM ? ServiceError::Kind::access_denied
                                                : ServiceError::Kind::other,
                OsError{code}.text()};
    }

    std::expected<void, ServiceError> command(const std::vector<std::string>& arguments) {
        auto done = run(systemctl_, arguments);
        if (!done) return std::unexpected(done.error());
        if (done->status == 0) return {};
        // systemctl's exit status 4 is "no such unit"; a refused call says "Access denied".
        ServiceError error;
        error.kind =
            done->status == 4 ? ServiceError::Kind::not_installed : ServiceError::Kind::other;
        error.text = "systemctl " + arguments.front() + " failed (exit status " +
                     std::to_string(done->status) + ")";
        if (::geteuid() != 0) error.kind = ServiceError::Kind::access_denied;
        return std::unexpected(error);
    }

    PlatformRoots roots_;
    std::string systemctl_;
};

}  // namespace

std::string unit_name(const std::string& service_name) {
    std::string out;
    for (char c : service_name)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out + ".service";
}

std::string unit_file_text(const ServiceDefinition& service) {
    std::string exec = unit_word(service.program.string());
    for (const auto& argument : service.arguments) exec += " " + unit_word(argument);
    std::string text;
    text += "# " + service.description + "\n";
    text += "[Unit]\n";
    text += "Description=" + service.display_name + "\n";
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n";
    // Restarts never run out: the service manager keeps restarting a failing service.
    text += "StartLimitIntervalSec=0\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    for (const auto& variable : service.environment) {
        text += "Environment=" + environment_word(variable) + "\n";
    }
    text += "ExecStart=" + exec + "\n";
    text += "KillSignal=SIGTERM\n";
    if (service.stop_main_process_only) text += "KillMode=mixed\n";
    text += "TimeoutStopSec=60s\n";
    if (!service.restart_delays.empty()) {
        text += std::string("Restart=") +
                (service.restart_on_error_exit ? "on-failure" : "on-abnormal") + "\n";
        text += "RestartSec=" + seconds_text(service.restart_delays.front()) + "\n";
    } else {
        text += "Restart=no\n";
    }
    if (service.start_with_machine) text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

std::unique_ptr<ServiceManager> systemd_service_manager(const PlatformRoots& roots,
                                                        std::string systemctl) {
    return std::make_unique<Systemd>(roots, std::move(systemctl));
}

}  // namespace lumenvale::platform
