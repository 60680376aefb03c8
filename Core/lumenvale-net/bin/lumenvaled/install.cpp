// The install and uninstall verbs.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-net/bin/lumenvaled/program.h"
#include "lumenvale-net/src/hosts_names.h"
#include "platform/src/admin_only.h"
#include "platform/src/daemon_files.h"
#include "platform/src/platform_words.h"

namespace lumenvale::daemon {

namespace {

namespace fs = std::filesystem;

std::string describe_service_error(const platform::ServiceError& error) {
    if (error.kind == platform::ServiceError::Kind::access_denied) {
        return platform::access_denied_text();
    }
    return error.text;
}

std::string errno_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> stop_running_service(const InstallContext& context) {
    auto status = context.services->query(std::string(service_name));
    if (!status) return {};
    if (status->state == platform::ServiceState::stopped) return {};
    if (status->state == platform::ServiceState::other) return {};
    (void)context.services->stop(std::string(service_name));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        auto now_status = context.services->query(std::string(service_name));
        if (now_status && now_status->state == platform::ServiceState::stopped) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::unexpected("the running service didn't stop within a minute");
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

}  // namespace

int rename_replacing(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

std::vector<std::string> settings_for_service(const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    for (const std::string& entry : environment) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name.starts_with("LV_") || name.starts_with("LUMENVALE_")) kept.push_back(entry);
    }
    return kept;
}

platform::ServiceDefinition service_definition(const fs::path& program,
                                               std::vector<std::string> environment) {
    return platform::restarting_service(
        std::string(service_name), "Lumenvale network service",
        "Connects this PC to your Lumenvale devices. Starts with Windows, before anyone signs in.",
        program, std::move(environment));
}

std::expected<void, std::string> install_service(const InstallContext& context) {
    std::ostream& out = *context.out;
    const fs::path folder = context.roots.daemon_install_folder;
    const fs::path target = context.roots.installed_daemon_program();
    const fs::path fresh = with_extension(target, ".new");
    const fs::path old = with_extension(target, ".old");

    auto exists = context.services->exists(std::string(service_name));
    const bool installed = exists && *exists;

    std::error_code error;
    const fs::path running = fs::canonical(context.program, error);
    const fs::path placed = fs::canonical(target, error);
    const bool in_place = !running.empty() && !placed.empty() && running == placed;

    if (!in_place) {
        fs::create_directories(folder, error);
        error.clear();
        fs::copy_file(context.program, fresh, fs::copy_options::overwrite_existing, error);
        if (error) {
            fs::remove(fresh, error);
            return std::unexpected("can't copy the service into " + folder.string() + ": " +
                                   errno_text(error.value()));
        }
    }
    if (installed) {
        if (auto stopped = stop_running_service(context); !stopped) return stopped;
    }
    if (!in_place) {
        fs::remove(old, error);
        std::optional<int> failed;
        if (context.rename(target, old) != 0 && errno != ENOENT) failed = errno;
        if (!failed && context.rename(fresh, target) != 0) failed = errno;
        if (failed) {
            // Put the old program back, replacing whatever stands at its name now.
            (void)context.rename(old, target);
            fs::remove(fresh, error);
            if (installed) (void)context.services->start(std::string(service_name));
            return std::unexpected("can't put the new service in place in " + folder.string() +
                                   " (" + errno_text(*failed) +
                                   "); the previous one is running again");
        }
        fs::remove(old, error);
    }
    if (auto made = context.services->create_or_update(
            service_definition(target, context.service_environment));
        !made) {
        return std::unexpected(
            (installed ? "can't update the service: " : "can't create the service: ") +
            describe_service_error(made.error()));
    }
    const fs::path data = platform::service_folder(context.roots);
    if (auto checked = platform::check_service_folder(data, context.roots.accounts); !checked) {
        return std::unexpected(platform::service_folder_failure(data, checked.error()));
    }
    const auto started_at = fs::file_time_type::clock::now();
    if (auto started = context.services->start(std::string(service_name)); !started) {
        return std::unexpected("can't start the service: " +
                               describe_service_error(started.error()));
    }
    out << "Installed the Lumenvale service from " << folder.string()
        << ": it starts with Windows and restarts if it stops.\n";

    const fs::path status = data / "status.json";
    const auto until = std::chrono::steady_clock::now() + context.status_wait;
    for (;;) {
        const auto written = fs::last_write_time(status, error);
        if (!error && written >= started_at - std::chrono::seconds(1)) {
            auto text = platform::system_daemon_files(context.roots.accounts).read(status, 1 << 20);
            if (text) {
                auto value = base::json::parse(*text);
                if (value) {
                    std::string ip = "?";
                    std::string port = "null";
                    if (value->is_object()) {
                        const auto& object = value->as_object();
                        if (const auto* found = object.find("overlay_ip");
                            found && found->is_string()) {
                            ip = std::string(found->as_string());
                        }
                        if (const auto* found = object.find("listen_port")) {
                            port = base::json::write(*found);
                        }
                    }
                    out << "Running: this computer is " << ip << " on the Lumenvale network (UDP "
                        << port << ").\n";
                    return {};
                }
            }
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    out << "Installed, but the service hasn't started yet. Its log: "
        << (data / "lumenvaled.log").string() << "\n";
    return {};
}

std::expected<void, std::string> uninstall_daemon(const InstallContext& context) {
    std::ostream& out = *context.out;
    auto exists = context.services->exists(std::string(service_name));
    if (!exists && exists.error().kind == platform::ServiceError::Kind::access_denied) {
        return std::unexpected(platform::access_denied_text());
    }
    if (!exists || !*exists) {
        out << "No Lumenvale service was installed.\n";
    } else {
        if (auto stopped = stop_running_service(context); !stopped) return stopped;
        if (auto removed = context.services->remove(std::string(service_name)); !removed) {
            return std::unexpected("can't remove the service: " +
                                   describe_service_error(removed.error()));
        }
    }
    const net::HostsContext hosts{
        &platform::system_daemon_files(context.roots.accounts), &base::system_clock(),
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        static_cast<std::uint64_t>(::getpid())};
    if (auto done = net::rewrite_hosts_names(hosts, context.roots.hosts_file, {}, true); !done) {
        out << "Couldn't take the .lumenvale names out of " << context.roots.hosts_file.string()
            << " (" << done.error().text()
            << "): delete the lines between the Lumenvale markers.\n";
    }
    const fs::path folder = context.roots.daemon_install_folder;
    std::error_code error;
    const bool deleted = fs::remove(context.roots.installed_daemon_program(), error) || !error;
    if (deleted) {
        fs::remove(folder, error);  // only when empty
    } else if (fs::exists(folder, error)) {
        out << "Delete " << folder.string() << " once this window is closed.\n";
    }
    out << "Removed the Lumenvale service. This PC's key stays in "
        << platform::service_folder(context.roots).string()
        << " (delete the folder to make it a new device).\n";
    return {};
}

}  // namespace lumenvale::daemon
