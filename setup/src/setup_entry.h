// The start of the installer's and the uninstaller's runs, which they share: reading the command
// line (only quiet flags are understood), making sure the run has administrator rights (or
// running the program again through the elevation prompt and passing on its exit code), and
// making sure no other installer or uninstaller runs (the setup lock). Every refusal is told
// once: in quiet mode into the setup log, otherwise in a window with the error icon.
//
// Exit codes: 0 done, 1 failed, 2 an argument that is not a quiet flag, 3 an unsupported
// processor (installer), 4 another installer or uninstaller runs, 1223 the elevation prompt was
// refused or the confirm window closed. This system keeps 8 bits of a process's exit status,
// so 1223 reaches the parent as 199.
//
// Runs on the program's main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-windows-dialog/src/dialog.h"
#include "platform/src/elevation.h"
#include "platform/src/roots.h"
#include "platform/src/setup_machine.h"

namespace lumenvale::setup {

inline constexpr std::uint32_t exit_done = 0;
inline constexpr std::uint32_t exit_failed = 1;
inline constexpr std::uint32_t exit_bad_argument = 2;
inline constexpr std::uint32_t exit_unsupported = 3;
inline constexpr std::uint32_t exit_running = 4;
inline constexpr std::uint32_t exit_cancelled = 1223;

inline constexpr std::string_view setup_program_name = "Lumenvale Host Setup";
inline constexpr std::string_view uninstall_program_name = "Uninstall Lumenvale Host";

// "/quiet", "-q", "--Silent", "//QUIET": leading '-' and '/' removed, the rest "q", "quiet" or
// "silent" in any letter case.
bool is_quiet_flag(std::string_view argument);

// "Version <version>"
std::string footer_text();

// What the start needs of the machine; tests replace any of it.
struct EntryEnvironment {
    platform::PlatformRoots roots;
    const base::Clock* clock = nullptr;
    // Draws the windows; none where no window can be shown.
    dialog::DialogView* view = nullptr;
    std::function<bool()> elevated;
    std::function<std::filesystem::path()> own_program;
    std::function<platform::ElevatedResult(const std::filesystem::path&,
                                           const std::vector<std::string>&)>
        relaunch;
    std::function<platform::SetupLock()> claim_lock;
};
EntryEnvironment machine_entry_environment(const platform::PlatformRoots& roots,
                                           dialog::DialogView* view);

// Which program runs: its name (window titles, log entries) and the heading its "already
// running" refusal has.
struct ProgramIdentity {
    std::string_view name;
    std::string_view running_heading;
};

// Tells one refusal (the setup log in quiet mode, else an error page) and answers `code`.
std::uint32_t report_refusal(const EntryEnvironment& environment, const ProgramIdentity& program,
                             bool quiet, std::string_view heading, std::string_view body,
                             std::uint32_t code);

// The run may go on: quiet or not, holding the setup lock.
struct Started {
    bool quiet = false;
    platform::UniqueFd lock;
};
// Arguments, elevation and the single instance; the exit code when the run ends here.
std::variant<Started, std::uint32_t> start_setup_run(const EntryEnvironment& environment,
                                                     const ProgramIdentity& program,
                                                     const std::vector<std::string>& arguments);

}  // namespace lumenvale::setup
