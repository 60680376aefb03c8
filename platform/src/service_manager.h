// The service manager, for the install and uninstall verbs of the daemon and of the host: one
// small layer over systemd. A service is described once (`ServiceDefinition`: its name, the
// words people see, the program and arguments it runs, whether it starts with the machine, and
// how it is restarted after a failure) and the layer creates or updates it, starts it, asks it to
// stop, reports its state and removes it. On this machine a service is a unit file in the unit
// folder (`unit_file_text` writes it) driven through systemctl; SIGTERM is the stop request.
//
// Errors carry the kind the verbs act on (access denied, not installed) and one line of text.
// `ServiceManager` objects may be used from any thread, one call at a time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/roots.h"

namespace lumenvale::platform {

struct ServiceDefinition {
    std::string name;          // "Lumenvale": the unit is "lumenvale.service"
    std::string display_name;  // "Lumenvale network service"
    std::string description;   // a sentence for people
    std::filesystem::path program;
    std::vector<std::string> arguments;  // e.g. {"--service"}
    bool start_with_machine = true;
    // Restart after each failure after these pauses; the last one for every later failure.
    std::vector<std::chrono::milliseconds> restart_delays;
    // The failures are counted again from nothing after this long.
    std::chrono::seconds failure_reset{86400};
    // Restart also when the program ends with an error exit status, not only on a crash.
    bool restart_on_error_exit = true;
    // Variables set for the program ("NAME=value"), beside what the service manager gives it.
    std::vector<std::string> environment;
    // The stop request goes to the program alone, which ends the processes it started itself;
    // whatever is left of them when it has ended is killed. Otherwise every process of the
    // service hears the stop request at once.
    bool stop_main_process_only = false;
};

// A service of ours: it starts with the machine, runs `program --service` with `environment`,
// and is restarted after every failure, an error exit too: 5 s after the first and the second,
// 30 s after each later one, the count starting again after a day without one.
inline ServiceDefinition restarting_service(std::string name, std::string display_name,
                                            std::string description,
                                            std::filesystem::path program,
                                            std::vector<std::string> environment) {
    ServiceDefinition service;
    service.name = std::move(name);
    service.display_name = std::move(display_name);
    service.description = std::move(description);
    service.program = std::move(program);
    service.arguments = {"--service"};
    service.start_with_machine = true;
    service.restart_delays = {std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                              std::chrono::milliseconds(30000)};
    service.failure_reset = std::chrono::seconds(86400);
    service.restart_on_error_exit = true;
    service.environment = std::move(environment);
    return service;
}

enum class ServiceState { stopped, starting, running, stopping, other };

struct ServiceStatus {
    ServiceState state = ServiceState::stopped;
    std::optional<int> process_id;  // while running
};

struct ServiceError {
    enum class Kind { access_denied, not_installed, other };
    Kind kind = Kind::other;
    std::string text;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    virtual std::expected<bool, ServiceError> exists(const std::string& name) = 0;
    // Creates the service, or brings an existing one to the definition.
    virtual std::expected<void, ServiceError> create_or_update(
        const ServiceDefinition& service) = 0;
    virtual std::expected<void, ServiceError> start(const std::string& name) = 0;
    // Sends the stop request; does not wait.
    virtual std::expected<void, ServiceError> stop(const std::string& name) = 0;
    virtual std::expected<ServiceStatus, ServiceError> query(const std::string& name) = 0;
    virtual std::expected<void, ServiceError> remove(const std::string& name) = 0;
};

// "lumenvale.service" for "Lumenvale".
std::string unit_name(const std::string& service_name);
// The unit file of a service.
std::string unit_file_text(const ServiceDefinition& service);

// systemd: unit files in `roots.service_units_folder`, systemctl (the program `systemctl`
// names, found on PATH) for the rest. The object lives as long as the program.
std::unique_ptr<ServiceManager> systemd_service_manager(const PlatformRoots& roots,
                                                        std::string systemctl = "systemctl");

}  // namespace lumenvale::platform
