// The installer's work: it writes the uninstaller, the send program and a staged copy of the host
// ("lumenvale-host.setup") into the host's install folder, runs the staged copy's `install` verb
// (which puts the host in place as "lumenvale-host", sets up and starts the service), collects
// the host's warnings as notes, installs the network component, and undoes a failed first
// install. The network component is the daemon in the folder "Network" of the install folder,
// marked by "network.managed", whose own `install` verb puts it in place as a service; a daemon
// installed by other means is left alone, and a failure there only adds a note.
//
// Every file is written under its staged name (".part") and renamed into place, so no program
// is ever seen half-written. Runs on the installer's worker thread (or its main thread when
// quiet); blocks while the verbs run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"
#include "setup/src/runner.h"

namespace lumenvale::setup {

// The programs the installer carries for one processor.
struct PayloadTable {
    base::ByteView host;
    base::ByteView uninstaller;
    base::ByteView send;
    base::ByteView daemon;
};

inline constexpr std::string_view host_program_file = "lumenvale-host";
inline constexpr std::string_view uninstaller_file = "uninstall";
inline constexpr std::string_view send_program_file = "lumenvale-send";
inline constexpr std::string_view staged_host_file = "lumenvale-host.setup";
inline constexpr std::string_view network_marker_file = "network.managed";
inline constexpr std::string_view network_marker_text = "Lumenvale Host Setup";
inline constexpr std::string_view network_folder = "Network";
inline constexpr std::string_view daemon_program_file = "lumenvaled";

inline constexpr int staged_rename_attempts = 6;
inline constexpr std::chrono::milliseconds staged_rename_pause{200};

struct StepsContext {
    platform::PlatformRoots roots;
    const base::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs a program with one argument (`run_program` unless a test says otherwise).
    std::function<std::expected<ProgramOutput, platform::OsError>(const std::filesystem::path&,
                                                                  std::string_view)>
        run;
};

// Writes `bytes` as `path` (mode `mode`) through its staged name.
std::expected<void, platform::OsError> write_staged(const StepsContext& context,
                                                    const std::filesystem::path& path,
                                                    base::ByteView bytes, unsigned mode);

// The network component; the error text when it failed.
std::expected<void, std::string> install_network(const StepsContext& context,
                                                 const std::filesystem::path& folder,
                                                 const PayloadTable& table);

// One install attempt: the notes of a successful install, or the failure.
std::expected<std::vector<std::string>, SetupError> install_steps(const StepsContext& context,
                                                                  const PayloadTable& table);

// The note a failed network component adds.
std::string network_note(std::string_view error);

}  // namespace lumenvale::setup
