// The task dialog's page logic through a scripted view: how a page is built (defaults,
// accelerator marks, details, cancellation, progress bars), which clicks reach the handler,
// timer ticks, navigation, the check box across pages, and what happens when no window can be
// shown or the window goes away.
#include <gtest/gtest.h>

#include <deque>

// Expected pages name only the fields that differ from a default page.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "lumenvale-windows-dialog/src/dialog.h"
#include "lumenvale-windows-dialog/tests/support/scripted_view.h"

namespace lumenvale::dialog {
namespace {

using testing::ScriptedView;
using testing::Step;

// A handler that records every call and answers from queues (Close, no page and no progress
// once a queue is empty).
class RecordingHandler final : public DialogHandler {
  public:
    ButtonAction on_button(std::int32_t id, bool checked) override {
        calls.push_back("button " + std::to_string(id) + (checked ? " checked" : ""));
        if (buttons.empty()) return Close{};
        ButtonAction action = std::move(buttons.front());
        buttons.pop_front();
        return action;
    }
    std::optional<TaskDialogPage> poll_page() override {
        calls.push_back("poll");
        if (polls.empty()) return std::nullopt;
        auto page = std::move(polls.front());
        polls.pop_front();
        return page;
    }
    std::optional<DialogProgress> progress() override {
        calls.push_back("progress");
        if (progresses.empty()) return std::nullopt;
        auto progress = std::move(progresses.front());
        progresses.pop_front();
        return progress;
    }
    void on_radio(std::int32_t id) override { calls.push_back("radio " + std::to_string(id)); }

    std::deque<ButtonAction> buttons;
    std::deque<std::optional<TaskDialogPage>> polls;
    std::deque<std::optional<DialogProgress>> progresses;
    std::vector<std::string> calls;
};

TaskDialogPage progress_page(bool determinate, bool cancellable) {
    TaskDialogPage page = new_task_dialog(false, "Sending", "first body");
    page.buttons = {{100, "Pause"}};
    page.show_cancel = true;
    page.is_progress = true;
    page.determinate = determinate;
    page.cancellable = cancellable;
    return page;
}

TEST(TaskDialogPage, NewPageHoldsOnlyItsHeadingBodyAndIcon) {
    const TaskDialogPage page = new_task_dialog(true, "Heading", "Body");
    TaskDialogPage expected;
    expected.heading = "Heading";
    expected.body = "Body";
    expected.error_icon = true;
    EXPECT_EQ(page, expected);
}

TEST(TaskDialogPage, AcceleratorMarks) {
    struct Case {
        std::string_view label, expected;
    } cases[] = {
        {"Continue", "&Continue"},
        {"Cancel", "&Cancel"},
        {"Save && go", "Save && go"},
        {"R&un", "R&un"},
        {"Back &", "Back &"},
        {"", "&"},
        {"\u201CA\u201D", "&\u201CA\u201D"},
    };
    for (const Case& c : cases) EXPECT_EQ(add_accelerator(c.label), c.expected) << c.label;
}

TEST(TaskDialogPage, BuiltPages) {
    struct Case {
        const char* what;
        TaskDialogPage page;
        BuiltPage expected;
    };
    std::vector<Case> cases;
    {
        TaskDialogPage page = new_task_dialog(false, "", "");
        page.show_close = true;
        BuiltPage built{.title = "T",
                        .footer = "F",
                        .close_button = true,
                        .default_button = 8,
                        .allow_cancellation = true};
        cases.push_back({"close only: Close is the default, no body", page, built});
    }
    {
        TaskDialogPage page = new_task_dialog(true, "H", "B");
        page.show_cancel = true;
        BuiltPage built{.title = "T",
                        .footer = "F",
                        .error_icon = true,
                        .heading = "H",
                        .body = "B",
                        .cancel_button = true,
                        .default_button = 2,
                        .allow_cancellation = true};
        cases.push_back({"cancel only: Cancel is the default", page, built});
    }
    {
        TaskDialogPage page = new_task_dialog(false, "H", "B");
        page.buttons = {{101, "Continue"}, {100, "S&kip"}};
        page.radio_buttons = {{201, "Ann && Bo"}, {200, "Cy"}};
        page.verification = "Remember";
        page.details = "one\ntwo";
        page.show_cancel = true;
        page.show_close = true;
        BuiltPage built{.title = "T",
                        .footer = "F",
                        .heading = "H",
                        .body = "B",
                        .buttons = {{101, "&Continue"}, {100, "S&kip"}},
                        .cancel_button = true,
                        .close_button = true,
                        .default_button = 101,
                        .radio_buttons = {{201, "Ann && Bo"}, {200, "Cy"}},
                        .default_radio = 201,
                        .verification = "&Remember",
                        .details = "one\ntwo",
                        .allow_cancellation = true};
        cases.push_back({"custom buttons, radios as given, check box, details", page, built});
    }
    {
        BuiltPage built{.title = "T",
                        .footer = "F",
                        .heading = "Sending",
                        .body = "first body",
                        .buttons = {{100, "&Pause"}},
                        .cancel_button = true,
                        .default_button = 100,
                        .allow_cancellation = false,
                        .progress_bar = ProgressBar::marquee,
                        .timer = true,
                        .cancel_enabled = false};
        cases.push_back({"progress, marquee, not cancellable", progress_page(false, false), built});
    }
    {
        BuiltPage built{.title = "T",
                        .footer = "F",
                        .heading = "Sending",
                        .body = "first body",
                        .buttons = {{100, "&Pause"}},
                        .cancel_button = true,
                        .default_button = 100,
                        .allow_cancellation = true,
                        .progress_bar = ProgressBar::determinate,
                        .timer = true,
                        .cancel_enabled = true};
        cases.push_back({"progress, determinate, cancellable", progress_page(true, true), built});
    }
    for (const Case& c : cases)
        EXPECT_EQ(build_dialog_page("T", "F", c.page), c.expected) << c.what;
}

TEST(TaskDialog, AButtonReachesTheHandlerWithTheCheckBoxAcrossPages) {
    RecordingHandler handler;
    TaskDialogPage second = new_task_dialog(false, "Second", "");
    second.buttons = {{7, "Done"}};
    handler.buttons = {ShowPage{second}, Close{}};
    TaskDialogPage first = new_task_dialog(false, "First", "body");
    first.buttons = {{5, "Next"}};
    first.verification = "Always";
    ScriptedView view({Step::check_box(true), Step::press(5), Step::press(7)});
    ASSERT_TRUE(show_task_dialog(view, "Title", "Footer", first, handler, true));
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"button 5 checked", "button 7 checked"}));
    ASSERT_EQ(view.shown.size(), 4u);
    EXPECT_EQ(view.shown[2].next, Next::navigate);
    EXPECT_EQ(view.shown[2].page.heading, "Second");
    EXPECT_EQ(view.shown[2].page.title, "Title");
    EXPECT_EQ(view.shown[2].page.footer, "Footer");
    EXPECT_EQ(view.shown[2].body, std::nullopt);
    EXPECT_EQ(view.shown[3].next, Next::close);
    EXPECT_TRUE(view.excluded);
    EXPECT_TRUE(view.messages.empty());
}

TEST(TaskDialog, EscapeMeansCancelWhereThePageAllowsIt) {
    struct Case {
        const char* what;
        TaskDialogPage page;
        std::vector<Step> script;
        std::vector<std::string> calls;
    };
    TaskDialogPage plain = new_task_dialog(false, "H", "B");  // no Cancel button at all
    const Case cases[] = {
        {"plain page: Esc is Cancel", plain, {Step::esc()}, {"button 2"}},
        {"cancellable progress page: Esc and Cancel reach the handler, other buttons do not",
         progress_page(true, true),
         {Step::press(100), Step::esc()},
         {"button 2"}},
        {"progress page that is not cancellable: nothing reaches the handler",
         progress_page(true, false),
         {Step::press(100), Step::press(2), Step::esc(), Step::press(8)},
         {}},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        ScriptedView view(c.script);
        ASSERT_TRUE(show_task_dialog(view, "T", "F", c.page, handler, false));
        // A dialog that did not end hears Cancel once when its window goes (the view returned).
        std::vector<std::string> expected = c.calls;
        if (c.calls.empty()) expected.push_back("button 2");
        EXPECT_EQ(handler.calls, expected) << c.what;
    }
}

TEST(TaskDialog, TimerTicksDriveTheBarAndNavigate) {
    RecordingHandler handler;
    handler.progresses = {DialogProgress{1500, "a.txt (1 of 2)"}, DialogProgress{250, {}},
                          std::nullopt};
    TaskDialogPage final_page = new_task_dialog(false, "Done", "final body");
    final_page.show_close = true;
    handler.polls = {std::nullopt, std::nullopt, final_page};
    ScriptedView view({Step::timer(), Step::timer(), Step::timer(), Step::timer(), Step::press(8)});
    ASSERT_TRUE(show_task_dialog(view, "T", "F", progress_page(true, true), handler, false));
    ASSERT_EQ(view.shown.size(), 6u);
    // Larger positions count as the whole bar; a body from `progress` stays until navigation.
    EXPECT_EQ(view.shown[1].position, 1000u);
    EXPECT_EQ(view.shown[1].body, "a.txt (1 of 2)");
    EXPECT_EQ(view.shown[2].position, 250u);
    EXPECT_EQ(view.shown[2].body, "a.txt (1 of 2)");
    EXPECT_EQ(view.shown[3].next, Next::navigate);
    EXPECT_EQ(view.shown[3].body, "final body");
    EXPECT_EQ(view.shown[3].page.progress_bar, ProgressBar::none);
    // No timer on a page without a bar: the fourth tick calls nothing.
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"progress", "poll", "progress", "poll",
                                                       "progress", "poll", "button 8"}));
}

TEST(TaskDialog, AMarqueePageIsPolledButNotAskedForProgress) {
    RecordingHandler handler;
    ScriptedView view({Step::timer(), Step::timer(), Step::esc()});
    ASSERT_TRUE(show_task_dialog(view, "T", "F", progress_page(false, true), handler, false));
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"poll", "poll", "button 2"}));
}

// A question whose subject can go away: its ticks ask the handler, and the first "no longer
// wanted" ends the dialog as a Cancel would, with the check box's state; buttons still work
// until then, and the page keeps its buttons (it is no progress page).
TEST(TaskDialog, AWatchedPageClosesOnceItsSubjectIsGone) {
    class Watching final : public DialogHandler {
      public:
        ButtonAction on_button(std::int32_t id, bool checked) override {
            calls.push_back("button " + std::to_string(id) + (checked ? " checked" : ""));
            return Close{};
        }
        std::optional<TaskDialogPage> poll_page() override {
            calls.push_back("poll");
            return std::nullopt;
        }
        std::optional<DialogProgress> progress() override {
            calls.push_back("progress");
            return std::nullopt;
        }
        void on_radio(std::int32_t) override {}
        bool still_wanted() override {
            calls.push_back("wanted?");
            return wanted-- > 0;
        }
        int wanted = 0;
        std::vector<std::string> calls;
    };
    TaskDialogPage page = new_task_dialog(false, "PC-A", "Compare the code");
    page.buttons = {{100, "Decline"}, {101, "Allow Viewing"}};
    page.verification = "Remember this computer";
    page.watched = true;
    const BuiltPage built = build_dialog_page("T", "F", page);
    EXPECT_TRUE(built.timer);
    EXPECT_TRUE(built.watched);
    EXPECT_EQ(built.progress_bar, ProgressBar::none);
    EXPECT_TRUE(built.allow_cancellation);
    EXPECT_FALSE(build_dialog_page("T", "F", new_task_dialog(false, "H", "B")).timer);

    struct Case {
        int wanted;                // ticks answered "still wanted"
        std::vector<Step> script;  // what the person does
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        // Two ticks pass; the third finds the subject gone and closes with Cancel.
        {2,
         {Step::check_box(true), Step::timer(), Step::timer(), Step::timer(), Step::press(101)},
         {"wanted?", "wanted?", "wanted?", "button 2 checked"}},
        // A click before the subject goes is answered as usual; later ticks find nothing.
        {5, {Step::timer(), Step::press(101), Step::timer()}, {"wanted?", "button 101"}},
    };
    for (const Case& c : cases) {
        Watching handler;
        handler.wanted = c.wanted;
        ScriptedView view(c.script);
        ASSERT_TRUE(show_task_dialog(view, "T", "F", page, handler, false));
        EXPECT_EQ(handler.calls, c.calls);
        EXPECT_EQ(view.shown.back().next, Next::close);
    }
}

TEST(TaskDialog, RadioClicksReachTheHandler) {
    DialogChoice choice;
    TaskDialogPage page = new_task_dialog(false, "Which?", "");
    page.buttons = {{100, "Send"}};
    page.radio_buttons = {{200, "A"}, {201, "B"}};
    page.verification = "Remember";
    ScriptedView view(
        {Step::choose(201), Step::check_box(true), Step::check_box(false), Step::press(100)});
    ASSERT_TRUE(show_task_dialog(view, "T", "F", page, choice, false));
    EXPECT_EQ(choice.radio, 201);
    EXPECT_EQ(choice.button, 100);
    EXPECT_FALSE(choice.checked);
}

TEST(TaskDialog, AWindowThatGoesAwayAnswersCancelOnce) {
    RecordingHandler handler;
    ScriptedView view({Step::timer(), Step::window_closed_by_system()});
    ASSERT_TRUE(show_task_dialog(view, "T", "F", progress_page(true, false), handler, false));
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"progress", "poll", "button 2"}));
}

TEST(TaskDialog, NoWindowCanBeShown) {
    RecordingHandler handler;
    ScriptedView view({Step::press(8)}, false);
    EXPECT_FALSE(show_task_dialog(view, "Send to Phone", "Lumenvale Host",
                                  new_task_dialog(false, "Sending", "b"), handler, false));
    EXPECT_EQ(
        view.messages,
        (std::vector<ScriptedView::Message>{
            {"Send to Phone", "Sending\n\nThis program can't show its window on this PC.", true}}));
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_TRUE(view.shown.empty());
}

// A handler that tries to open a second dialog from inside the first.
class NestingHandler final : public DialogHandler {
  public:
    explicit NestingHandler(DialogView& view) : view_(view) {}
    ButtonAction on_button(std::int32_t, bool) override {
        MessageHandler inner;
        nested_shown =
            show_task_dialog(view_, "T", "F", new_task_dialog(false, "x", ""), inner, false);
        return Close{};
    }
    std::optional<TaskDialogPage> poll_page() override { return std::nullopt; }
    std::optional<DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t) override {}
    bool nested_shown = true;

  private:
    DialogView& view_;
};

TEST(TaskDialog, ADialogCannotBeShownFromInsideAnother) {
    ScriptedView view({Step::press(2)});
    NestingHandler handler(view);
    ASSERT_TRUE(show_task_dialog(view, "T", "F", new_task_dialog(false, "H", ""), handler, false));
    EXPECT_FALSE(handler.nested_shown);
    EXPECT_EQ(view.shown.size(), 2u);
}

}  // namespace
}  // namespace lumenvale::dialog
