#include "uninstall/src/uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/src/safe_removal.h"
#include "setup/src/setup_log.h"
#include "setup/src/setup_window.h"

namespace lumenvale::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stopped_part_way = "it stopped part-way through";

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

UninstallResult failed(SetupError error) {
    return RemovalFailed{std::move(error)};
}

// Removes what the installer put in place for the network; leftovers are not reported.
void remove_network_files(const UninstallContext& context) {
    ::rmdir(context.roots.daemon_install_folder.c_str());
    const fs::path network = context.folder / network_folder;
    ::unlink((network / daemon_program_file).c_str());
    ::rmdir(network.c_str());
    ::unlink((context.folder / network_marker_file).c_str());
}

UninstallResult forget_data(const UninstallContext& context) {
    const fs::path data = context.roots.host_data_folder;
    if (auto removed = platform::remove_tree(data); !removed) {
        return RemovedDataKept{make_sentence(
            "Lumenvale Host was removed, but its paired phones and key couldn't be deleted from " +
            data.string() + ": " + removed.error().text())};
    }
    return Removed{};
}

}  // namespace

UninstallResult uninstall_steps(const UninstallContext& context, bool forget, bool forget_only) {
    if (forget_only) return forget_data(context);
    const fs::path host = context.folder / host_program_file;
    if (!is_plain_file(host)) {
        return failed(error_from_text("Lumenvale Host's program is missing from " +
                                      context.folder.string() +
                                      ". Run Lumenvale Host Setup to put it back, then remove it"));
    }
    if (is_plain_file(context.folder / network_marker_file)) {
        const fs::path daemon = context.folder / network_folder / daemon_program_file;
        if (is_plain_file(daemon)) {
            auto ran = context.run(daemon, "uninstall");
            if (!ran) return failed(error_from_text(ran.error().text()));
            if (!ran->success)
                return failed(SetupError{exit_text(ran->standard_error, ran->exit_code), {}});
        }
        remove_network_files(context);
    }
    auto ran = context.run(host, "uninstall");
    if (!ran) return failed(error_from_text("can't start Lumenvale Host: " + ran.error().text()));
    if (!ran->success) {
        return failed(SetupError{exit_text(ran->standard_error, ran->exit_code),
                                 output_detail(ran->standard_output, ran->standard_error)});
    }
    if (!forget) return Removed{};
    return forget_data(context);
}

RemovalConfirmTexts removal_confirm_texts(const fs::path& data_folder) {
    return {"Remove Lumenvale Host from this PC?",
            "Phones won't be able to see or control this PC any more. Unless you choose "
            "otherwise, its key and paired phones stay in " +
                data_folder.string() +
                ", so they connect again if you install Lumenvale Host again.",
            "Also forget the paired phones and this PC's key"};
}

UninstallWindow::UninstallWindow(std::function<UninstallResult(bool, bool)> remove,
                                 fs::path data_folder,
                                 std::function<void(std::function<void()>)> start_worker)
    : remove_(std::move(remove)),
      data_folder_(std::move(data_folder)),
      start_worker_(std::move(start_worker)) {}

dialog::TaskDialogPage UninstallWindow::confirm_page() const {
    const RemovalConfirmTexts texts = removal_confirm_texts(data_folder_);
    dialog::TaskDialogPage page = dialog::new_task_dialog(false, texts.heading, texts.body);
    page.buttons = {{remove_button_id, "Remove"}};
    page.show_cancel = true;
    page.verification = texts.checkbox;
    return page;
}

dialog::TaskDialogPage UninstallWindow::progress_page() const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        false,
        forget_only_ ? "Forgetting the paired phones\u2026" : "Removing Lumenvale Host\u2026", "");
    page.show_cancel = true;
    page.is_progress = true;
    return page;
}

dialog::TaskDialogPage UninstallWindow::removed_page() const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        false, "Lumenvale Host was removed",
        forget_ ? "Its paired phones and key are gone too. Phones that were paired can delete "
                  "this PC from their list."
                : "Its paired phones and key are still in " + data_folder_.string() +
                      "; delete that folder to remove them.");
    page.show_close = true;
    return page;
}

dialog::TaskDialogPage UninstallWindow::failed_page(const UninstallResult& result) const {
    const bool data_kept = std::holds_alternative<RemovedDataKept>(result);
    const std::string message = data_kept ? std::get<RemovedDataKept>(result).message
                                          : std::get<RemovalFailed>(result).error.message;
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        true, data_kept ? "The paired phones weren't forgotten" : "Lumenvale Host wasn't removed",
        message);
    page.buttons = {{try_again_button_id, "Try Again"}};
    page.show_close = true;
    if (!data_kept) page.details = std::get<RemovalFailed>(result).error.detail;
    return page;
}

dialog::ButtonAction UninstallWindow::on_button(std::int32_t id, bool verification_checked) {
    if (id == remove_button_id) forget_ = verification_checked;
    if (id != remove_button_id && id != try_again_button_id) return dialog::Close{};
    auto slot = std::make_shared<RemovalSlot>();
    slot_ = slot;
    start_worker_([remove = remove_, slot, forget = forget_, forget_only = forget_only_] {
        struct Closer {
            std::shared_ptr<RemovalSlot> slot;
            ~Closer() { slot->close(); }
        } closer{slot};
        slot->put(remove(forget, forget_only));
    });
    return dialog::ShowPage{progress_page()};
}

std::optional<dialog::TaskDialogPage> UninstallWindow::poll_page() {
    if (!slot_) return std::nullopt;
    bool closed = false;
    auto result = slot_->take(closed);
    if (!result && !closed) return std::nullopt;
    slot_.reset();
    if (!result) result = RemovalFailed{error_from_text(stopped_part_way)};
    if (std::holds_alternative<Removed>(*result)) {
        exit_code_ = exit_done;
        forget_only_ = true;
        return removed_page();
    }
    exit_code_ = exit_failed;
    if (std::holds_alternative<RemovedDataKept>(*result)) forget_only_ = true;
    return failed_page(*result);
}

std::uint32_t run_uninstall(const UninstallRun& run, const std::vector<std::string>& arguments) {
    const ProgramIdentity program{uninstall_program_name, "Lumenvale Host Setup is running"};
    auto started = start_setup_run(run.environment, program, arguments);
    if (const auto* code = std::get_if<std::uint32_t>(&started)) return *code;
    const bool quiet = std::get<Started>(started).quiet;

    const fs::path own = run.environment.own_program();
    if (own.empty() || !own.has_parent_path()) {
        return report_refusal(run.environment, program, quiet, "Lumenvale Host wasn't removed",
                              "This program can't find its own folder.", exit_failed);
    }
    const UninstallContext context{run.environment.roots, own.parent_path(), run.run};
    const std::string version(setup_version_text());
    if (quiet) {
        const UninstallResult result = uninstall_steps(context, false, false);
        if (std::holds_alternative<Removed>(result)) {
            write_setup_log(run.environment.roots, *run.environment.clock,
                            "Uninstall Lumenvale Host " + version + ": removed.", false);
            return exit_done;
        }
        const SetupError error = std::holds_alternative<RemovalFailed>(result)
                                     ? std::get<RemovalFailed>(result).error
                                     : SetupError{std::get<RemovedDataKept>(result).message, {}};
        write_setup_log(
            run.environment.roots, *run.environment.clock,
            "Uninstall Lumenvale Host " + version + ": not removed. " + describe_setup_error(error),
            true);
        return exit_failed;
    }
    if (run.environment.view == nullptr) return exit_failed;
    UninstallWindow window(
        [context](bool forget, bool forget_only) {
            return uninstall_steps(context, forget, forget_only);
        },
        run.environment.roots.host_data_folder, run.start_worker);
    if (!dialog::show_task_dialog(*run.environment.view, uninstall_program_name, footer_text(),
                                  window.confirm_page(), window, false))
        return exit_failed;
    return window.exit_code();
}

}  // namespace lumenvale::setup
