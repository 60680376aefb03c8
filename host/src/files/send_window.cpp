#include "host/src/files/send_window.h"

#include <thread>

namespace lumenvale::host {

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

SendPage new_task_dialog(bool error_icon, std::string heading, std::string body) {
    SendPage page;
    page.error_icon = error_icon;
    page.heading = std::move(heading);
    page.body = std::move(body);
    return page;
}

SendWindow::SendWindow(std::vector<std::string> paths, std::vector<Listed> phones,
                       SendEnvironment env, std::function<void(std::function<void()>)> start_worker)
    : paths_(std::move(paths)),
      phones_(std::move(phones)),
      env_(std::move(env)),
      start_worker_(std::move(start_worker)) {}

SendPage SendWindow::first_page() {
    if (phones_.size() == 1) return std::get<NavigateTo>(spawn_send_worker()).page;
    return choice_page();
}

SendPage SendWindow::choice_page() const {
    const std::string what = paths_.size() == 1 ? in_quotes(path_to_text(paths_.front()))
                                                : std::to_string(paths_.size()) + " files";
    SendPage page =
        new_task_dialog(false, "Send " + what + " to which phone?",
                        paths_.size() == 1 ? "It goes to Lumenvale on that phone, which asks where "
                                             "to keep it."
                                           : "They go to Lumenvale on that phone, which asks where "
                                             "to keep them.");
    page.buttons.push_back({send_button_id, "Send"});
    for (std::size_t i = 0; i < phones_.size(); ++i)
        page.radios.push_back(
            {first_phone_radio_id + static_cast<int>(i), doubled_ampersands(phones_[i].name)});
    page.cancel_button = true;
    return page;
}

WindowAction SendWindow::spawn_send_worker() {
    if (started_) return CloseWindow{};
    started_ = true;
    const Listed& phone = phones_[chosen_];
    start_worker_([env = env_, session = phone.session, paths = paths_, progress = progress_] {
        send_worker_main(env, session, paths, progress);
    });
    const std::string first = path_to_text(paths_.front());
    last_shown_ = paths_.size() == 1 ? first : counted(first, 0, paths_.size());
    SendPage page = new_task_dialog(false, "Sending to " + phone.name + "\u2026", last_shown_);
    page.cancel_button = true;
    page.progress_bar = true;
    page.cancel_while_running = true;
    return NavigateTo{std::move(page)};
}

WindowAction SendWindow::button_clicked(int id) {
    if (id == send_button_id) return spawn_send_worker();
    progress_->cancel();
    return CloseWindow{};
}

void SendWindow::radio_clicked(int id) {
    const long index = static_cast<long>(id) - first_phone_radio_id;
    const long last = static_cast<long>(phones_.size()) - 1;
    chosen_ = static_cast<std::size_t>(std::clamp(index, 0L, std::max(last, 0L)));
}

std::pair<std::uint32_t, std::optional<std::string>> SendWindow::progress() {
    const SendProgress::Item item = progress_->item();
    const std::uint32_t position =
        item.bytes_total == 0
            ? 0
            : static_cast<std::uint32_t>(static_cast<unsigned __int128>(item.bytes_done) * 1000 /
                                         item.bytes_total);
    const std::string body =
        paths_.size() == 1 ? item.text : counted(item.text, item.index, paths_.size());
    if (body == last_shown_) return {position, std::nullopt};
    last_shown_ = body;
    return {position, body};
}

std::optional<SendPage> SendWindow::poll() {
    auto results = progress_->results();
    if (!results) return std::nullopt;
    const std::string& phone = phones_[chosen_].name;
    std::vector<const SendResult*> failed;
    for (const auto& result : *results)
        if (!result.sent) failed.push_back(&result);
    const std::size_t sent = results->size() - failed.size();
    SendPage page;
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
            for (const SendResult* result : failed) {
                if (!page.expanded.empty()) page.expanded += "\n";
                page.expanded += result->name + ": " + result->text;
            }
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
    page.close_button = true;
    return page;
}

void send_worker_main(SendEnvironment env, std::uint64_t session, std::vector<std::string> paths,
                      std::shared_ptr<SendProgress> progress) {
    auto results = transfer_files(env, session, paths, *progress);
    progress->set_results(std::move(results));
}

}  // namespace lumenvale::host
