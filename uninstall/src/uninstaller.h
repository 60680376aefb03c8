// The uninstaller, lumenvale-host-uninstall, which the installer puts into the host's install
// folder as "uninstall": it removes the network component when the installer placed it (the
// daemon's own `uninstall` verb first; when that fails nothing of the host is touched), runs the
// host's `uninstall` verb, and when asked deletes the host's data folder with the paired phones
// and the PC's key. Quietly (the data folder stays) or through one task dialog whose worker
// thread does the removal while the window shows its progress; a removal that left the data
// folder behind can be tried again for the folder alone.
//
// The install folder is the folder of the running program, not one looked up anew. The dialog's
// handler runs on the dialog's thread; each attempt's worker shares only its result slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumenvale-windows-dialog/src/dialog.h"
#include "setup/src/install_steps.h"
#include "setup/src/runner.h"
#include "setup/src/setup_entry.h"
#include "setup/src/worker_slot.h"

namespace lumenvale::setup {

inline constexpr std::int32_t remove_button_id = 100;

// What one removal did.
struct RemovalFailed {
    SetupError error;
    friend bool operator==(const RemovalFailed&, const RemovalFailed&) = default;
};
struct RemovedDataKept {
    std::string message;
    friend bool operator==(const RemovedDataKept&, const RemovedDataKept&) = default;
};
struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
};
using UninstallResult = std::variant<RemovalFailed, RemovedDataKept, Removed>;

struct UninstallContext {
    platform::PlatformRoots roots;
    std::filesystem::path folder;  // the install folder: the running uninstaller's own
    std::function<std::expected<ProgramOutput, platform::OsError>(const std::filesystem::path&,
                                                                  std::string_view)>
        run;
};

// The removal: the network component, the host, then (with `forget`) the data folder; with
// `forget_only` the data folder alone.
UninstallResult uninstall_steps(const UninstallContext& context, bool forget, bool forget_only);

struct RemovalConfirmTexts {
    std::string heading;
    std::string body;
    std::string checkbox;
};
RemovalConfirmTexts removal_confirm_texts(const std::filesystem::path& data_folder);

// The result of one removal as the worker hands it over.
using RemovalSlot = WorkerSlot<UninstallResult>;

class UninstallWindow final : public dialog::DialogHandler {
  public:
    UninstallWindow(std::function<UninstallResult(bool forget, bool forget_only)> remove,
                    std::filesystem::path data_folder,
                    std::function<void(std::function<void()>)> start_worker);

    dialog::TaskDialogPage confirm_page() const;
    dialog::TaskDialogPage progress_page() const;
    dialog::TaskDialogPage removed_page() const;
    dialog::TaskDialogPage failed_page(const UninstallResult& result) const;

    dialog::ButtonAction on_button(std::int32_t id, bool verification_checked) override;
    std::optional<dialog::TaskDialogPage> poll_page() override;
    std::optional<dialog::DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t) override {}

    std::uint32_t exit_code() const { return exit_code_; }

  private:
    std::function<UninstallResult(bool, bool)> remove_;
    std::filesystem::path data_folder_;
    std::function<void(std::function<void()>)> start_worker_;
    std::shared_ptr<RemovalSlot> slot_;
    std::uint32_t exit_code_ = exit_cancelled;
    bool forget_ = false;
    bool forget_only_ = false;
};

struct UninstallRun {
    EntryEnvironment environment;
    std::function<std::expected<ProgramOutput, platform::OsError>(const std::filesystem::path&,
                                                                  std::string_view)>
        run;
    std::function<void(std::function<void()>)> start_worker;
};
std::uint32_t run_uninstall(const UninstallRun& run, const std::vector<std::string>& arguments);

}  // namespace lumenvale::setup
