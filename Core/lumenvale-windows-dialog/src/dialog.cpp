#include "lumenvale-windows-dialog/src/dialog.h"

#include <algorithm>

namespace lumenvale::dialog {

namespace {

// The dialog running on this thread, if any.
thread_local const DialogState* current_dialog = nullptr;

}  // namespace

TaskDialogPage new_task_dialog(bool error_icon, std::string heading, std::string body) {
    TaskDialogPage page;
    page.error_icon = error_icon;
    page.heading = std::move(heading);
    page.body = std::move(body);
    return page;
}

std::string add_accelerator(std::string_view label) {
    if (label.find('&') != std::string_view::npos) return std::string(label);
    return "&" + std::string(label);
}

BuiltPage build_dialog_page(std::string_view title, std::string_view footer,
                            const TaskDialogPage& page) {
    BuiltPage built;
    built.title = title;
    built.footer = footer;
    built.error_icon = page.error_icon;
    built.heading = page.heading;
    if (!page.body.empty()) built.body = page.body;
    for (const DialogButton& button : page.buttons)
        built.buttons.push_back({button.id, add_accelerator(button.label)});
    built.cancel_button = page.show_cancel;
    built.close_button = page.show_close;
    if (!page.buttons.empty()) {
        built.default_button = page.buttons.front().id;
    } else {
        built.default_button = page.show_close ? close_button_id : cancel_button_id;
    }
    built.radio_buttons = page.radio_buttons;
    built.default_radio = page.radio_buttons.empty() ? 0 : page.radio_buttons.front().id;
    if (page.verification) built.verification = add_accelerator(*page.verification);
    built.details = page.details;
    built.allow_cancellation = !page.is_progress || page.cancellable;
    if (page.is_progress) {
        built.progress_bar = page.determinate ? ProgressBar::determinate : ProgressBar::marquee;
        built.timer = true;
        built.cancel_enabled = page.cancellable;
    }
    if (page.watched) {
        built.watched = true;
        built.timer = true;
    }
    return built;
}

DialogState::DialogState(std::string title, std::string footer, const TaskDialogPage& first,
                         DialogHandler& handler)
    : title_(std::move(title)), footer_(std::move(footer)), handler_(handler) {
    push_page(first);
}

void DialogState::push_page(const TaskDialogPage& page) {
    pages_.push_back(build_dialog_page(title_, footer_, page));
}

Next DialogState::apply(ButtonAction action) {
    if (auto* show = std::get_if<ShowPage>(&action)) {
        push_page(show->page);
        return Next::navigate;
    }
    ended_ = true;
    return Next::close;
}

Next DialogState::button_clicked(std::int32_t id) {
    if (ended_) return Next::stay;
    const BuiltPage& shown = page();
    if (shown.progress_bar != ProgressBar::none &&
        !(shown.allow_cancellation && id == cancel_button_id))
        return Next::stay;
    return apply(handler_.on_button(id, verification_checked_));
}

Next DialogState::cancel_requested() {
    if (ended_ || !page().allow_cancellation) return Next::stay;
    return button_clicked(cancel_button_id);
}

void DialogState::window_gone() {
    if (ended_) return;
    ended_ = true;
    (void)handler_.on_button(cancel_button_id, verification_checked_);
}

DialogState::Tick DialogState::timer_tick() {
    Tick tick;
    if (ended_) return tick;
    if (page().watched && !handler_.still_wanted()) {
        ended_ = true;
        (void)handler_.on_button(cancel_button_id, verification_checked_);
        tick.next = Next::close;
        return tick;
    }
    if (page().progress_bar == ProgressBar::none) return tick;
    if (page().progress_bar == ProgressBar::determinate) {
        if (auto progress = handler_.progress()) {
            tick.position = std::min(progress->position, progress_scale);
            tick.content = std::move(progress->content);
        }
    }
    if (auto next = handler_.poll_page()) {
        push_page(*next);
        tick.next = Next::navigate;
    }
    return tick;
}

void DialogState::radio_clicked(std::int32_t id) {
    if (!ended_) handler_.on_radio(id);
}

bool show_task_dialog(DialogView& view, std::string_view title, std::string_view footer,
                      TaskDialogPage first, DialogHandler& handler, bool exclude_from_capture) {
    if (current_dialog != nullptr) return false;
    if (!view.prepare()) {
        view.message_box(title, first.heading + "\n\n" + std::string(cant_show_text), true);
        return false;
    }
    DialogState state{std::string(title), std::string(footer), first, handler};
    current_dialog = &state;
    view.run(state, exclude_from_capture);
    current_dialog = nullptr;
    // A view that returned without an end or a report of its window going: nothing may wait.
    state.window_gone();
    return true;
}

}  // namespace lumenvale::dialog
