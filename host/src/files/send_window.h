// The Send-to-Phone window: the pages it shows (the choice of phone, the progress, the result)
// and what it does when a button or a phone is chosen, when its timer asks for progress and
// when it polls for the end. It is the task dialog's handler: `send_files` shows its pages with
// the platform's task dialog; tests drive it directly or through a scripted view.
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
#include "lumenvale-windows-dialog/src/dialog.h"

namespace lumenvale::host {

inline constexpr std::string_view send_window_title = "Send to Phone";
inline constexpr std::string_view send_window_footer = "Lumenvale Host";
inline constexpr int send_button_id = 100;
inline constexpr int first_phone_radio_id = 200;

class SendWindow final : public dialog::DialogHandler {
  public:
    // `start_worker` runs a function on a thread of its own (tests run it their way).
    SendWindow(std::vector<std::string> paths, std::vector<Listed> phones, SendEnvironment env,
               std::function<void(std::function<void()>)> start_worker);

    // The first page: the choice when there are several phones, else the progress page (the
    // worker starts then).
    dialog::TaskDialogPage first_page();
    dialog::TaskDialogPage choice_page() const;

    // Send starts the worker and shows the progress page; any other button (Cancel, Close,
    // closing the window) sets the cancel flag and closes.
    dialog::ButtonAction on_button(std::int32_t id, bool verification_checked) override;
    void on_radio(std::int32_t id) override;
    // The bar's position (0 to 1000), and the body text when it changed since last shown.
    std::optional<dialog::DialogProgress> progress() override;
    // The final page once the worker has finished.
    std::optional<dialog::TaskDialogPage> poll_page() override;

    std::uint32_t result_code() const { return result_code_; }
    std::size_t chosen_phone() const { return chosen_; }
    const std::shared_ptr<SendProgress>& shared_progress() const { return progress_; }

  private:
    dialog::ButtonAction spawn_send_worker();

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
