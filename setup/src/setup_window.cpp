#include "setup/src/setup_window.h"

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/src/computer_name.h"
#include "platform/src/registry.h"
#include "setup/src/setup_log.h"

namespace lumenvale::setup {

namespace {

constexpr std::string_view uninstall_entry_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\LumenvaleHost";
// The value is read into 1024 bytes of UTF-16: 511 units and the terminating NUL at most.
constexpr std::size_t version_value_units = 511;
constexpr std::string_view update_tail =
    "This PC's paired phones stay paired; a phone connected now is disconnected for a moment.";
constexpr std::string_view stopped_part_way = "it stopped part-way through";

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

// The number of UTF-16 units of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
    std::size_t units = 0;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
        if (c < 0) return std::nullopt;
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0 && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

InstalledState installed_state(const platform::PlatformRoots& roots) {
    const auto value = platform::read_registry_value(roots, uninstall_entry_key, "DisplayVersion");
    if (value) {
        if (const auto* text = std::get_if<std::string>(&*value)) {
            std::string read = *text;
            while (!read.empty() && read.back() == '\0') read.pop_back();
            const auto units = utf16_units(read);
            if (units && *units <= version_value_units && !trim_ascii(read).empty())
                return InstalledVersion{read};
        }
    }
    struct stat info {};
    const auto program = roots.host_install_folder / host_program_file;
    if (::lstat(program.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
        return VersionUnknown{};
    return NotInstalled{};
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    text = trim_ascii(text);
    std::size_t run = 0;
    while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
    text = text.substr(0, run);
    if (text.empty()) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty()) return std::nullopt;
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t left = i < a.size() ? a[i] : 0;
        const std::uint64_t right = i < b.size() ? b[i] : 0;
        if (left != right) return left < right ? -1 : 1;
    }
    return 0;
}

ConfirmTexts confirm_texts(const InstalledState& state, std::string_view ours) {
    if (std::holds_alternative<NotInstalled>(state)) {
        return {"Install Lumenvale Host?",
                "Lumenvale Host lets you see and control this PC from Lumenvale on your iPhone or "
                "iPad. It runs as a Windows service, so it starts with Windows, before anyone "
                "signs in. Only phones paired with an administrator's OK can connect.",
                "Install"};
    }
    if (std::holds_alternative<VersionUnknown>(state)) {
        return {"Update Lumenvale Host?",
                fill("Lumenvale Host is already on this PC. This puts version {} in its place. {}",
                     {ours, update_tail}),
                "Update"};
    }
    const std::string& installed = std::get<InstalledVersion>(state).text;
    const auto theirs = parse_version(installed);
    const auto mine = parse_version(ours);
    const int order = theirs && mine ? compare_versions(*theirs, *mine) : -1;
    if (order == 0) {
        return {"Reinstall Lumenvale Host?",
                fill("Lumenvale Host {} is already installed. Installing it again repairs it. {}",
                     {ours, update_tail}),
                "Reinstall"};
    }
    if (order > 0) {
        return {"Install an older Lumenvale Host?",
                fill("Lumenvale Host {} is installed, which is newer than this one ({}). "
                     "Installing puts the older version in its place. {}",
                     {installed, ours, update_tail}),
                "Install Anyway"};
    }
    return {
        "Update Lumenvale Host?",
        fill("This replaces Lumenvale Host {} with version {}. {}", {installed, ours, update_tail}),
        "Update"};
}

std::string success_body(std::string_view computer, const std::vector<std::string>& notes) {
    std::string body = fill(
        "It starts with Windows, before anyone signs in. To pair a phone, open Lumenvale on it and "
        "add this PC, \u201C{}\u201D: a window here asks for the code the phone shows, and an "
        "administrator allows it.",
        {computer});
    for (const auto& note : notes) body += "\n\nBut: " + make_sentence(note);
    return body;
}

std::string computer_name_for_pages() {
    const auto name = platform::computer_name();
    if (name && !name->empty() && utf16_units(*name)) return *name;
    return "Windows PC";
}

SetupWindow::SetupWindow(std::function<InstallResult()> install, bool updating,
                         std::string computer,
                         std::function<void(std::function<void()>)> start_worker)
    : install_(std::move(install)),
      updating_(updating),
      computer_(std::move(computer)),
      start_worker_(std::move(start_worker)) {}

dialog::TaskDialogPage SetupWindow::confirm_page(const ConfirmTexts& texts) const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(false, texts.heading, texts.body);
    page.buttons = {{confirm_button_id, texts.button}};
    page.show_cancel = true;
    return page;
}

dialog::TaskDialogPage SetupWindow::progress_page() const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        false, updating_ ? "Updating Lumenvale Host\u2026" : "Installing Lumenvale Host\u2026", "");
    page.show_cancel = true;
    page.is_progress = true;
    return page;
}

dialog::TaskDialogPage SetupWindow::success_page(const std::vector<std::string>& notes) const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        false, updating_ ? "Lumenvale Host is updated" : "Lumenvale Host is installed",
        success_body(computer_, notes));
    page.show_close = true;
    return page;
}

dialog::TaskDialogPage SetupWindow::failure_page(const SetupError& error) const {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        true, updating_ ? "Lumenvale Host wasn't updated" : "Lumenvale Host wasn't installed",
        error.message);
    page.buttons = {{try_again_button_id, "Try Again"}};
    page.show_close = true;
    page.details = error.detail;
    return page;
}

dialog::ButtonAction SetupWindow::on_button(std::int32_t id, bool) {
    if (id != confirm_button_id && id != try_again_button_id) return dialog::Close{};
    auto slot = std::make_shared<ResultSlot>();
    slot_ = slot;
    start_worker_([install = install_, slot] {
        // The slot is closed however the attempt ends, so the window never waits for good.
        struct Closer {
            std::shared_ptr<ResultSlot> slot;
            ~Closer() { slot->close(); }
        } closer{slot};
        slot->put(install());
    });
    return dialog::ShowPage{progress_page()};
}

std::optional<dialog::TaskDialogPage> SetupWindow::poll_page() {
    if (!slot_) return std::nullopt;
    bool closed = false;
    auto result = slot_->take(closed);
    if (!result && !closed) return std::nullopt;
    slot_.reset();
    if (!result) result = std::unexpected(error_from_text(stopped_part_way));
    if (*result) {
        exit_code_ = exit_done;
        return success_page(**result);
    }
    exit_code_ = exit_failed;
    return failure_page(result->error());
}

void start_detached_worker(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

std::uint32_t run_setup(const SetupRun& run, const std::vector<std::string>& arguments) {
    const ProgramIdentity program{setup_program_name, "Lumenvale Host Setup is already running"};
    auto started = start_setup_run(run.environment, program, arguments);
    if (const auto* code = std::get_if<std::uint32_t>(&started)) return *code;
    const bool quiet = std::get<Started>(started).quiet;

    const auto table = run.payload(run.processor());
    if (!table) {
        return report_refusal(
            run.environment, program, quiet, "Lumenvale Host can't be installed on this PC",
            "Lumenvale Host needs a 64-bit PC with an ARM64 or x64 processor.", exit_unsupported);
    }
    const std::string version(setup_version_text());
    if (quiet) {
        auto result = install_steps(run.steps, *table);
        if (result) {
            std::string message = "Lumenvale Host Setup " + version + ": installed.\n";
            for (std::size_t i = 0; i < result->size(); ++i)
                message += (i > 0 ? "\n" : "") + (*result)[i];
            write_setup_log(run.environment.roots, *run.environment.clock, message, false);
            return exit_done;
        }
        write_setup_log(run.environment.roots, *run.environment.clock,
                        "Lumenvale Host Setup " + version + ": not installed. " +
                            describe_setup_error(result.error()),
                        true);
        return exit_failed;
    }
    if (run.environment.view == nullptr) return exit_failed;
    const InstalledState state = installed_state(run.environment.roots);
    const ConfirmTexts texts = confirm_texts(state, version);
    const bool updating = !std::holds_alternative<NotInstalled>(state);
    SetupWindow window(
        [steps = run.steps, payload = *table] { return install_steps(steps, payload); }, updating,
        computer_name_for_pages(), run.start_worker);
    if (!dialog::show_task_dialog(*run.environment.view, setup_program_name, footer_text(),
                                  window.confirm_page(texts), window, false))
        return exit_failed;
    return window.exit_code();
}

}  // namespace lumenvale::setup
