#include "host/src/service/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/src/service/leftovers.h"
#include "host/src/store/settings.h"
#include "platform/src/admin_only.h"
#include "platform/src/platform_words.h"
#include "platform/src/registry.h"
#include "platform/src/safe_removal.h"

namespace lumenvale::host {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::chrono::milliseconds restart_check_pause{500};
constexpr std::chrono::seconds stopped_settle_pause{1};
constexpr std::chrono::milliseconds status_retry_pause{200};

std::string errno_text(int code) {
    return platform::OsError{code}.text();
}

// The result of one verb step that ends the verb with a message.
using Outcome = std::expected<void, std::string>;
Outcome fail(std::string message) {
    return std::unexpected(std::move(message));
}

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists_at_all(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// The install run: the context, the paths and what the run has done so far.
class InstallRun {
  public:
    explicit InstallRun(const InstallContext& context)
        : c_(context),
          folder_(context.roots.host_install_folder),
          target_(folder_ / installed_program_file),
          new_copy_(folder_ / new_program_file),
          old_copy_(folder_ / old_program_file),
          data_folder_(default_data_folder(context.roots)) {}

    Outcome run() {
        if (c_.program.empty()) return fail("can't find this program: " + errno_text(ENOENT));
        if (!c_.elevated)
            return fail("can't open the service manager: " + platform::access_denied_text());
        const auto exists = c_.services->exists(std::string(host_service_name));
        if (!exists && exists.error().kind == platform::ServiceError::Kind::access_denied)
            return fail("can't open the service manager: " + platform::access_denied_text());
        existed_ = exists && *exists;

        if (auto placed = put_program_in_place(); !placed) return placed;
        if (auto made = c_.services->create_or_update(definition(true)); !made) {
            return rollback_service_install(
                (existed_ ? "can't update the service: " : "can't create the service: ") +
                describe_service_error(made.error()));
        }
        add_firewall_rule();
        if (auto folder = platform::check_service_folder(data_folder_, c_.roots.accounts);
            !folder) {
            return rollback_service_install(
                platform::service_folder_failure(data_folder_, folder.error()));
        }
        if (auto started = c_.services->start(std::string(host_service_name)); !started) {
            return rollback_service_install("can't start the service: " +
                                            describe_service_error(started.error()));
        }
        auto answer = wait_for_helper();
        if (!answer) {
            return rollback_service_install("the service started but the Host didn't answer (" +
                                            answer.error() + "); see " +
                                            (data_folder_ / "host.log").string());
        }
        if (moved_) (void)remove_file_aside(c_, old_copy_);
        write_apps_entry();
        print_done(*answer);
        return {};
    }

  private:
    platform::ServiceDefinition definition(bool with_recovery) const {
        auto service = host_service_definition(target_, c_.service_environment);
        if (!with_recovery) service.restart_delays.clear();
        return service;
    }

    // Renames with retries; 0 or the last error number.
    int rename_with_retries(const fs::path& from, const fs::path& to) {
        int error = 0;
        for (int attempt = 0; attempt < file_move_attempts; ++attempt) {
            if (attempt > 0) c_.sleep(file_retry_pause);
            error = c_.rename(from, to);
            if (error == 0) return 0;
        }
        return error;
    }

    Outcome put_program_in_place() {
        if (same_program_file(c_.program, target_)) {
            if (existed_) return stop_host_service(c_);
            return {};
        }
        std::error_code error;
        fs::create_directories(folder_, error);
        if (!error)
            fs::copy_file(c_.program, new_copy_, fs::copy_options::overwrite_existing, error);
        if (error) {
            return fail("can't copy Lumenvale Host into " + folder_.string() + ": " +
                        errno_text(error.value()));
        }
        if (existed_) {
            if (auto stopped = stop_host_service(c_); !stopped) {
                fs::remove(new_copy_, error);
                return stopped;
            }
        }
        if (!remove_file_aside(c_, old_copy_))
            return rollback_file_replace("can't remove " + old_copy_.string());
        if (exists_at_all(target_)) {
            if (const int failed = rename_with_retries(target_, old_copy_); failed != 0) {
                return rollback_file_replace("can't replace " + target_.string() + ": " +
                                             errno_text(failed));
            }
            moved_ = true;
        }
        if (const int failed = rename_with_retries(new_copy_, target_); failed != 0) {
            return rollback_file_replace("can't put the new Lumenvale Host in place: " +
                                         errno_text(failed));
        }
        return {};
    }

    // After a restart attempt: whether the service runs again.
    bool running_again() {
        c_.sleep(restart_check_pause);
        const auto status = c_.services->query(std::string(host_service_name));
        return status && (status->state == platform::ServiceState::starting ||
                          status->state == platform::ServiceState::running);
    }

    Outcome rollback_file_replace(const std::string& message) {
        std::error_code error;
        fs::remove(new_copy_, error);
        if (moved_ && rename_with_retries(old_copy_, target_) != 0) {
            return fail(message + "; the previous Lumenvale Host couldn't be put back (" +
                        old_copy_.string() + " is still there)");
        }
        if (!existed_) return fail(message);
        (void)c_.services->start(std::string(host_service_name));
        return fail(message + (running_again()
                                   ? "; the previous Lumenvale Host is running again"
                                   : "; the previous Lumenvale Host didn't start again"));
    }

    Outcome rollback_service_install(const std::string& message) {
        const auto exists = c_.services->exists(std::string(host_service_name));
        const bool have_service = exists && *exists;
        if (moved_) {
            if (have_service) {
                (void)c_.services->create_or_update(definition(false));
                (void)stop_host_service(c_);
            }
            if (rename_with_retries(old_copy_, target_) != 0) {
                return fail(message + "; the previous Lumenvale Host couldn't be put back (" +
                            old_copy_.string() + " is still there)");
            }
        }
        if (!existed_) return fail(message);
        const std::string label = moved_ ? "the previous Lumenvale Host" : "Lumenvale Host";
        if (!have_service) return fail(message + "; " + label + " didn't start again");
        (void)c_.services->create_or_update(definition(true));
        (void)c_.services->start(std::string(host_service_name));
        return fail(message + "; " + label +
                    (running_again() ? " is running again" : " didn't start again"));
    }

    void add_firewall_rule() {
        (void)c_.run_firewall(platform::firewall_delete_rule(c_.roots), false);
        const auto added =
            c_.run_firewall(platform::firewall_add_rule(c_.roots, firewall_ports), true);
        if (!added || *added != 0) *c_.err << "lumenvale-host: " << firewall_warning_text << '\n';
    }

    std::expected<json::Value, std::string> wait_for_helper() {
        const auto until = c_.clock->now() + helper_answer_limit;
        for (;;) {
            auto answer = c_.ask_status();
            if (answer) return answer;
            if (c_.clock->now() >= until) return std::unexpected(answer.error());
            c_.sleep(helper_answer_retry);
        }
    }

    void write_apps_entry() {
        const fs::path uninstaller = folder_ / uninstaller_file;
        const auto& roots = c_.roots;
        if (!is_plain_file(uninstaller)) {
            (void)platform::delete_registry_key(roots, uninstall_entry_key);
            return;
        }
        const std::string quoted = "\"" + uninstaller.string() + "\"";
        const auto today = std::chrono::floor<std::chrono::days>(c_.clock->utc_now());
        const std::chrono::year_month_day date{today};
        char install_date[16];
        std::snprintf(install_date, sizeof install_date, "%04d%02u%02u",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()));
        const std::uint64_t kib =
            (file_size_or_zero(target_) + file_size_or_zero(uninstaller)) / 1024;
        const std::pair<std::string_view, platform::RegistryValue> values[] = {
            {"DisplayName", std::string(host_service_display_name)},
            {"DisplayVersion", c_.version_text},
            {"Publisher", std::string("Lumenvale")},
            {"DisplayIcon", target_.string() + ",0"},
            {"InstallLocation", folder_.string()},
            {"UninstallString", quoted},
            {"QuietUninstallString", quoted + " /quiet"},
            {"URLInfoAbout", c_.maker_web_site},
            {"InstallDate", std::string(install_date)},
            {"NoModify", std::uint32_t{1}},
            {"NoRepair", std::uint32_t{1}},
            {"EstimatedSize",
             static_cast<std::uint32_t>(std::min<std::uint64_t>(kib, 0xFFFFFFFFu))},
        };
        bool all_written = true;
        for (const auto& [name, value] : values) {
            if (!platform::set_registry_value(roots, uninstall_entry_key, name, value))
                all_written = false;
        }
        if (!all_written) {
            *c_.err << "lumenvale-host: couldn't list Lumenvale Host in Settings \u203a Apps; "
                       "remove it with "
                    << uninstaller.string() << '\n';
        }
    }

    void print_done(const json::Value& answer) {
        const json::Value* name = json::json_value_get(answer, "name");
        const json::Value* fingerprint = json::json_value_get(answer, "fingerprint");
        *c_.out << "Installed Lumenvale Host " << c_.version_text << " in " << folder_.string()
                << ": it starts with Windows, before anyone signs in.\n";
        *c_.out << (name != nullptr && name->is_string() ? std::string(name->as_string())
                                                         : std::string("This PC"))
                << " ("
                << (fingerprint != nullptr && fingerprint->is_string()
                        ? std::string(fingerprint->as_string())
                        : std::string("?"))
                << ") takes phones on port " << phone_port(answer)
                << ". To pair a phone, add this PC on it: a window here asks for the code it shows "
                   "(or, "
                << platform::administrator_run_words() << ": lumenvale-host pair <code>)\n";
    }

    static std::string phone_port(const json::Value& answer) {
        const json::Value* port = json::json_value_get(answer, "port");
        if (port != nullptr && port->is_number() && port->as_number().is_unsigned())
            return std::to_string(port->as_number().as_unsigned());
        return std::to_string(firewall_ports[0]);
    }

    const InstallContext& c_;
    const fs::path folder_;
    const fs::path target_;
    const fs::path new_copy_;
    const fs::path old_copy_;
    const fs::path data_folder_;
    bool existed_ = false;
    bool moved_ = false;
};

}  // namespace

std::vector<std::string> install_folder_files() {
    return {std::string(installed_program_file),
            std::string(uninstaller_file),
            std::string(send_program_file),
            std::string(new_program_file),
            std::string(old_program_file),
            std::string(staged_program_file),
            platform::part_path(std::string(staged_program_file)).string(),
            platform::part_path(std::string(uninstaller_file)).string(),
            platform::part_path(std::string(send_program_file)).string()};
}

std::string describe_service_error(const platform::ServiceError& error) {
    if (error.kind == platform::ServiceError::Kind::access_denied)
        return platform::access_denied_text();
    return error.text;
}

platform::ServiceDefinition host_service_definition(const fs::path& target,
                                                    std::vector<std::string> environment) {
    platform::ServiceDefinition service = platform::restarting_service(
        std::string(host_service_name), std::string(host_service_display_name),
        std::string(host_service_description), target, std::move(environment));
    service.stop_main_process_only = true;
    return service;
}

std::expected<void, std::string> stop_host_service(const InstallContext& context) {
    const std::string name(host_service_name);
    const auto first = context.services->query(name);
    if (!first || first->state == platform::ServiceState::stopped ||
        first->state == platform::ServiceState::other)
        return {};
    const auto until = context.clock->now() + service_stop_limit;
    while (context.clock->now() < until) {
        const auto status = context.services->query(name);
        if (status && status->state == platform::ServiceState::stopped) {
            context.sleep(stopped_settle_pause);
            return {};
        }
        if (status && status->state == platform::ServiceState::running)
            (void)context.services->stop(name);
        context.sleep(status_retry_pause);
    }
    return std::unexpected(std::string("the running service didn't stop within 30 seconds"));
}

bool remove_file_aside(const InstallContext& context, const fs::path& path) {
    for (int attempt = 0; attempt < remove_aside_attempts; ++attempt) {
        if (attempt > 0) context.sleep(file_retry_pause);
        if (!exists_at_all(path)) return true;
        if (::unlink(path.c_str()) == 0) return true;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     context.clock->utc_now().time_since_epoch())
                                     .count();
        const fs::path aside =
            context.roots.windows_temp_folder /
            ("lumenvale-host-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds) +
             "-" + path.filename().string() + ".delete");
        if (context.rename(path, aside) == 0) return true;
    }
    return false;
}

std::expected<void, std::string> install_host(const InstallContext& context) {
    return InstallRun(context).run();
}

std::expected<void, std::string> uninstall_host(const InstallContext& context) {
    const std::string name(host_service_name);
    if (!context.elevated)
        return fail("can't open the service manager: " + platform::access_denied_text());
    const auto exists = context.services->exists(name);
    if (!exists && exists.error().kind == platform::ServiceError::Kind::access_denied)
        return fail(platform::access_denied_text());
    if (!exists || !*exists) {
        *context.out << "No Lumenvale Host service was installed.\n";
    } else {
        if (auto stopped = stop_host_service(context); !stopped) return stopped;
        if (auto removed = context.services->remove(name); !removed)
            return fail("can't remove the service: " + describe_service_error(removed.error()));
    }
    (void)context.run_firewall(platform::firewall_delete_rule(context.roots), false);
    (void)platform::delete_registry_key(context.roots, uninstall_entry_key);

    const fs::path folder = context.roots.host_install_folder;
    bool all_removed = true;
    for (const std::string& file : install_folder_files()) {
        if (!remove_file_aside(context, folder / file)) all_removed = false;
    }
    (void)platform::remove_from_every_profile(context.roots.profiles_folder,
                                              std::string(send_to_entry_in_profile));
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        if (all_removed) {
            *context.out << folder.string()
                         << " couldn't be removed (it may hold other files, or be in use); "
                            "delete it if you don't need it.\n";
        } else {
            *context.out << "Some of Lumenvale Host's files are in use: delete " << folder.string()
                         << " once they aren't.\n";
        }
    }
    *context.out << "Removed Lumenvale Host. This PC's key and paired devices stay in "
                 << default_data_folder(context.roots).string()
                 << " (delete the folder to start afresh).\n";
    return {};
}

}  // namespace lumenvale::host
