// The tray's pairing window and menu as models: names and codes, the window's texts for every
// state, how poll answers change the state and when a new phone is announced (on a manual
// clock), what each pairing result says, the status transitions, the poll cadence, the menu's
// rows, the join prompt through the task dialog's rules and what a finished join shows.
#include <gtest/gtest.h>

#include "host/src/tray/pairing_window.h"
#include "host/src/tray/tray.h"
#include "host/src/tray/tray_menu.h"
#include "lumenvale-windows-dialog/tests/support/scripted_view.h"
#include "platform/src/tray_icon.h"

namespace lumenvale::host::tray {
namespace {

using namespace std::chrono_literals;

TEST(PairingWindowNames, CleanDeviceName) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"Ann's iPhone", "Ann's iPhone"},
        {"  \tAnn\u200B's\u202E iPhone \u00A0", "Ann's iPhone"},
        {"\x01\x1F\u0085\u200D", "A phone"},
        {"", "A phone"},
        {std::string(40, 'x'), std::string(40, 'x')},
        {std::string(41, 'x'), std::string(40, 'x') + "\u2026"},
        {std::string(38, 'y') + "  zz", std::string(38, 'y') + "\u2026"},
        {std::string(39, 'e') + "\u00E9\u00E9", std::string(39, 'e') + "\u00E9\u2026"},
        {"<b>Bo</b> & \U000E0041Co", "<b>Bo</b> & Co"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_device_name(c.name), c.shown) << c.name;
}

TEST(PairingWindowNames, PairingCodes) {
    struct Case {
        std::string text;
        std::optional<std::string> code;
    } cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {" 123456", "123456"},
        {"12345", {}},
        {"1234567", {}},
        {"12a456", {}},
        {"", {}},
        {"\u0661\u0662\u0663\u0664\u0665\u0666", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pairing_code(c.text), c.code) << c.text;
}

WaitingPhone phone(std::uint64_t id, std::string name) {
    return {id, std::move(name)};
}

TEST(PairingWindowTexts, EveryState) {
    struct Case {
        const char* what;
        PairingWindowState state;
        std::string code;
        WindowTexts texts;
    };
    const std::string note(pairing_note_text);
    std::vector<Case> cases;
    cases.push_back({"before the first answer", {}, "", {}});
    cases.back().texts = {"No phone is waiting to pair",
                          "On your iPhone or iPad, open Lumenvale and add this PC. This window "
                          "asks for the code it shows.",
                          "",
                          note,
                          "Close",
                          false,
                          false,
                          false};
    PairingWindowState one;
    one.pc_name = "DESK";
    one.waiting = {phone(1, "Ann\u0007")};
    cases.push_back({"one phone, five digits", one, "12345", {}});
    cases.back().texts = {"Pair \u201CAnn\u201D with this PC?",
                          "Type the 6-digit code the phone shows.",
                          "",
                          note,
                          "Not Now",
                          false,
                          true,
                          false};
    WindowTexts six = cases.back().texts;
    six.pair_enabled = true;
    cases.push_back({"one phone, six digits", one, "123 456", six});
    PairingWindowState three = one;
    three.waiting = {phone(1, "A"), phone(2, "B"), phone(3, "C")};
    three.status = {PairStatus::message, "No waiting phone shows that code."};
    cases.push_back({"three phones and a failure", three, "1", {}});
    cases.back().texts = {"3 phones want to pair",
                          "\u201CA\u201D, \u201CB\u201D and \u201CC\u201D are waiting. Type the "
                          "6-digit code that the one you want shows.",
                          "No waiting phone shows that code.",
                          note,
                          "Not Now",
                          true,
                          true,
                          false};
    PairingWindowState waiting = one;
    waiting.status = {PairStatus::waiting_for_windows, {}};
    cases.push_back({"the elevated pair runs", waiting, "123456", {}});
    cases.back().texts = {"Pair \u201CAnn\u201D with this PC?",
                          "Type the 6-digit code the phone shows.",
                          "Waiting for Windows to allow it\u2026",
                          note,
                          "Not Now",
                          false,
                          false,
                          false};
    PairingWindowState paired;
    paired.pc_name = "DESK";
    paired.status = {PairStatus::paired, {}};
    cases.push_back({"paired, none waits", paired, "", {}});
    cases.back().texts = {
        "Paired", "Lumenvale on the phone connects now.", "", note, "Close", false, false, false};
    PairingWindowState paired_more = one;
    paired_more.status = {PairStatus::paired, {}};
    cases.push_back({"paired, another waits", paired_more, "", {}});
    cases.back().texts = {"Pair \u201CAnn\u201D with this PC?",
                          "Type the 6-digit code the phone shows.",
                          "Paired. Lumenvale on that phone connects now.",
                          note,
                          "Not Now",
                          false,
                          true,
                          false};
    PairingWindowState down;
    apply_poll_failure(down, "Lumenvale Host isn't running on this PC.");
    cases.push_back({"the helper does not answer", down, "123456", {}});
    cases.back().texts = {"Lumenvale Host isn't running",
                          "Lumenvale Host isn't running on this PC. Phones can't pair or connect "
                          "until it runs again.",
                          "",
                          note,
                          "Close",
                          false,
                          false,
                          false};
    PairingWindowState no_phone;
    no_phone.pc_name = "DESK";
    cases.push_back({"after an answer without phones", no_phone, "", {}});
    cases.back().texts = {"No phone is waiting to pair",
                          "On your iPhone or iPad, open Lumenvale and add DESK. This window asks "
                          "for the code it shows.",
                          "",
                          note,
                          "Close",
                          false,
                          false,
                          false};
    for (const Case& c : cases) EXPECT_EQ(compute_window_texts(c.state, c.code), c.texts) << c.what;
}

Waiting answer(std::vector<WaitingPhone> phones) {
    return {"DESK", std::move(phones), false};
}

TEST(PairingWindowPolls, NewPhonesAreAnnouncedOnceInThirtySeconds) {
    const Clock::time_point t0{};
    PairingWindowState state;
    // Two phones wait, A then B; nothing was announced yet: B is named.
    EXPECT_EQ(apply_poll_result(state, answer({phone(1, "A"), phone(2, "B")}), t0),
              "\u201CB\u201D wants to pair");
    EXPECT_EQ(compute_window_texts(state, "").heading, "2 phones want to pair");
    // C comes 10 s later: no balloon, and it joins the phones already considered.
    EXPECT_EQ(
        apply_poll_result(state, answer({phone(1, "A"), phone(2, "B"), phone(3, "C")}), t0 + 10s),
        std::nullopt);
    EXPECT_EQ(state.seen, (std::set<std::uint64_t>{1, 2, 3}));
    // ... so it is never announced later either.
    EXPECT_EQ(
        apply_poll_result(state, answer({phone(1, "A"), phone(2, "B"), phone(3, "C")}), t0 + 45s),
        std::nullopt);
    // A new phone after 30 s is announced.
    EXPECT_EQ(apply_poll_result(state, answer({phone(3, "C"), phone(4, "D\n")}), t0 + 80s),
              "\u201CD\u201D wants to pair");
    EXPECT_EQ(state.last_notified, t0 + 80s);
    // The clock going backwards announces nothing.
    EXPECT_EQ(apply_poll_result(state, answer({phone(5, "E")}), t0 + 1s), std::nullopt);
    EXPECT_EQ(state.seen, (std::set<std::uint64_t>{3, 4, 5}));
}

TEST(PairingWindowPolls, AShownWindowChangesButAnnouncesNothing) {
    PairingWindowState state;
    state.visible = true;
    state.status = {PairStatus::message, "old failure"};
    EXPECT_EQ(apply_poll_result(state, answer({phone(7, "Ann")}), Clock::time_point{}),
              std::nullopt);
    EXPECT_EQ(compute_window_texts(state, "").heading, "Pair \u201CAnn\u201D with this PC?");
    EXPECT_EQ(state.seen, std::set<std::uint64_t>{7});
    EXPECT_EQ(state.status.kind, PairStatus::message);
    // Hidden again, a new phone is announced; the announcement clears a result but never a
    // pairing that still runs.
    window_hidden(state);
    state.status = {PairStatus::waiting_for_windows, {}};
    EXPECT_EQ(
        apply_poll_result(state, answer({phone(7, "Ann"), phone(8, "Bo")}), Clock::time_point{}),
        "\u201CBo\u201D wants to pair");
    EXPECT_EQ(state.status.kind, PairStatus::waiting_for_windows);
    state.status = {PairStatus::paired, {}};
    EXPECT_EQ(apply_poll_result(state, answer({phone(9, "Cy")}), Clock::time_point{} + 31s),
              "\u201CCy\u201D wants to pair");
    EXPECT_EQ(state.status.kind, PairStatus::idle);
    // A failed poll empties the list; the next success restores everything.
    apply_poll_failure(state, "Lumenvale Host stopped.");
    EXPECT_TRUE(state.waiting.empty());
    (void)apply_poll_result(state, answer({phone(9, "Cy")}), Clock::time_point{} + 32s);
    EXPECT_FALSE(state.error);
    EXPECT_EQ(state.waiting.size(), 1u);
}

TEST(PairingWindowResults, WhatEachResultSays) {
    using platform::ElevatedExited;
    struct Case {
        platform::ElevatedResult result;
        PairStatus status;
    };
    const auto message = [](std::string text) { return PairStatus{PairStatus::message, text}; };
    const Case cases[] = {
        {ElevatedExited{0}, {PairStatus::paired, {}}},
        {ElevatedExited{3},
         message("No phone is waiting to pair any more. Start pairing on the phone again.")},
        {ElevatedExited{4},
         message("No waiting phone shows that code. Check the code on the phone and type it "
                 "again.")},
        {ElevatedExited{5},
         message("More than one phone shows that code, so neither was paired. Cancel pairing on "
                 "them and start again.")},
        {ElevatedExited{6}, message("That phone stopped waiting. Start pairing on it again.")},
        {ElevatedExited{1}, message("Lumenvale Host didn't answer. Try again in a moment.")},
        {ElevatedExited{2}, message("Lumenvale Host didn't answer. Try again in a moment.")},
        // The helper answered that it could not save the phone: the verb's reason is shown,
        // without the program's name and with control characters made visible.
        {ElevatedExited{1, "lumenvale-host: Ann\x1b[2J isn't paired: couldn't save the device "
                           "list: No space left on device (os error 28)"},
         message("Ann\uFFFD[2J isn't paired: couldn't save the device list: No space left on "
                 "device (os error 28)")},
        // Other failures of the verb are the helper not answering, whatever the verb said.
        {ElevatedExited{1, "lumenvale-host: can't reach Lumenvale Host: Connection refused"},
         message("Lumenvale Host didn't answer. Try again in a moment.")},
        {ElevatedExited{2, "Ann isn't paired: couldn't save the device list: gone"},
         message("Lumenvale Host didn't answer. Try again in a moment.")},
        {platform::ElevatedRefused{},
         message("Not paired: pairing a phone needs an administrator's OK.")},
        {platform::ElevatedFailed{"No such file (os error 2)"},
         message("Couldn't ask Windows to pair: No such file (os error 2)")},
    };
    for (const Case& c : cases) EXPECT_EQ(pair_result_status(c.result), c.status);
}

TEST(PairingWindowResults, StatusTransitions) {
    PairingWindowState state;
    state.status = {PairStatus::message, "bad code"};
    code_changed(state);
    EXPECT_EQ(state.status.kind, PairStatus::idle);
    state.status = {PairStatus::waiting_for_windows, {}};
    code_changed(state);
    window_hidden(state);
    EXPECT_EQ(state.status.kind, PairStatus::waiting_for_windows);
    state.status = {PairStatus::paired, {}};
    state.visible = true;
    window_hidden(state);
    EXPECT_EQ(state.status.kind, PairStatus::idle);
    EXPECT_FALSE(state.visible);
}

TEST(TrayPolls, FirstAtOnceThenEverySecondAndBusyIsNotDelivered) {
    std::vector<QueryOutcome> script{NoAnswerYet{}, Waiting{"DESK", {}, true}, QueryFailure{"down"},
                                     Waiting{"DESK", {}, false}};
    std::size_t next = 0;
    std::vector<std::string> events;
    run_poll_loop(
        [&] {
            events.push_back("poll");
            return script[next++];
        },
        [&](QueryOutcome outcome) {
            events.push_back(std::holds_alternative<Waiting>(outcome) ? "answer" : "failure");
            return next < script.size();
        },
        [&](std::chrono::milliseconds pause) {
            events.push_back("pause " + std::to_string(pause.count()));
        });
    EXPECT_EQ(events,
              (std::vector<std::string>{"poll", "pause 1000", "poll", "answer", "pause 1000",
                                        "poll", "failure", "pause 1000", "poll", "answer"}));
}

TEST(TrayMenu, RowsAndTheirMarks) {
    const auto items = tray_menu_items("Lumenvale Host is running on DESK", true, "", 0);
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.separator ? "-" : item.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"View a Computer\u2026", "", "Desktop Access (0)\u2026",
                                        "Join Private Network\u2026", "Send Files to Phone\u2026",
                                        "Pair a Phone\u2026", "Console for Phones", "-",
                                        "Lumenvale Host is running on DESK"}));
    EXPECT_FALSE(items[1].visible);  // no session row without a session
    EXPECT_TRUE(items[6].checked);
    EXPECT_FALSE(items[8].enabled);
    EXPECT_EQ(console_switch_arguments(true), (std::vector<std::string>{"console", "off"}));
    EXPECT_EQ(console_switch_arguments(false), (std::vector<std::string>{"console", "on"}));
    const auto viewing = tray_menu_items("x", false, "Bo's PC controls this PC", 2);
    EXPECT_TRUE(viewing[1].visible);
    EXPECT_FALSE(viewing[1].enabled);
    EXPECT_EQ(viewing[2].label, "Desktop Access (2)\u2026");
    EXPECT_FALSE(viewing[6].checked);
}

TEST(TrayMenu, JoinPromptGoesOnOnlyWithContinue) {
    using dialog::testing::Step;
    struct Case {
        Step step;
        bool goes_on;
    } cases[] = {{Step::press(101), true},
                 {Step::press(100), false},
                 {Step::press(2), false},
                 {Step::esc(), false}};
    for (const Case& c : cases) {
        dialog::DialogChoice choice;
        dialog::testing::ScriptedView view({c.step});
        ASSERT_TRUE(dialog::show_task_dialog(view, join_dialog_title, join_dialog_footer,
                                             join_network_page(), choice, true));
        EXPECT_EQ(choice.button == join_continue_button, c.goes_on);
        EXPECT_EQ(view.shown.front().page.default_button, 100);
        EXPECT_TRUE(view.shown.front().page.cancel_button);
        EXPECT_TRUE(view.excluded);
    }
}

TEST(TrayMenu, WhatAnElevatedJoinLeavesThePersonToRead) {
    const std::string failure =
        "lumenvaled join: this invite has expired: make a new one on the Mac (Add Computer \u203A "
        "Make Invite)";
    const struct {
        const char* name;
        platform::ElevatedResult result;
        std::optional<std::string> text;
    } cases[] = {
        {"joined", platform::ElevatedExited{0, "Waiting for approval"}, std::nullopt},
        {"failed with a line", platform::ElevatedExited{1, failure}, failure},
        {"failed saying nothing", platform::ElevatedExited{1, ""},
         "Joining the private network failed (exit code 1)."},
        {"prompt declined", platform::ElevatedRefused{}, std::string(enrollment_not_started_text)},
        {"not started", platform::ElevatedFailed{"no such file"},
         std::string(enrollment_not_started_text)},
    };
    for (const auto& c : cases) EXPECT_EQ(join_result_text(c.result), c.text) << c.name;
    EXPECT_EQ(join_arguments(), (std::vector<std::string>{"join", "-"}));
}

TEST(TrayBalloon, TextsAreCutToWholeCharacters) {
    EXPECT_EQ(platform::cut_to_utf16_units("abc", 63), "abc");
    EXPECT_EQ(platform::cut_to_utf16_units(std::string(70, 'a'), 63), std::string(63, 'a'));
    // A character beyond the first plane takes two units and is never cut in half.
    EXPECT_EQ(platform::cut_to_utf16_units(std::string(62, 'a') + "\U0001F4F1", 63),
              std::string(62, 'a'));
    EXPECT_EQ(platform::cut_to_utf16_units(std::string(61, 'a') + "\U0001F4F1", 63),
              std::string(61, 'a') + "\U0001F4F1");
    EXPECT_EQ(platform::cut_to_utf16_units("\u00E9\u00E9", 1), "\u00E9");
}

}  // namespace
}  // namespace lumenvale::host::tray
