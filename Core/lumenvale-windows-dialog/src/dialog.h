// The task dialog: one description of a dialog page that every window of the system uses (the
// Send-to-Phone window, the tray's join prompt, the desktop-sharing prompts, the installer's
// windows), and the rules that turn a page and the events of its window into what the caller's
// handler hears and what the window shows next.
//
// A caller describes a page as a `TaskDialogPage` (heading, body, push buttons, radio buttons,
// collapsible details, a check box, progress bar and the common Cancel and Close buttons), hands
// over a `DialogHandler` that hears about clicks and timer ticks, and calls `show_task_dialog`,
// which runs the dialog modally on the calling thread until it ends. A handler can replace the
// page while the dialog is open (navigation) and drives a progress page's bar and body.
//
// This package is portable: what draws the window is a `DialogView`, which the platform layer
// fills (GTK on Linux) and tests replace with a scripted view. `DialogState` holds every rule of
// the page's logic (which button reaches the handler, default buttons, accelerator marks,
// cancellation, timer ticks, navigation), so a view only draws a `BuiltPage` and reports events.
//
// Everything runs on the thread that calls `show_task_dialog`; dialogs on different threads are
// independent, and on one thread one dialog runs at a time: a handler operation must not show
// another dialog (`show_task_dialog` refuses while one runs on its thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumenvale::dialog {

// The ids of the common buttons, as the handler hears them.
inline constexpr std::int32_t cancel_button_id = 2;
inline constexpr std::int32_t close_button_id = 8;
// The scale of a determinate progress bar.
inline constexpr std::uint32_t progress_scale = 1000;

inline constexpr std::string_view show_details_text = "Show details";
inline constexpr std::string_view hide_details_text = "Hide details";
inline constexpr std::string_view cant_show_text = "This program can't show its window on this PC.";

struct DialogButton {
    std::int32_t id = 0;
    std::string label;
    friend bool operator==(const DialogButton&, const DialogButton&) = default;
};

// One page of a dialog.
struct TaskDialogPage {
    std::string heading;                      // always shown, also when empty
    std::string body;                         // empty: no content
    std::vector<DialogButton> buttons;        // push buttons, in this order
    std::vector<DialogButton> radio_buttons;  // in this order; the first is selected
    std::optional<std::string> details;       // behind "Show details", collapsed at first
    std::optional<std::string> verification;  // the check box's label; unchecked at first
    bool error_icon = false;                  // the error icon instead of the program's
    bool show_cancel = false;                 // the common Cancel button
    bool show_close = false;                  // the common Close button
    bool is_progress = false;                 // a progress bar, with timer ticks
    bool determinate = false;                 // a bar with a position; else a marquee
    bool cancellable = false;                 // on a progress page: Cancel and Esc stay usable
    // The handler's `still_wanted` is asked on every timer tick; once it answers false the
    // dialog ends as if cancelled (for a question whose subject can go away meanwhile).
    bool watched = false;
    friend bool operator==(const TaskDialogPage&, const TaskDialogPage&) = default;
};

// A page with a heading and a body (and the error icon when asked), nothing else.
TaskDialogPage new_task_dialog(bool error_icon, std::string heading, std::string body);

// What the dialog does after `on_button`.
struct Close {
    friend bool operator==(const Close&, const Close&) = default;
};
struct ShowPage {
    TaskDialogPage page;
    friend bool operator==(const ShowPage&, const ShowPage&) = default;
};
using ButtonAction = std::variant<Close, ShowPage>;

// A determinate bar's position (0 to 1000; more counts as 1000) and a body that replaces the
// page's until the next navigation.
struct DialogProgress {
    std::uint32_t position = 0;
    std::optional<std::string> content;
};

// The caller's side of a dialog; every operation runs on the dialog's thread.
class DialogHandler {
  public:
    virtual ~DialogHandler() = default;
    // A button was clicked (its id, and whether the check box is checked).
    virtual ButtonAction on_button(std::int32_t id, bool verification_checked) = 0;
    // Every timer tick of a progress page: a page returned is navigated to.
    virtual std::optional<TaskDialogPage> poll_page() = 0;
    // Every timer tick of a determinate progress page: the bar's position and body.
    virtual std::optional<DialogProgress> progress() = 0;
    // A radio button was clicked.
    virtual void on_radio(std::int32_t id) = 0;
    // Every timer tick of a watched page: false ends the dialog, and the handler then hears
    // Cancel.
    virtual bool still_wanted() { return true; }
};

// The handler of plain message pages: any button closes the dialog, nothing else happens.
class MessageHandler final : public DialogHandler {
  public:
    ButtonAction on_button(std::int32_t, bool) override { return Close{}; }
    std::optional<TaskDialogPage> poll_page() override { return std::nullopt; }
    std::optional<DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t) override {}
};

// A handler that records the choice: the last radio button clicked (200 at first), and the
// button and check-box state of the click that closed the dialog.
class DialogChoice final : public DialogHandler {
  public:
    ButtonAction on_button(std::int32_t id, bool verification_checked) override {
        button = id;
        checked = verification_checked;
        return Close{};
    }
    std::optional<TaskDialogPage> poll_page() override { return std::nullopt; }
    std::optional<DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t id) override { radio = id; }

    std::int32_t radio = 200;
    std::optional<std::int32_t> button;
    bool checked = false;
};

// A label's keyboard accelerator: a label holding "&" anywhere is used as given; any other label
// gets "&" in front, so that its first character is the accelerator. "&&" is a plain ampersand.
std::string add_accelerator(std::string_view label);

// A page as its window shows it: the dialog's title and footer, the labels with their
// accelerator marks, the defaults and what the window lets the person do.
enum class ProgressBar { none, determinate, marquee };
struct BuiltPage {
    std::string title;
    std::string footer;
    bool error_icon = false;
    std::string heading;
    std::optional<std::string> body;    // none when the page's body is empty
    std::vector<DialogButton> buttons;  // push buttons, labels through add_accelerator
    bool cancel_button = false;         // the common buttons, after the push buttons
    bool close_button = false;
    std::int32_t default_button = 0;          // the first push button; else Close or Cancel
    std::vector<DialogButton> radio_buttons;  // labels as given (accelerator marks and all)
    std::int32_t default_radio = 0;           // the first radio button's id; 0 when none
    std::optional<std::string> verification;  // through add_accelerator
    std::optional<std::string> details;       // with "Show details" / "Hide details"
    bool allow_cancellation = false;          // Esc and the title bar's close mean Cancel
    ProgressBar progress_bar = ProgressBar::none;
    bool timer = false;          // the view sends timer ticks
    bool watched = false;        // ticks ask the handler whether the dialog is still wanted
    bool cancel_enabled = true;  // the Cancel button can be pressed
    friend bool operator==(const BuiltPage&, const BuiltPage&) = default;
};
BuiltPage build_dialog_page(std::string_view title, std::string_view footer,
                            const TaskDialogPage& page);

// What a view does after an event.
enum class Next {
    stay,      // nothing changes
    navigate,  // show `DialogState::page()`, which is a new page
    close,     // the dialog has ended
};

// One running dialog: its title and footer, every page built so far, the handler, the check
// box's state across pages; it turns the window's events into handler calls.
class DialogState {
  public:
    DialogState(std::string title, std::string footer, const TaskDialogPage& first,
                DialogHandler& handler);

    const BuiltPage& page() const { return pages_.back(); }
    std::size_t pages_built() const { return pages_.size(); }
    bool verification_checked() const { return verification_checked_; }
    bool ended() const { return ended_; }

    // A push button or a common button was pressed. On a progress page only Cancel of a
    // cancellable page reaches the handler; other presses are ignored.
    Next button_clicked(std::int32_t id);
    // Esc, or the title bar's close button: Cancel when the page allows cancellation, else
    // nothing.
    Next cancel_requested();
    // The window went away without ending the dialog (the window manager destroyed it, the
    // display closed): the handler hears Cancel, so that nothing it started is left waiting.
    void window_gone();

    // A timer tick: on a watched page the dialog closes once the handler no longer wants it; on
    // a progress page the bar's new position and body, and whether to navigate.
    struct Tick {
        Next next = Next::stay;
        std::optional<std::uint32_t> position;
        std::optional<std::string> content;
    };
    Tick timer_tick();

    void radio_clicked(std::int32_t id);
    void verification_clicked(bool checked) { verification_checked_ = checked; }

  private:
    Next apply(ButtonAction action);
    void push_page(const TaskDialogPage& page);

    std::string title_;
    std::string footer_;
    std::vector<BuiltPage> pages_;
    DialogHandler& handler_;
    bool verification_checked_ = false;
    bool ended_ = false;
};

// What draws dialogs: the platform's windows, or a test's script.
class DialogView {
  public:
    virtual ~DialogView() = default;
    // Makes this thread ready for windows (the toolkit's start); false when no window can be
    // shown here (no display).
    virtual bool prepare() = 0;
    // Shows the dialog modally and feeds `state` its events until it has ended or its window
    // has gone (`window_gone`).
    virtual void run(DialogState& state, bool exclude_from_capture) = 0;
    // A message box without owner window; with `error_icon` the error icon, else none. Where no
    // window can be shown, the text goes to standard error.
    virtual void message_box(std::string_view caption, std::string_view text, bool error_icon) = 0;
};

// Shows a dialog of pages through `view` and returns once it has ended: true when it was shown,
// false when it could not be (the person has then been told with a message box) or another
// dialog runs on this thread. What the person chose reaches the caller only through the handler.
bool show_task_dialog(DialogView& view, std::string_view title, std::string_view footer,
                      TaskDialogPage first, DialogHandler& handler, bool exclude_from_capture);

}  // namespace lumenvale::dialog
