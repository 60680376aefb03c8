// The `install` and `uninstall` verbs of lumenvale-host.
//
// `install_host` puts the running program into the install folder as "lumenvale-host" (a running
// copy there is renamed to "lumenvale-host.old" and the new one put in place through
// "lumenvale-host.new"), creates or updates the service "LumenvaleHost", adds the firewall rule,
// makes sure of the data folder, starts the service, waits until the helper answers on its
// control pipe, and writes the Apps-list entry (only when the uninstaller lies beside the
// program; otherwise it removes the entry). When a step after the program file was swapped fails,
// the previous program file is put back and the previous service started again; a service this
// run created stays registered.
//
// `uninstall_host` stops and removes the service, the firewall rule, the Apps-list entry and the
// program files of the install folder, deletes the "Send to" entry of every user's profile (never
// following a link there), removes the install folder when it is empty and keeps the data folder.
//
// Both print for a person on `out`; a failure is the one message the verb ends with
// ("lumenvale-host: " and the message on standard error, exit code 1). Everything the verbs touch
// comes through `InstallContext`, so tests replace the service manager, the renames, the pauses
// and the helper's answer. Called on the program's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/json.h"
#include "platform/src/firewall.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"
#include "platform/src/service_manager.h"

namespace lumenvale::host {

inline constexpr std::string_view host_service_name = "LumenvaleHost";
inline constexpr std::string_view host_service_display_name = "Lumenvale Host";
inline constexpr std::string_view host_service_description =
    "Lets your paired iPhone and iPad show and control this PC, including the sign-in screen.";
inline constexpr std::string_view uninstall_entry_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\LumenvaleHost";

// The files of the install folder.
inline constexpr std::string_view installed_program_file = "lumenvale-host";
inline constexpr std::string_view new_program_file = "lumenvale-host.new";
inline constexpr std::string_view old_program_file = "lumenvale-host.old";
inline constexpr std::string_view uninstaller_file = "uninstall";
inline constexpr std::string_view send_program_file = "lumenvale-send";
inline constexpr std::string_view staged_program_file = "lumenvale-host.setup";
// The "Send to" entry inside a user's profile.
inline constexpr std::string_view send_to_entry_in_profile =
    ".local/share/applications/iPhone or iPad (Lumenvale).desktop";

inline constexpr std::string_view firewall_warning_text =
    "couldn't add the Windows Firewall rule; phones may not reach this PC";

inline constexpr int file_move_attempts = 6;
inline constexpr int remove_aside_attempts = 5;
inline constexpr std::chrono::milliseconds file_retry_pause{200};
inline constexpr std::chrono::seconds service_stop_limit{30};
inline constexpr std::chrono::seconds helper_answer_limit{30};
inline constexpr std::chrono::milliseconds helper_answer_retry{500};

// The ports the firewall rule opens: phones and desktop sessions.
inline constexpr std::uint16_t firewall_ports[] = {47020, 47021};

// The names "uninstall" removes from the install folder, in order.
std::vector<std::string> install_folder_files();

struct InstallContext {
    platform::PlatformRoots roots;
    platform::ServiceManager* services = nullptr;
    std::filesystem::path program;  // the running program file
    // Runs with the rights to manage services.
    bool elevated = true;
    // rename(2): 0, or the error number.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
    const base::Clock* clock = nullptr;
    // Sends the `status` request to the running helper.
    std::function<std::expected<base::json::Value, std::string>()> ask_status;
    // Runs a firewall command and waits: its exit code, or the error when it cannot be started.
    // With `show_errors` its standard error goes to the verb's.
    std::function<std::expected<std::uint32_t, platform::OsError>(const platform::FirewallCommand&,
                                                                  bool show_errors)>
        run_firewall;
    // Variables the service is started with (the sandbox's LV_ROOT and the like).
    std::vector<std::string> service_environment;
    std::string version_text;
    std::string maker_web_site;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// The service as install creates it, for the program at `target`.
platform::ServiceDefinition host_service_definition(const std::filesystem::path& target,
                                                    std::vector<std::string> environment);

// Brings the service to a stop; the failure text when it did not stop within 30 s.
std::expected<void, std::string> stop_host_service(const InstallContext& context);

// Deletes the file, or moves it into the Windows Temp folder when it cannot be deleted; true when
// it is gone from its place (or was never there).
bool remove_file_aside(const InstallContext& context, const std::filesystem::path& path);

std::expected<void, std::string> install_host(const InstallContext& context);
std::expected<void, std::string> uninstall_host(const InstallContext& context);

// "access denied: run it from an Administrator prompt" for access denied, else the error's text.
std::string describe_service_error(const platform::ServiceError& error);

}  // namespace lumenvale::host
