// The program `lumenvaled`: its entry and verbs on this machine's platform layer. `run_program`
// is what main runs; the service, its log and the install and uninstall verbs are here because
// they build the platform's objects (service manager, TUN device, files, sockets).
//
// `exit_with_error` writes "lumenvaled: <message>" to standard error, ends the log redirection
// and ends the process at once with status 1, without running static destructors under other
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/roots.h"
#include "platform/src/service_manager.h"

namespace lumenvale::daemon {

// The package version and the source revision it was built from.
std::string_view version_text();
inline constexpr std::string_view service_name = "Lumenvale";

[[noreturn]] void exit_with_error(const std::string& message);

// The whole program: the exit status.
int run_program(const std::vector<std::string>& args);

// The log redirection of the service: standard error into <folder>/lumenvaled.log, one line at a
// time behind its UTC time, renamed to lumenvaled.old.log once it passes 1 MiB.
bool start_log_redirect(const std::filesystem::path& folder);
void stop_log_redirect();
// One line as the log writes it: "YYYY-MM-DD HH:MM:SSZ <text>\n".
std::string log_file_line(std::chrono::system_clock::time_point time, std::string_view text);
inline constexpr std::uint64_t log_rotate_bytes = 1048576;

// The install and uninstall verbs, on a service manager, with a rename that tests may replace.
struct InstallContext {
    platform::PlatformRoots roots;
    platform::ServiceManager* services = nullptr;
    std::filesystem::path program;  // the running program
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    std::ostream* out = nullptr;
    std::chrono::milliseconds status_wait{20000};
    // Variables the service is started with: the sandbox's LV_ROOT and the like, so that a
    // service installed from a sandbox runs on the sandbox's files.
    std::vector<std::string> service_environment;
};
// The rename the verbs use: `from` takes the place of `to`, replacing what stands there (0, or -1
// with errno set). Putting the old program back after a failed swap must replace the new one.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The service's definition for the program installed at `program`, started with `environment`.
platform::ServiceDefinition service_definition(const std::filesystem::path& program,
                                               std::vector<std::string> environment = {});
// The variables of this process that the service keeps: LV_* and LUMENVALE_*.
std::vector<std::string> settings_for_service(const std::vector<std::string>& environment);
// Success, or the fatal message the entry ends with.
std::expected<void, std::string> install_service(const InstallContext& context);
std::expected<void, std::string> uninstall_daemon(const InstallContext& context);

}  // namespace lumenvale::daemon
