// The "Desktop access" window and the access prompt against the access book, with a scripted
// person: the pending-key sequence of the tray's poll, the rows, the prompt variants with their
// buttons and radio buttons, and what each answer does to the book.
#include <gtest/gtest.h>

#include "host/src/desktop/desktop_windows.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-windows-dialog/tests/support/scripted_view.h"

namespace lumenvale::host {
namespace {

using dialog::testing::ScriptedView;
using dialog::testing::Step;

base::ByteArray<32> key_of(std::uint8_t first) {
    base::ByteArray<32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

std::vector<proto::DisplayInfo> displays(std::size_t count) {
    std::vector<proto::DisplayInfo> list;
    for (std::uint32_t i = 1; i <= count; ++i)
        list.push_back({i, i == 2 ? "" : "Screen " + std::to_string(i), 1920, 1080});
    return list;
}

// One script per dialog, in the order the dialogs come up; what every dialog showed, in order.
class SequenceView final : public dialog::DialogView {
  public:
    explicit SequenceView(std::vector<std::vector<Step>> scripts) {
        for (auto& script : scripts) views_.emplace_back(std::move(script));
    }
    bool prepare() override { return true; }
    void run(dialog::DialogState& state, bool exclude) override {
        if (next_ >= views_.size()) {
            ADD_FAILURE() << "a dialog more than scripted";
            state.window_gone();
            return;
        }
        auto& view = views_[next_++];
        view.run(state, exclude);
        shown.insert(shown.end(), view.shown.begin(), view.shown.end());
        view.shown.clear();
    }
    void message_box(std::string_view caption, std::string_view text, bool error_icon) override {
        messages.push_back({std::string(caption), std::string(text), error_icon});
    }
    std::vector<dialog::testing::Shown> shown;
    std::vector<ScriptedView::Message> messages;

  private:
    std::vector<ScriptedView> views_;
    std::size_t next_ = 0;
};

struct Desk {
    std::shared_ptr<DesktopAccess> book = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    std::vector<AccessDecisionReceiver> cells;
    std::vector<ViewerRequest> opened;

    void connect(std::uint64_t id, std::uint8_t key, std::size_t display_count = 1,
                 std::string address = "192.168.1.7") {
        auto cell =
            book->create_desktop_request(id, key_of(key), "PC-" + std::to_string(id), "123456",
                                         std::move(address), displays(display_count));
        ASSERT_TRUE(cell);
        cells.push_back(std::move(*cell));
    }
    DesktopSessionView session(std::uint64_t id) {
        for (auto& s : book->desktop_access_snapshot().sessions)
            if (s.id == id) return s;
        return {};
    }
    // Runs the window with one script per dialog; the view afterwards.
    std::unique_ptr<SequenceView> window(std::vector<std::vector<Step>> scripts,
                                         std::string problem = "") {
        auto view = std::make_unique<SequenceView>(std::move(scripts));
        DesktopWindows windows;
        windows.book = book;
        windows.view = view.get();
        windows.listener_problem = [problem] { return problem; };
        windows.open_viewer = [this](ViewerRequest r) { opened.push_back(std::move(r)); };
        run_sessions_window(windows);
        return view;
    }
};

std::vector<std::string> labels(const std::vector<dialog::DialogButton>& buttons) {
    std::vector<std::string> out;
    // Push buttons carry their accelerator mark in front.
    for (const auto& b : buttons)
        out.push_back(std::to_string(b.id) + " " +
                      (b.label.starts_with("&") ? b.label.substr(1) : b.label));
    return out;
}

TEST(DesktopWindows, PendingKeysBringTheWindowUpOncePerKey) {
    Desk desk;
    DesktopWindows windows;
    windows.book = desk.book;
    EXPECT_EQ(pending_desktop_prompt(nullptr), 0u);
    EXPECT_FALSE(desktop_prompt_due(windows));
    desk.connect(5, 1);
    EXPECT_EQ(pending_desktop_prompt(desk.book.get()), 0u) << "only connected";
    desk.book->mark_desktop_request_comparing(5);
    EXPECT_EQ(pending_desktop_prompt(desk.book.get()), 21u);
    EXPECT_TRUE(desktop_prompt_due(windows));
    EXPECT_FALSE(desktop_prompt_due(windows)) << "the same key again";
    desk.book->submit_desktop_request(5, false);
    EXPECT_EQ(pending_desktop_prompt(desk.book.get()), 22u);
    windows.window_open = true;
    EXPECT_FALSE(desktop_prompt_due(windows)) << "the window is open";
    windows.window_open = false;
    EXPECT_TRUE(desktop_prompt_due(windows));
    desk.connect(9, 2);
    ASSERT_TRUE(desk.book->record_screen_offer(9, std::string(64, 'a'), "Right"));
    EXPECT_EQ(pending_desktop_prompt(desk.book.get()), 22u) << "the first session that waits";
    desk.book->approve_desktop_request(5, 1, {1}, false);
    EXPECT_EQ(pending_desktop_prompt(desk.book.get()), 39u);
    EXPECT_EQ(desktop_session_count(desk.book.get()), 2u);
    EXPECT_EQ(desktop_activity_text(desk.book.get()), "PC-5 is viewing this PC");
}

TEST(DesktopWindows, ComparingRowShowsTheCodeThenTheRequestPromptAllowsControl) {
    Desk desk;
    desk.connect(3, 1, 3);
    desk.book->mark_desktop_request_comparing(3);
    auto view = desk.window({{Step::press(100)}});
    ASSERT_FALSE(view->shown.empty());
    EXPECT_EQ(view->shown[0].page.heading, "Desktop access");
    EXPECT_EQ(labels(view->shown[0].page.buttons),
              (std::vector<std::string>{"100 PC-3 \u00b7 waiting"}));
    ASSERT_EQ(view->messages.size(), 1u);
    EXPECT_EQ(view->messages[0].caption, "Compare the code");
    EXPECT_EQ(view->messages[0].text,
              "PC-3: 123456. Choose Codes Match on the other computer, then approve the access "
              "request here.");

    desk.book->submit_desktop_request(3, true);
    // The row, then the prompt: all displays, remembered, control.
    auto prompt = desk.window(
        {{Step::press(100)}, {Step::choose(203), Step::check_box(true), Step::press(102)}});
    EXPECT_EQ(labels(prompt->shown[0].page.buttons),
              (std::vector<std::string>{"100 PC-3 \u00b7 Requests access"}));
    const auto& page = prompt->shown.back().page;
    EXPECT_EQ(page.heading, "PC-3");
    EXPECT_EQ(page.body, "Compare the code on both computers: 123456");
    EXPECT_EQ(labels(page.buttons),
              (std::vector<std::string>{"100 Decline", "101 Allow Viewing", "102 Allow Control"}));
    EXPECT_EQ(labels(page.radio_buttons),
              (std::vector<std::string>{"200 Screen 1", "201 Display", "202 Screen 3",
                                        "203 All displays"}));
    EXPECT_EQ(page.verification, "&Remember this computer");
    EXPECT_EQ(desk.cells[0].take(), (AccessDecision{{1, 2, 3}, AccessMode::control}));
    EXPECT_EQ(desk.book->desktop_access_snapshot().grants.at(base::key_to_hex(key_of(1))),
              (DesktopGrant{"PC-3", true, {1, 2, 3}}));

    // Active now: Stop Sharing and Take Back Control; taking it back makes a viewer.
    auto active = desk.window({{Step::press(100)}, {Step::press(101)}});
    EXPECT_EQ(active->shown.back().page.body, "This computer is control.");
    EXPECT_EQ(labels(active->shown.back().page.buttons),
              (std::vector<std::string>{"100 Stop Sharing", "101 Take Back Control"}));
    EXPECT_EQ(desk.cells[0].take().mode, AccessMode::view);
    auto viewing = desk.window({{Step::press(100)}, {Step::esc()}});
    EXPECT_EQ(labels(viewing->shown.back().page.buttons),
              (std::vector<std::string>{"100 Stop Sharing"}));
    EXPECT_EQ(desk.session(3).mode, AccessMode::view) << "Cancel changes nothing";
}

TEST(DesktopWindows, OneDisplayHasNoAllDisplaysAndErrorsAreShown) {
    Desk desk;
    desk.connect(1, 1, 1);
    desk.book->submit_desktop_request(1, false);
    auto view = desk.window({{Step::press(100)}, {Step::press(101)}});
    EXPECT_EQ(labels(view->shown.back().page.radio_buttons),
              (std::vector<std::string>{"200 Screen 1"}));
    EXPECT_EQ(desk.session(1).mode, AccessMode::view);

    // A prompt answered after the session ended.
    desk.connect(2, 2, 1);
    desk.book->submit_desktop_request(2, false);
    const auto stale = desk.session(2);
    desk.book->remove_desktop_request(2);
    ScriptedView late({Step::press(101)});
    DesktopWindows windows;
    windows.book = desk.book;
    windows.view = &late;
    show_access_prompt(windows, stale);
    ASSERT_EQ(late.messages.size(), 1u);
    EXPECT_EQ(late.messages[0].caption, "Desktop access");
    EXPECT_EQ(late.messages[0].text, "Session ended");
}

TEST(DesktopWindows, ScreenOffersAreDeclinedOnCancelAndOpenedOnAccept) {
    Desk desk;
    desk.connect(1, 1, 1, "fe80::1%2");
    ASSERT_TRUE(desk.book->record_screen_offer(1, std::string(64, 'b'), "Left <b>"));
    auto cancelled = desk.window({{Step::press(100)}, {Step::esc()}});
    EXPECT_EQ(cancelled->shown.back().page.heading, "PC-1 offered to share Left <b>");
    EXPECT_EQ(cancelled->shown.back().page.body, "Compare the code with the sender: 123456");
    EXPECT_EQ(desk.session(1).mode, AccessMode::ended);

    desk.connect(2, 2, 1, "fe80::9");
    desk.connect(4, 4, 1, "10.0.0.4");
    ASSERT_TRUE(desk.book->record_screen_offer(2, std::string(64, 'c'), "S"));
    ASSERT_TRUE(desk.book->record_screen_offer(4, std::string(64, 'd'), "S"));
    // Rows: the ended session, then the two offers.
    desk.window({{Step::press(101)}, {Step::press(101)}});
    desk.window({{Step::press(102)}, {Step::press(101)}});
    ASSERT_EQ(desk.opened.size(), 2u);
    EXPECT_EQ(desk.opened[0].address, "[fe80::9]:47021");
    EXPECT_EQ(desk.opened[0].token, std::string(64, 'c'));
    EXPECT_EQ(desk.opened[0].host_key, base::key_to_hex(key_of(2)));
    EXPECT_EQ(desk.opened[1].address, "10.0.0.4:47021");
    EXPECT_EQ(desk.session(2).mode, AccessMode::accepted);
}

TEST(DesktopWindows, EmptyWindowGrantsAndTheListenerProblem) {
    Desk desk;
    auto empty = desk.window({{Step::esc()}}, "Cannot receive desktop sessions: Address in use");
    EXPECT_EQ(empty->shown[0].page.body, no_sessions_text);
    EXPECT_TRUE(empty->shown[0].page.buttons.empty());

    desk.connect(1, 1);
    desk.book->submit_desktop_request(1, false);
    desk.book->approve_desktop_request(1, 1, {1}, true);
    auto rows =
        desk.window({{Step::press(1000)}}, "Cannot receive desktop sessions: Address in use");
    EXPECT_EQ(rows->shown[0].page.body, "Cannot receive desktop sessions: Address in use");
    EXPECT_EQ(labels(rows->shown[0].page.buttons),
              (std::vector<std::string>{"100 PC-1 \u00b7 view", "1000 Forget PC-1"}));
    EXPECT_TRUE(desk.book->desktop_access_snapshot().grants.empty());
    EXPECT_EQ(desk.session(1).mode, AccessMode::ended) << "forgetting ends its session";
}

}  // namespace
}  // namespace lumenvale::host

namespace lumenvale::host {
namespace {

// A window whose question went away while it was up closes at its next tick, as a Cancel would,
// and changes nothing in the book; while the question stands, ticks change nothing and the
// person's answer counts. Each case sets the book up, optionally moves it on (the request's
// deadline passes, the offer is accepted elsewhere, control is taken back), then plays
// [tick, the case's answer] against the prompt for the session as it was first seen.
TEST(DesktopWindows, PromptsCloseOnceTheirQuestionIsGone) {
    struct Case {
        const char* name;
        std::function<void(DesktopAccess&)> set_up;
        std::function<void(DesktopAccess&, base::ManualClock&)> move_on;  // none: it stands
        std::int32_t answer;
        AccessMode mode_after;  // of session 1
    };
    const auto requested = [](DesktopAccess& book) { book.submit_desktop_request(1, true); };
    const auto expire = [](DesktopAccess& book, base::ManualClock& clock) {
        clock.advance(desktop_answer_time);
        book.expire_desktop_request(1);
    };
    const std::vector<Case> cases = {
        {"pending request, answered", requested, nullptr, 102, AccessMode::control},
        {"pending request, deadline passed", requested, expire, 102, AccessMode::ended},
        {"offer, declined", [](DesktopAccess& book) {
             ASSERT_TRUE(book.record_screen_offer(1, std::string(64, 'b'), "Left"));
         }, nullptr, 100, AccessMode::ended},
        {"offer, accepted elsewhere", [](DesktopAccess& book) {
             ASSERT_TRUE(book.record_screen_offer(1, std::string(64, 'b'), "Left"));
         }, [](DesktopAccess& book, base::ManualClock&) {
             ASSERT_TRUE(book.accept_screen_offer(1));
         }, 100, AccessMode::accepted},
        {"controller, taken back", [](DesktopAccess& book) {
             book.submit_desktop_request(1, true);
             ASSERT_EQ(book.approve_desktop_request(1, 2, {1}, false), std::nullopt);
         }, nullptr, 101, AccessMode::view},
        {"controller, demoted meanwhile", [](DesktopAccess& book) {
             book.submit_desktop_request(1, true);
             ASSERT_EQ(book.approve_desktop_request(1, 2, {1}, false), std::nullopt);
         }, [](DesktopAccess& book, base::ManualClock&) {
             ASSERT_EQ(book.approve_desktop_request(1, 1, {}, false), std::nullopt);
         }, 100, AccessMode::view},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualClock clock;
        DesktopAccessServices services;
        services.clock = &clock;
        auto book = std::make_shared<DesktopAccess>(
            std::nullopt, std::map<std::string, DesktopGrant>{}, services);
        auto cell = book->create_desktop_request(1, key_of(1), "PC-A", "123456", "10.0.0.2",
                                                 displays(1));
        ASSERT_TRUE(cell);
        book->mark_desktop_request_comparing(1);
        c.set_up(*book);
        const DesktopSessionView seen = book->desktop_access_snapshot().sessions.front();
        if (c.move_on) c.move_on(*book, clock);
        SequenceView view({{Step::timer(), Step::press(c.answer)}});
        DesktopWindows windows;
        windows.book = book;
        windows.view = &view;
        show_access_prompt(windows, seen);
        ASSERT_EQ(view.shown.size(), c.move_on ? 2u : 3u);
        EXPECT_TRUE(view.shown.front().page.watched);
        EXPECT_EQ(view.shown[1].next, c.move_on ? dialog::Next::close : dialog::Next::stay);
        EXPECT_EQ(cell->take().mode, c.mode_after);
        EXPECT_TRUE(view.messages.empty());
    }
}

// Plays a script against the window after `meanwhile` has run: the book moves on while the
// window is up.
class MovingView final : public dialog::DialogView {
  public:
    MovingView(std::function<void()> meanwhile, std::vector<Step> script)
        : meanwhile_(std::move(meanwhile)), script_(std::move(script)) {}
    bool prepare() override { return true; }
    void run(dialog::DialogState& state, bool exclude) override {
        ++runs;
        if (runs == 1) meanwhile_();
        ScriptedView view(runs == 1 ? script_ : std::vector<Step>{Step::esc()});
        view.run(state, exclude);
        shown.insert(shown.end(), view.shown.begin(), view.shown.end());
    }
    void message_box(std::string_view, std::string_view, bool) override {}
    int runs = 0;
    std::vector<dialog::testing::Shown> shown;

  private:
    std::function<void()> meanwhile_;
    std::vector<Step> script_;
};

// The sessions window closes when a computer it shows as waiting moves on (its row would read
// otherwise) or goes; a computer that starts or stops only viewing keeps it open, and a window
// without a waiting row is not watched at all. It is marked open before it runs, so a second
// open does nothing, and marked closed when it ends.
TEST(DesktopWindows, SessionsWindowClosesWhenAWaitingRowMovesOn) {
    struct Case {
        const char* name;
        std::function<void(DesktopAccess&)> meanwhile;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"nothing moves", [](DesktopAccess&) {}, false},
        {"the comparing computer asks",
         [](DesktopAccess& book) { book.submit_desktop_request(1, false); }, true},
        {"the comparing computer leaves", [](DesktopAccess& book) { book.remove_desktop_request(1); },
         true},
        {"the viewer leaves", [](DesktopAccess& book) { book.remove_desktop_request(2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.connect(1, 1);
        desk.connect(2, 2);
        desk.book->mark_desktop_request_comparing(1);
        desk.book->submit_desktop_request(2, false);
        ASSERT_EQ(desk.book->approve_desktop_request(2, 1, {1}, false), std::nullopt);
        MovingView view([&] { c.meanwhile(*desk.book); }, {Step::timer(), Step::press(2)});
        DesktopWindows windows;
        windows.book = desk.book;
        windows.view = &view;
        std::function<void()> started;
        open_sessions_window(windows, [&](std::function<void()> run) { started = std::move(run); });
        EXPECT_TRUE(windows.window_open.load()) << "marked open before it runs";
        open_sessions_window(windows,
                             [](std::function<void()>) { ADD_FAILURE() << "a second window"; });
        ASSERT_TRUE(started);
        started();
        EXPECT_FALSE(windows.window_open.load());
        EXPECT_EQ(view.runs, 1);
        ASSERT_GE(view.shown.size(), 2u);
        EXPECT_TRUE(view.shown.front().page.watched);
        EXPECT_EQ(view.shown[1].next, c.closes ? dialog::Next::close : dialog::Next::stay);
        EXPECT_EQ(view.shown.size(), c.closes ? 2u : 3u);
    }
    Desk desk;
    desk.connect(2, 2);
    desk.book->submit_desktop_request(2, false);
    ASSERT_EQ(desk.book->approve_desktop_request(2, 1, {1}, false), std::nullopt);
    auto quiet = desk.window({{Step::press(2)}});
    EXPECT_FALSE(quiet->shown.front().page.watched);
}

}  // namespace
}  // namespace lumenvale::host
