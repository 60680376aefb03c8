// The Send-to-Phone window as a model: the pages it shows (the choice of phone, the progress,
// the result, an error) and what it does when a button or a phone is chosen, when its timer
// asks for progress and when it polls for the end. A task dialog shows these pages; tests
// drive the model directly.
//
// The window's operations run on the dialog's thread; the worker that sends runs on a thread of
// its own and shares only the `SendProgress`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/files/send_client.h"

namespace lumenvale::host {

inline constexpr std::string_view send_window_title = "Send to Phone";
inline constexpr std::string_view send_window_footer = "Lumenvale Host";
inline constexpr int send_button_id = 100;
inline constexpr int first_phone_radio_id = 200;

// One page of the window.
struct SendPage {
    struct Button {
        int id = 0;
        std::string text;
        friend bool operator==(const Button&, const Button&) = default;
    };
    std::string heading;
    std::string body;
    std::string expanded;  // behind "Show details"
    bool error_icon = false;
    std::vector<Button> buttons;
    std::vector<Button> radios;
    bool cancel_button = false;
    bool close_button = false;
    bool progress_bar = false;  // determinate, 0 to 1000
    bool cancel_while_running = false;
    friend bool operator==(const SendPage&, const SendPage&) = default;
};

// A page with a heading and a body, an error icon when asked, nothing else.
SendPage new_task_dialog(bool error_icon, std::string heading, std::string body);

// What the window does after a button.
struct NavigateTo {
    SendPage page;
};
struct CloseWindow {};
using WindowAction = std::variant<NavigateTo, CloseWindow>;

class SendWindow {
  public:
    // `start_worker` runs a function on a thread of its own (tests run it their way).
    SendWindow(std::vector<std::string> paths, std::vector<Listed> phones, SendEnvironment env,
               std::function<void(std::function<void()>)> start_worker);

    // The first page: the choice when there are several phones, else the progress page.
    SendPage first_page();
    SendPage choice_page() const;

    WindowAction button_clicked(int id);
    void radio_clicked(int id);
    // The bar's position (0 to 1000) and the body text when it changed since last shown.
    std::pair<std::uint32_t, std::optional<std::string>> progress();
    // The final page once the worker has finished.
    std::optional<SendPage> poll();

    std::uint32_t result_code() const { return result_code_; }
    std::size_t chosen_phone() const { return chosen_; }
    const std::shared_ptr<SendProgress>& shared_progress() const { return progress_; }

  private:
    WindowAction spawn_send_worker();

    std::vector<std::string> paths_;
    std::vector<Listed> phones_;
    SendEnvironment env_;
    std::function<void(std::function<void()>)> start_worker_;
    std::string last_shown_;
    std::shared_ptr<SendProgress> progress_ = std::make_shared<SendProgress>();
    std::size_t chosen_ = 0;
    std::uint32_t result_code_ = 1;
    bool started_ = false;
};

// The worker's body: sends every path and stores the results.
void send_worker_main(SendEnvironment env, std::uint64_t session, std::vector<std::string> paths,
                      std::shared_ptr<SendProgress> progress);

}  // namespace lumenvale::host
