// The task dialog in real GTK windows on a private display, found and pressed through the
// accessibility bus: what a page shows (texts as plain text, the buttons with their accelerator
// marks, radio buttons, check box, details behind "Show details"), which presses reach the
// handler, the timer driving a progress page and navigating, Esc and the title bar's close, and
// a screenshot of each page kept under the build tree.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "lumenvale-windows-dialog/src/dialog.h"
#include "platform/src/windows_ui.h"
#include "platform/tests/support/desktop_session.h"

#include <X11/Xlib.h>

namespace lumenvale::platform {
namespace {

using dialog::ButtonAction;
using dialog::DialogProgress;
using dialog::TaskDialogPage;

// A handler whose operations the test writes as functions; it records the calls.
class ScriptHandler final : public dialog::DialogHandler {
  public:
    std::function<ButtonAction(std::int32_t, bool)> button = [](std::int32_t, bool) {
        return ButtonAction{dialog::Close{}};
    };
    std::function<std::optional<TaskDialogPage>()> poll = [] { return std::nullopt; };
    std::function<std::optional<DialogProgress>()> bar = [] { return std::nullopt; };

    ButtonAction on_button(std::int32_t id, bool checked) override {
        record("button " + std::to_string(id) + (checked ? " checked" : ""));
        return button(id, checked);
    }
    std::optional<TaskDialogPage> poll_page() override { return poll(); }
    std::optional<DialogProgress> progress() override { return bar(); }
    void on_radio(std::int32_t id) override { record("radio " + std::to_string(id)); }
    bool still_wanted() override { return wanted.load(); }

    std::atomic<bool> wanted{true};

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// What the window manager sends when the title bar's close button is pressed: WM_DELETE_WINDOW
// to the top-level window named `title`. True when it was sent.
bool press_title_bar_close(const testing::DesktopSession& desktop, const std::string& title) {
    std::string found;
    if (desktop.x().run("xdotool search --name '^" + title + "$'", &found) != 0) return false;
    const Window window = std::stoul(found);
    Display* display = XOpenDisplay(desktop.x().name().c_str());
    if (display == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return true;
}

bool has_widget(const std::string& dump, const std::string& role, const std::string& name) {
    return dump.find("[\"" + role + "\", \"" + name + "\"") != std::string::npos;
}

TEST(TaskDialogWindow, ChoicePageRadiosCheckBoxAndDetails) {
    testing::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    auto view = make_task_dialog_view();
    ScriptHandler handler;
    TaskDialogPage page = dialog::new_task_dialog(false, "Send <b>“x”</b> to which phone?",
                                                  "It goes to Lumenvale on that phone.");
    page.buttons = {{100, "Send"}};
    page.radio_buttons = {{200, "Ann && Bo_1"}, {201, "Cy"}};
    page.verification = "Remember my choice";
    page.details = "first line\nsecond line";
    page.show_cancel = true;

    std::string dump, after_expand;
    std::vector<std::string> answers;
    std::filesystem::path shot;
    {
        // The person's steps, on a thread of their own (joined at the end of the block)
        // while the dialog runs on this one.
        std::jthread person([&] {
            answers.push_back(desktop.ask({"window", "Send to Phone"}));
            dump = desktop.ask({"dump", "Send to Phone"});
            shot = desktop.screenshot("task-dialog-choice");
            answers.push_back(desktop.ask({"click", "Send to Phone", "radio button", "Cy"}));
            answers.push_back(
                desktop.ask({"click", "Send to Phone", "check box", "Remember my choice"}));
            answers.push_back(
                desktop.ask({"click", "Send to Phone", "toggle button", "Show details"}));
            answers.push_back(
                desktop.ask({"wait", "Send to Phone", "label", "first line\\nsecond line"}));
            after_expand = desktop.ask({"dump", "Send to Phone"});
            answers.push_back(desktop.ask({"click", "Send to Phone", "push button", "Send"}));
        });
        EXPECT_TRUE(dialog::show_task_dialog(*view, "Send to Phone", "Lumenvale Host", page,
                                             handler, false));
    }
    EXPECT_EQ(answers, std::vector<std::string>(6, "ok")) << dump;
    // Texts are plain text: the markup in the heading shows as written.
    EXPECT_TRUE(has_widget(dump, "label", "Send <b>“x”</b> to which phone?")) << dump;
    EXPECT_TRUE(has_widget(dump, "label", "It goes to Lumenvale on that phone.")) << dump;
    EXPECT_TRUE(has_widget(dump, "label", "Lumenvale Host")) << dump;
    // "&&" is one ampersand and an underscore stays an underscore.
    EXPECT_TRUE(has_widget(dump, "radio button", "Ann & Bo_1")) << dump;
    EXPECT_TRUE(has_widget(dump, "push button", "Cancel")) << dump;
    EXPECT_TRUE(has_widget(dump, "toggle button", "Show details")) << dump;
    EXPECT_FALSE(has_widget(dump, "label", "first line\\nsecond line")) << dump;
    EXPECT_TRUE(has_widget(after_expand, "toggle button", "Hide details")) << after_expand;
    EXPECT_TRUE(has_widget(after_expand, "label", "first line\\nsecond line")) << after_expand;
    EXPECT_EQ(handler.calls(), (std::vector<std::string>{"radio 201", "button 100 checked"}));
    EXPECT_FALSE(shot.empty());
    ::testing::Test::RecordProperty("screenshot", shot.string());
}

TEST(TaskDialogWindow, ProgressPageMovesAndNavigatesToItsEnd) {
    testing::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    auto view = make_task_dialog_view();
    ScriptHandler handler;
    std::atomic<std::uint32_t> position{0};
    std::atomic<bool> finished{false};
    handler.bar = [&]() -> std::optional<DialogProgress> {
        const std::uint32_t now = position.load();
        return DialogProgress{now, "item at " + std::to_string(now)};
    };
    handler.poll = [&]() -> std::optional<TaskDialogPage> {
        if (!finished.load()) return std::nullopt;
        TaskDialogPage done = dialog::new_task_dialog(false, "All done", "Everything arrived.");
        done.show_close = true;
        finished = false;
        return done;
    };
    TaskDialogPage page = dialog::new_task_dialog(false, "Sending to Ann…", "first item");
    page.show_cancel = true;
    page.is_progress = true;
    page.determinate = true;
    page.cancellable = false;

    std::vector<std::string> answers;
    std::string moving, done_dump, value;
    {
        std::jthread person([&] {
            answers.push_back(desktop.ask({"window", "Progress"}));
            position = 1500;  // counts as the whole bar
            answers.push_back(desktop.ask({"wait", "Progress", "label", "item at 1500"}));
            value = desktop.ask({"value", "Progress"});
            moving = desktop.ask({"dump", "Progress"});
            desktop.screenshot("task-dialog-progress");
            // Cancel is disabled and Esc does nothing on a page that is not cancellable.
            desktop.x().run("xdotool search --name '^Progress$' windowfocus key Escape");
            finished = true;
            answers.push_back(desktop.ask({"wait", "Progress", "label", "All done"}));
            done_dump = desktop.ask({"dump", "Progress"});
            desktop.screenshot("task-dialog-final");
            answers.push_back(desktop.ask({"click", "Progress", "push button", "Close"}));
        });
        EXPECT_TRUE(dialog::show_task_dialog(*view, "Progress", "Footer", page, handler, false));
    }
    EXPECT_EQ(answers, std::vector<std::string>(4, "ok")) << moving << done_dump;
    EXPECT_EQ(value, "value 1") << moving;
    EXPECT_NE(moving.find("[\"push button\", \"Cancel\", null, false"), std::string::npos)
        << moving;
    // The new page shows its own body, not the progress text.
    EXPECT_TRUE(has_widget(done_dump, "label", "Everything arrived.")) << done_dump;
    EXPECT_FALSE(has_widget(done_dump, "label", "item at 1500")) << done_dump;
    EXPECT_FALSE(has_widget(done_dump, "push button", "Cancel")) << done_dump;
    EXPECT_EQ(handler.calls(), std::vector<std::string>{"button 8"});
}

TEST(TaskDialogWindow, TheTitleBarCloseIsCancel) {
    testing::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    auto view = make_task_dialog_view();
    ScriptHandler handler;
    TaskDialogPage page = dialog::new_task_dialog(false, "Join a private network", "Continue?");
    page.buttons = {{100, "Cancel"}, {101, "Continue"}};
    page.show_cancel = true;
    std::string answer;
    bool closed = false;
    {
        std::jthread person([&] {
            answer = desktop.ask({"window", "Lumenvale"});
            closed = press_title_bar_close(desktop, "Lumenvale");
        });
        EXPECT_TRUE(
            dialog::show_task_dialog(*view, "Lumenvale", "Desktop sharing", page, handler, true));
    }
    EXPECT_EQ(answer, "ok");
    EXPECT_TRUE(closed);
    EXPECT_EQ(handler.calls(), std::vector<std::string>{"button 2"});
}

// A watched question stays up, buttons and all, while it is wanted and its window goes by
// itself once it is not; the handler hears Cancel with the check box's state.
TEST(TaskDialogWindow, AWatchedPageGoesWhenItIsNoLongerWanted) {
    testing::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    auto view = make_task_dialog_view();
    ScriptHandler handler;
    TaskDialogPage page = dialog::new_task_dialog(false, "PC-A", "Compare the code: 123456");
    page.buttons = {{100, "Decline"}, {101, "Allow Viewing"}};
    page.verification = "Remember this computer";
    page.show_cancel = true;
    page.watched = true;
    std::vector<std::string> answers;
    std::string dump;
    {
        std::jthread person([&] {
            answers.push_back(desktop.ask({"wait", "Lumenvale", "push button", "Allow Viewing"}));
            answers.push_back(
                desktop.ask({"click", "Lumenvale", "check box", "Remember this computer"}));
            // Clicking the box is handled before the window is looked at again.
            answers.push_back(desktop.ask({"wait", "Lumenvale", "label", "PC-A"}));
            dump = desktop.ask({"dump", "Lumenvale"});
            handler.wanted = false;
            answers.push_back(desktop.ask({"gone", "Lumenvale"}));
        });
        EXPECT_TRUE(
            dialog::show_task_dialog(*view, "Lumenvale", "Desktop sharing", page, handler, false));
    }
    EXPECT_EQ(answers, std::vector<std::string>(4, "ok")) << dump;
    EXPECT_TRUE(has_widget(dump, "push button", "Decline")) << dump;
    EXPECT_EQ(handler.calls(), std::vector<std::string>{"button 2 checked"});
}

TEST(TaskDialogWindow, WithoutADisplayTheDialogIsNotShown) {
    const char* old = ::getenv("DISPLAY");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("DISPLAY", ":9999", 1);  // nothing listens there
    auto view = make_task_dialog_view();
    dialog::MessageHandler handler;
    const bool shown = dialog::show_task_dialog(
        *view, "Send to Phone", "F", dialog::new_task_dialog(false, "H", "B"), handler, false);
    if (old != nullptr) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace lumenvale::platform
