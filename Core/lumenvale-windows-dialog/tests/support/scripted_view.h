// A dialog view for tests that shows nothing: it plays a script of what a person does (clicks,
// Esc, radio buttons, the check box, timer ticks, the window going away) against the dialog's
// state, and keeps what a window would have shown after each step: the page, the progress
// bar's position and the body (a progress body stays until the next navigation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-windows-dialog/src/dialog.h"

namespace lumenvale::dialog::testing {

struct Step {
    enum Kind { click, escape, radio, check, tick, gone } kind;
    std::int32_t value = 0;  // the button or radio id; 1 checks the box, 0 clears it

    static Step press(std::int32_t id) { return {click, id}; }
    static Step esc() { return {escape, 0}; }
    static Step choose(std::int32_t id) { return {radio, id}; }
    static Step check_box(bool on) { return {check, on ? 1 : 0}; }
    static Step timer() { return {tick, 0}; }
    static Step window_closed_by_system() { return {gone, 0}; }
};

// What the window showed after one step.
struct Shown {
    BuiltPage page;
    std::optional<std::string> body;  // the body on screen (a progress text or the page's)
    std::uint32_t position = 0;       // the bar's position
    Next next = Next::stay;           // what the step led to
};

class ScriptedView final : public DialogView {
  public:
    explicit ScriptedView(std::vector<Step> script, bool can_show = true)
        : script_(std::move(script)), can_show_(can_show) {}

    bool prepare() override { return can_show_; }

    void run(DialogState& state, bool exclude_from_capture) override {
        excluded = exclude_from_capture;
        std::optional<std::string> body = state.page().body;
        std::uint32_t position = 0;
        shown.push_back({state.page(), body, position, Next::stay});
        for (const Step& step : script_) {
            if (state.ended()) break;
            Next next = Next::stay;
            switch (step.kind) {
                case Step::click:
                    next = state.button_clicked(step.value);
                    break;
                case Step::escape:
                    next = state.cancel_requested();
                    break;
                case Step::radio:
                    state.radio_clicked(step.value);
                    break;
                case Step::check:
                    state.verification_clicked(step.value != 0);
                    break;
                case Step::tick: {
                    DialogState::Tick tick = state.timer_tick();
                    if (tick.position) position = *tick.position;
                    if (tick.content) body = tick.content;
                    next = tick.next;
                    break;
                }
                case Step::gone:
                    state.window_gone();
                    return;
            }
            if (next == Next::navigate) {
                body = state.page().body;
                position = 0;
            }
            shown.push_back({state.page(), body, position, next});
        }
    }

    void message_box(std::string_view caption, std::string_view text, bool error_icon) override {
        messages.push_back({std::string(caption), std::string(text), error_icon});
    }

    struct Message {
        std::string caption;
        std::string text;
        bool error_icon = false;
        friend bool operator==(const Message&, const Message&) = default;
    };
    std::vector<Shown> shown;
    std::vector<Message> messages;
    bool excluded = false;

  private:
    std::vector<Step> script_;
    bool can_show_;
};

}  // namespace lumenvale::dialog::testing
