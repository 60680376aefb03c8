#include "host/src/files/send_window.h"

#include <thread>

namespace lumenvale::host {

using dialog::new_task_dialog;
using dialog::TaskDialogPage;

namespace {

std::string doubled_ampersands(std::string_view name) {
    std::string out;
    for (char c : name) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::string in_quotes(std::string_view text) {
    return "\u201C" + std::string(text) + "\u201D";
}

std::string counted(std::string_view text, std::uint64_t index, std::size_t count) {
    return std::string(text) + " (" + std::to_string(index + 1) + " of " + std::to_string(count) +
           ")";
}

}  // namespace

SendWindow::SendWindow(std::vector<std::string> paths, std::vector<Listed> phones,
                       SendEnvironment env, std::function<void(std::function<void()>)> start_worker)
    : paths_(std::move(paths)),
      phones_(std::move(phones)),
      env_(std::move(env)),
      start_worker_(std::move(start_worker)) {}

TaskDialogPage SendWindow::first_page() {
    if (phones_.size() == 1) return std::get<dialog::ShowPage>(spawn_send_worker()).page;
    return choice_page();
}

TaskDialogPage SendWindow::choice_page() const {
    const std::string what = paths_.size() == 1 ? in_quotes(path_to_text(paths_.front()))
                                                : std::to_string(paths_.size()) + " files";
    TaskDialogPage page =
        new_task_dialog(false, "Send " + what + " to which phone?",
                        paths_.size() == 1 ? "It goes to Lumenvale on that phone, which asks where "
                                             "to keep it."
                                           : "They go to Lumenvale on that phone, which asks where "
                                             "to keep them.");
    page.buttons.push_back({send_button_id, "Send"});
    for (std::size_t i = 0; i < phones_.size(); ++i)
        page.radio_buttons.push_back(
            {first_phone_radio_id + static_cast<int>(i), doubled_ampersands(phones_[i].name)});
    page.show_cancel = true;
    return page;
}

dialog::ButtonAction SendWindow::spawn_send_worker() {
    if (started_) return dialog::Close{};
    started_ = true;
    const Listed& phone = phones_[chosen_];
    start_worker_([env = env_, session = phone.session, paths = paths_, progress = progress_] {
        send_worker_main(env, session, paths, progress);
    });
    const std::string first = path_to_text(paths_.front());
    last_shown_ = paths_.size() == 1 ? first : counted(first, 0, paths_.size());
    TaskDialogPage page =
        new_task_dialog(false, "Sending to " + phone.name + "\u2026", last_shown_);
    page.show_cancel = true;
    page.is_progress = true;
    page.determinate = true;
    page.cancellable = true;
    return dialog::ShowPage{std::move(page)};
}

dialog::ButtonAction SendWindow::on_button(std::int32_t id, bool) {
    if (id == send_button_id) return spawn_send_worker();
    progress_->cancel();
    return dialog::Close{};
}

void SendWindow::on_radio(std::int32_t id) {
    const long index = static_cast<long>(id) - first_phone_radio_id;
    const long last = static_cast<long>(phones_.size()) - 1;
    chosen_ = static_cast<std::size_t>(std::clamp(index, 0L, std::max(last, 0L)));
}

std::optional<dialog::DialogProgress> SendWindow::progress() {
    const SendProgress::Item item = progress_->item();
    const std::uint32_t position =
        item.bytes_total == 0
            ? 0
            : static_cast<std::uint32_t>(static_cast<unsigned __int128>(item.bytes_done) * 1000 /
                                         item.bytes_total);
    const std::string body =
        paths_.size() == 1 ? item.text : counted(item.text, item.index, paths_.size());
    if (body == last_shown_) return dialog::DialogProgress{position, std::nullopt};
    last_shown_ = body;
    return dialog::DialogProgress{position, body};
}

std::optional<TaskDialogPage> SendWindow::poll_page() {
    auto results = progress_->results();
    if (!results) return std::nullopt;
    const std::string& phone = phones_[chosen_].name;
    std::vector<const SendResult*> failed;
    for (const auto& result : *results)
        if (!result.sent) failed.push_back(&result);
    const std::size_t sent = results->size() - failed.size();
    TaskDialogPage page;
    if (!failed.empty()) {
        page = new_task_dialog(true,
                               failed.size() == 1
                                   ? in_quotes(failed.front()->name) + " wasn't sent"
                                   : std::to_string(failed.size()) + " files weren't sent",
                               failed.front()->text);
        if (sent > 0) {
            page.body += " (" + std::to_string(sent) + " other" + (sent == 1 ? " was" : "s were") +
                         " sent.)";
        }
        if (failed.size() >= 2) {
            std::string details;
            for (const SendResult* result : failed) {
                if (!details.empty()) details += "\n";
                details += result->name + ": " + result->text;
            }
            page.details = std::move(details);
        }
        result_code_ = 1;
    } else {
        const bool one = results->size() == 1;
        page = new_task_dialog(
            false,
            one ? in_quotes(results->front().name) + " is on " + phone
                : std::to_string(results->size()) + " files are on " + phone,
            "Open Lumenvale on " + phone + " to choose where " + (one ? "it goes." : "they go."));
        result_code_ = 0;
    }
    page.show_close = true;
    return page;
}

void send_worker_main(SendEnvironment env, std::uint64_t session, std::vector<std::string> paths,
                      std::shared_ptr<SendProgress> progress) {
    auto results = transfer_files(env, session, paths, *progress);
    progress->set_results(std::move(results));
}

}  // namespace lumenvale::host
