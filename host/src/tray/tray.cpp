#include "host/src/tray/tray.h"

#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/src/tray/pairing_window.h"
#include "platform/src/elevation.h"
#include "platform/src/local_files.h"
#include "platform/src/pairing_window_view.h"
#include "platform/src/tray_icon.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::host::tray {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view tray_item_id = "lumenvale-host";
constexpr std::string_view send_program_file = "lumenvale-send";

// A queue from another thread to the window thread: every push is followed by a posted call
// that drains it there.
template <typename T>
class WindowQueue {
  public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }
    std::deque<T> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }
    std::optional<T> take_one() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

  private:
    std::mutex mutex_;
    std::deque<T> items_;
};

// Starts a thread and lets it go; a thread that cannot be started ends the process.
void detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        std::cerr << "lumenvale-host: can't start a thread of the tray\n";
        std::_Exit(1);
    }
}

class PairingWindow {
  public:
    PairingWindow(platform::PlatformRoots roots, TrayHooks hooks)
        : roots_(std::move(roots)), hooks_(std::move(hooks)) {}

    void start() {
        platform::PairingWindowEvents events;
        events.pair = [this] { guarded([this] { pair_pressed(); }); };
        events.dismiss = [this] { guarded([this] { hide(); }); };
        events.code_changed = [this] {
            guarded([this] {
                code_changed(state_);
                refresh();
            });
        };
        view_ = platform::make_pairing_window(std::move(events));
        platform::TrayIconEvents icon_events;
        icon_events.command = [this](int id) { run_command(id); };
        icon_events.activate = [this] { show(std::nullopt); };
        icon_ = platform::make_tray_icon(std::string(tray_item_id), std::string(tray_tooltip),
                                         std::move(icon_events));
        icon_->set_activate_row(pair_a_phone_command);
        refresh();
        detached([this] {
            run_poll_loop(
                hooks_.poll,
                [this](QueryOutcome outcome) {
                    polls_.push(std::move(outcome));
                    platform::post_to_window_thread([this] { apply_polls(); });
                    return true;
                },
                [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
        });
    }

  private:
    // Every handler takes the window's record for the length of its work; one that finds it
    // taken (a signal raised while another handler changes a control) does nothing.
    void guarded(const std::function<void()>& work) {
        if (busy_) return;
        busy_ = true;
        work();
        busy_ = false;
    }

    void refresh() {
        const WindowTexts texts = compute_window_texts(state_, view_->code_text());
        if (!last_texts_ || texts != *last_texts_) {
            const bool was_busy = busy_;
            busy_ = true;
            view_->apply(texts);
            busy_ = was_busy;
            last_texts_ = texts;
        }
        icon_->set_menu(tray_menu_items(status_text_, console_on_, hooks_.desktop.session_row(),
                                        hooks_.desktop.session_count()));
    }

    void show(const std::optional<std::string>& balloon_title) {
        state_.visible = true;
        view_->show();
        if (!balloon_title) return;
        if (!view_->is_active()) view_->flash();
        icon_->balloon(*balloon_title, std::string(balloon_text));
    }

    void hide() {
        window_hidden(state_);
        clear_code();
        view_->hide();
        refresh();
    }

    void clear_code() {
        const bool was_busy = busy_;
        busy_ = true;
        view_->clear_code();
        busy_ = was_busy;
    }

    void apply_polls() {
        if (hooks_.desktop.prompt_due()) hooks_.desktop.open_sessions_window();
        std::optional<std::string> title;
        for (QueryOutcome& outcome : polls_.take_all()) {
            if (auto* answer = std::get_if<Waiting>(&outcome)) {
                console_on_ = answer->console;
                status_text_ = status_text_for(*answer);
                if (auto announced = apply_poll_result(state_, *answer, Clock::now()))
                    title = std::move(announced);
            } else if (auto* failure = std::get_if<QueryFailure>(&outcome)) {
                status_text_ = std::string(host_not_running_heading);
                apply_poll_failure(state_, failure->text);
            }
        }
        if (title) {
            clear_code();
            refresh();
            show(title);
        } else {
            refresh();
        }
    }

    void pair_pressed() {
        const WindowTexts texts = compute_window_texts(state_, view_->code_text());
        if (!texts.pair_enabled) return;
        const auto code = parse_pairing_code(view_->code_text());
        if (!code) return;
        state_.status = {PairStatus::waiting_for_windows, {}};
        refresh();
        detached([this, code = *code] {
            results_.push(platform::run_elevated(platform::own_program(), {"pair", code}));
            platform::post_to_window_thread([this] { guarded([this] { apply_pair_result(); }); });
        });
    }

    void apply_pair_result() {
        if (auto result = results_.take_one()) {
            state_.status = pair_result_status(*result);
            if (state_.status.kind == PairStatus::paired) clear_code();
        }
        refresh();
        if (last_texts_ && last_texts_->code_enabled) view_->select_code();
    }

    void run_command(int id) {
        switch (id) {
            case pair_a_phone_command:
                show(std::nullopt);
                break;
            case send_files_command:
                send_files_to_phone();
                break;
            case console_command: {
                const auto args = console_switch_arguments(console_on_);
                detached([args] { (void)platform::run_elevated(platform::own_program(), args); });
                break;
            }
            case view_computer_command:
                if (hooks_.desktop.open_viewer) {
                    hooks_.desktop.open_viewer();
                } else {
                    platform::show_message_box(viewer_starting_caption, viewer_starting_text,
                                               false);
                }
                break;
            case desktop_access_command:
                hooks_.desktop.open_sessions_window();
                break;
            case join_network_command:
                join_private_network();
                break;
            default:
                break;
        }
    }

    void send_files_to_phone() {
        const std::vector<std::string> paths = platform::choose_files(send_files_title);
        if (paths.empty()) return;
        const fs::path program = platform::own_program();
        if (program.empty() || !program.has_parent_path() ||
            !platform::start_program(program.parent_path() / send_program_file, paths)) {
            platform::show_message_box(send_files_title, send_not_started_text, true);
        }
    }

    void join_private_network() {
        const fs::path daemon = roots_.installed_daemon_program();
        auto info = platform::item_info(daemon, false);
        if (!info || info->kind != platform::EntryKind::file) {
            platform::show_message_box(network_caption, no_network_service_text, false);
            return;
        }
        dialog::DialogChoice choice;
        const auto view = platform::make_task_dialog_view();
        dialog::show_task_dialog(*view, join_dialog_title, join_dialog_footer, join_network_page(),
                                 choice, true);
        if (choice.button != join_continue_button) return;
        // The invite is asked for here and handed to the join on its standard input, where on
        // Windows the person pastes it into the join's own console window.
        const auto invite = platform::ask_for_line(invite_request());
        if (!invite) return;
        detached([daemon, input = *invite + "\n"] {
            const auto text = join_result_text(
                platform::run_elevated_with_input(daemon, join_arguments(), input));
            if (!text) return;
            platform::post_to_window_thread(
                [text = *text] { platform::show_message_box(network_caption, text, false); });
        });
    }

    platform::PlatformRoots roots_;
    TrayHooks hooks_;
    std::unique_ptr<platform::PairingWindowView> view_;
    std::unique_ptr<platform::TrayIcon> icon_;
    PairingWindowState state_;
    std::optional<WindowTexts> last_texts_;
    std::string status_text_ = std::string(tray_tooltip);
    bool console_on_ = false;
    bool busy_ = false;
    WindowQueue<QueryOutcome> polls_;
    WindowQueue<platform::ElevatedResult> results_;
};

}  // namespace

void run_poll_loop(const std::function<QueryOutcome()>& poll,
                   const std::function<bool(QueryOutcome)>& deliver,
                   const std::function<void(std::chrono::milliseconds)>& pause) {
    for (;;) {
        QueryOutcome outcome = poll();
        if (!std::holds_alternative<NoAnswerYet>(outcome) && !deliver(std::move(outcome))) return;
        pause(poll_period);
    }
}

bool run_pairing_window(const platform::PlatformRoots& roots, TrayHooks hooks) {
    if (hooks.start_tray_agents) hooks.start_tray_agents();
    if (!platform::prepare_windows_ui()) return false;
    // The window lives as long as the process: the poll thread keeps posting to it.
    auto* window = new PairingWindow(roots, std::move(hooks));
    window->start();
    platform::run_window_loop();
    return true;
}

}  // namespace lumenvale::host::tray
