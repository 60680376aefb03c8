// The installer's run after its start: it finds what is installed, and either installs at once
// (quiet) or shows one task dialog that moves from the confirm page to the progress page while a
// worker thread installs, and on to the result page, from which a failed install can be tried
// again. The exit code is that of the last attempt (1223 when none finished).
//
// `SetupWindow` is the dialog's handler: its operations run on the dialog's thread, and each
// attempt's worker shares only its result slot with it, which the window looks at on every timer
// tick of the progress page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumenvale-windows-dialog/src/dialog.h"
#include "platform/src/setup_machine.h"
#include "setup/src/install_steps.h"
#include "setup/src/setup_entry.h"
#include "setup/src/worker_slot.h"

namespace lumenvale::setup {

inline constexpr std::int32_t confirm_button_id = 100;
inline constexpr std::int32_t try_again_button_id = 101;

// What is installed: nothing, a host whose Apps-list entry names its version, or a host program
// without a usable version.
struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct InstalledVersion {
    std::string text;  // as read
    friend bool operator==(const InstalledVersion&, const InstalledVersion&) = default;
};
struct VersionUnknown {
    friend bool operator==(const VersionUnknown&, const VersionUnknown&) = default;
};
using InstalledState = std::variant<NotInstalled, InstalledVersion, VersionUnknown>;

InstalledState installed_state(const platform::PlatformRoots& roots);

// The numbers of a version text ("0.1.0 (532516aa)" gives 0, 1, 0); none when unreadable.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// <0, 0 or >0, the shorter list padded with zeros.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

struct ConfirmTexts {
    std::string heading;
    std::string body;
    std::string button;
    friend bool operator==(const ConfirmTexts&, const ConfirmTexts&) = default;
};
// The confirm page's texts for what is installed, `ours` being this installer's version.
ConfirmTexts confirm_texts(const InstalledState& state, std::string_view ours);

// The success page's body for the computer named `computer` and the install's notes.
std::string success_body(std::string_view computer, const std::vector<std::string>& notes);
// The computer's name for the success page: its name, else "Windows PC".
std::string computer_name_for_pages();

// The result of one install attempt, as the worker hands it over.
using InstallResult = std::expected<std::vector<std::string>, SetupError>;

// One attempt's slot between the worker and the window.
using ResultSlot = WorkerSlot<InstallResult>;

class SetupWindow final : public dialog::DialogHandler {
  public:
    // `install` runs one attempt; `start_worker` runs a function on a thread of its own.
    SetupWindow(std::function<InstallResult()> install, bool updating, std::string computer,
                std::function<void(std::function<void()>)> start_worker);

    dialog::TaskDialogPage confirm_page(const ConfirmTexts& texts) const;
    dialog::TaskDialogPage progress_page() const;
    dialog::TaskDialogPage success_page(const std::vector<std::string>& notes) const;
    dialog::TaskDialogPage failure_page(const SetupError& error) const;

    dialog::ButtonAction on_button(std::int32_t id, bool verification_checked) override;
    std::optional<dialog::TaskDialogPage> poll_page() override;
    std::optional<dialog::DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t) override {}

    std::uint32_t exit_code() const { return exit_code_; }

  private:
    std::function<InstallResult()> install_;
    bool updating_;
    std::string computer_;
    std::function<void(std::function<void()>)> start_worker_;
    std::shared_ptr<ResultSlot> slot_;
    std::uint32_t exit_code_ = exit_cancelled;
};

// Runs `body` on a new thread that nobody waits for.
void start_detached_worker(std::function<void()> body);

// The installer's whole run after its start-up: the exit code.
struct SetupRun {
    EntryEnvironment environment;
    std::function<platform::Processor()> processor;
    // The payload for a processor; none when this installer carries none for it.
    std::function<std::optional<PayloadTable>(platform::Processor)> payload;
    StepsContext steps;
    std::function<void(std::function<void()>)> start_worker = start_detached_worker;
};
std::uint32_t run_setup(const SetupRun& run, const std::vector<std::string>& arguments);

}  // namespace lumenvale::setup
