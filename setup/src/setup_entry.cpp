#include "setup/src/setup_entry.h"

#include <unistd.h>

#include "setup/src/runner.h"
#include "setup/src/setup_log.h"

namespace lumenvale::setup {

namespace {

constexpr std::string_view not_understood_template_start = "\u201C";
constexpr std::string_view not_understood_template_end =
    "\u201D isn't something this program understands. Use /quiet to go ahead without asking.";
constexpr std::string_view already_running_body =
    "Another setup or uninstall of Lumenvale Host is under way. Wait for it to finish, then try "
    "again.";

}  // namespace

bool is_quiet_flag(std::string_view argument) {
    while (!argument.empty() && (argument.front() == '-' || argument.front() == '/'))
        argument.remove_prefix(1);
    if (argument.empty()) return false;
    std::string lower;
    for (char c : argument) {
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower == "q" || lower == "quiet" || lower == "silent";
}

std::string footer_text() {
    return "Version " + std::string(setup_version_text());
}

EntryEnvironment machine_entry_environment(const platform::PlatformRoots& roots,
                                           dialog::DialogView* view) {
    EntryEnvironment environment;
    environment.roots = roots;
    environment.clock = &base::system_clock();
    environment.view = view;
    environment.elevated = platform::runs_elevated;
    environment.own_program = platform::own_program;
    environment.relaunch = platform::run_elevated;
    environment.claim_lock = [roots] { return platform::claim_setup_lock(roots); };
    return environment;
}

std::uint32_t report_refusal(const EntryEnvironment& environment, const ProgramIdentity& program,
                             bool quiet, std::string_view heading, std::string_view body,
                             std::uint32_t code) {
    if (quiet) {
        write_setup_log(environment.roots, *environment.clock,
                        std::string(program.name) + " " + std::string(setup_version_text()) + ": " +
                            std::string(heading) + ". " + std::string(body),
                        true);
        return code;
    }
    if (environment.view != nullptr) {
        dialog::TaskDialogPage page =
            dialog::new_task_dialog(true, std::string(heading), std::string(body));
        page.show_close = true;
        dialog::MessageHandler handler;
        dialog::show_task_dialog(*environment.view, program.name, footer_text(), page, handler,
                                 false);
    }
    return code;
}

std::variant<Started, std::uint32_t> start_setup_run(const EntryEnvironment& environment,
                                                     const ProgramIdentity& program,
                                                     const std::vector<std::string>& arguments) {
    bool quiet = false;
    for (const auto& argument : arguments) quiet = quiet || is_quiet_flag(argument);
    for (const auto& argument : arguments) {
        if (is_quiet_flag(argument)) continue;
        return report_refusal(environment, program, quiet, program.name,
                              std::string(not_understood_template_start) + argument +
                                  std::string(not_understood_template_end),
                              exit_bad_argument);
    }
    if (!environment.elevated()) {
        const std::filesystem::path own = environment.own_program();
        if (own.empty()) return exit_failed;
        const platform::ElevatedResult result = environment.relaunch(own, arguments);
        if (const auto* exited = std::get_if<platform::ElevatedExited>(&result))
            return exited->code;
        if (std::holds_alternative<platform::ElevatedRefused>(result)) return exit_cancelled;
        return exit_failed;
    }
    platform::SetupLock lock = environment.claim_lock();
    if (auto* held = std::get_if<platform::SetupLockHeld>(&lock))
        return Started{quiet, std::move(held->fd)};
    return report_refusal(environment, program, quiet, program.running_heading,
                          already_running_body, exit_running);
}

}  // namespace lumenvale::setup
