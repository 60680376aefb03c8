#include "host/src/desktop/desktop_windows.h"

#include <algorithm>

namespace lumenvale::host {

namespace {

std::string name_of(const DesktopSessionView& session) {
    return session.name.empty() ? std::string("Computer") : session.name;
}

std::string_view status_of(const DesktopSessionView& session) {
    if (session.offer) return "Offers a screen";
    if (session.requested) return "Requests access";
    return access_mode_word(session.mode);
}

bool needs_answer(const DesktopSessionView& session) {
    return session.offer || session.requested || session.comparing;
}

std::optional<DesktopSessionView> find_session(DesktopAccess& book, std::uint64_t id) {
    for (auto& session : book.desktop_access_snapshot().sessions)
        if (session.id == id) return std::move(session);
    return std::nullopt;
}

// Records the choice like `DialogChoice`, and closes the dialog once `wanted` says it is moot.
class WatchedChoice final : public dialog::DialogHandler {
  public:
    explicit WatchedChoice(std::function<bool()> wanted) : wanted_(std::move(wanted)) {}
    dialog::ButtonAction on_button(std::int32_t id, bool verification_checked) override {
        button = id;
        checked = verification_checked;
        return dialog::Close{};
    }
    std::optional<dialog::TaskDialogPage> poll_page() override { return std::nullopt; }
    std::optional<dialog::DialogProgress> progress() override { return std::nullopt; }
    void on_radio(std::int32_t id) override { radio = id; }
    bool still_wanted() override {
        if (!wanted_()) moot = true;
        return !moot;
    }

    std::int32_t radio = 200;
    bool moot = false;  // closed because its question went away
    std::optional<std::int32_t> button;
    bool checked = false;

  private:
    std::function<bool()> wanted_;
};

void show_sessions_window(DesktopWindows& windows);

}  // namespace

std::uint64_t pending_desktop_prompt(const DesktopAccess* book) {
    if (!book) return 0;
    for (const auto& session :
         const_cast<DesktopAccess*>(book)->desktop_access_snapshot().sessions) {
        if (session.offer) return session.id * 4 + 3;
        if (session.requested) return session.id * 4 + 2;
        if (session.comparing) return session.id * 4 + 1;
    }
    return 0;
}

std::uint64_t desktop_session_count(const DesktopAccess* book) {
    if (!book) return 0;
    return const_cast<DesktopAccess*>(book)->desktop_access_snapshot().sessions.size();
}

std::string desktop_activity_text(const DesktopAccess* book) {
    if (!book) return {};
    const auto sessions = const_cast<DesktopAccess*>(book)->desktop_access_snapshot().sessions;
    for (AccessMode wanted : {AccessMode::control, AccessMode::view}) {
        for (const auto& session : sessions) {
            if (session.mode != wanted) continue;
            return name_of(session) + " is " +
                   (wanted == AccessMode::control ? "controlling" : "viewing") + " this PC";
        }
    }
    return {};
}

std::string session_row_text(const DesktopSessionView& session) {
    return name_of(session) + " \u00b7 " + std::string(status_of(session));
}

bool desktop_prompt_due(DesktopWindows& windows) {
    const std::uint64_t key = pending_desktop_prompt(windows.book.get());
    if (windows.window_open.load()) return false;
    const std::uint64_t old = windows.last_pending.exchange(key);
    return key != 0 && key != old;
}

std::string offered_desktop_address(std::string_view address) {
    if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:47021";
    return std::string(address) + ":47021";
}

void run_sessions_window(DesktopWindows& windows) {
    if (!windows.book || !windows.view) return;
    if (windows.window_open.exchange(true)) return;
    show_sessions_window(windows);
    windows.window_open.store(false);
}

void open_sessions_window(DesktopWindows& windows,
                          const std::function<void(std::function<void()>)>& start) {
    if (!windows.book || !windows.view) return;
    if (windows.window_open.exchange(true)) return;
    start([&windows] {
        show_sessions_window(windows);
        windows.window_open.store(false);
    });
}

namespace {

void show_sessions_window(DesktopWindows& windows) {
    const DesktopAccessSnapshot snapshot = windows.book->desktop_access_snapshot();
    dialog::TaskDialogPage page;
    page.heading = "Desktop access";
    page.body = windows.listener_problem ? windows.listener_problem() : std::string();
    page.show_cancel = true;
    for (std::size_t i = 0; i < snapshot.sessions.size(); ++i)
        page.buttons.push_back(
            {static_cast<std::int32_t>(100 + i), session_row_text(snapshot.sessions[i])});
    std::vector<std::string> grant_keys;
    for (const auto& [key, grant] : snapshot.grants) {
        page.buttons.push_back(
            {static_cast<std::int32_t>(1000 + grant_keys.size()),
             "Forget " + (grant.name.empty() ? std::string("computer") : grant.name)});
        grant_keys.push_back(key);
    }
    if (page.buttons.empty()) page.body = std::string(no_sessions_text);
    // The rows that wait for an answer, as shown; the window goes once one of them has moved on.
    std::vector<std::pair<std::uint64_t, std::string>> waiting;
    for (const auto& session : snapshot.sessions)
        if (needs_answer(session)) waiting.emplace_back(session.id, session_row_text(session));
    page.watched = !waiting.empty();
    WatchedChoice choice([&] {
        const auto now = windows.book->desktop_access_snapshot().sessions;
        for (const auto& [id, row] : waiting) {
            const auto found = std::find_if(now.begin(), now.end(),
                                            [id](const auto& session) { return session.id == id; });
            if (found == now.end() || session_row_text(*found) != row) return false;
        }
        return true;
    });
    dialog::show_task_dialog(*windows.view, desktop_window_title, desktop_window_footer, page,
                             choice, false);
    if (choice.button && *choice.button >= 1000 &&
        static_cast<std::size_t>(*choice.button - 1000) < grant_keys.size()) {
        (void)windows.book->forget_desktop_grant(grant_keys[*choice.button - 1000]);
    } else if (choice.button && *choice.button >= 100 &&
               static_cast<std::size_t>(*choice.button - 100) < snapshot.sessions.size()) {
        show_access_prompt(windows, snapshot.sessions[*choice.button - 100]);
    }
}

}  // namespace

void show_access_prompt(DesktopWindows& windows, const DesktopSessionView& session) {
    if (!windows.book || !windows.view) return;
    const std::string name = name_of(session);
    DesktopAccess& book = *windows.book;
    const std::uint64_t id = session.id;
    if (session.offer) {
        WatchedChoice choice([&book, id] {
            const auto now = find_session(book, id);
            return now && now->offer.has_value();
        });
        dialog::TaskDialogPage page;
        page.heading = name + " offered to share " + *session.offer;
        page.body = "Compare the code with the sender: " + session.code;
        page.buttons = {{100, "Decline"}, {101, "Accept Screen"}};
        page.show_cancel = true;
        page.watched = true;
        dialog::show_task_dialog(*windows.view, desktop_window_title, desktop_window_footer, page,
                                 choice, false);
        if (choice.moot) return;
        if (choice.button != 101) {
            (void)windows.book->approve_desktop_request(session.id, access_action_end, {}, false);
            return;
        }
        auto accepted = windows.book->accept_screen_offer(session.id);
        if (!accepted) return;
        if (windows.open_viewer) {
            windows.open_viewer(ViewerRequest{offered_desktop_address(accepted->address),
                                              accepted->peer_key, accepted->token});
        }
        return;
    }
    if (session.comparing) {
        windows.view->message_box("Compare the code",
                                  name + ": " + session.code +
                                      ". Choose Codes Match on the other computer, then approve "
                                      "the access request here.",
                                  false);
        return;
    }
    dialog::TaskDialogPage page;
    page.heading = name;
    page.show_cancel = true;
    page.watched = true;
    const bool requested = session.requested;
    const AccessMode mode = session.mode;
    WatchedChoice choice([&book, id, requested, mode] {
        const auto now = find_session(book, id);
        if (!now) return false;
        return requested ? now->requested : (!now->requested && now->mode == mode);
    });
    if (session.requested) {
        page.body = "Compare the code on both computers: " + session.code;
        page.buttons = {{100, "Decline"}, {101, "Allow Viewing"}, {102, "Allow Control"}};
        page.verification = "Remember this computer";
        for (std::size_t k = 0; k < session.displays.size(); ++k) {
            const auto& display = session.displays[k];
            page.radio_buttons.push_back(
                {static_cast<std::int32_t>(200 + k),
                 display.name.empty() ? std::string("Display") : display.name});
        }
        if (session.displays.size() >= 2)
            page.radio_buttons.push_back(
                {static_cast<std::int32_t>(200 + session.displays.size()), "All displays"});
    } else {
        page.body = "This computer is " + std::string(access_mode_word(session.mode)) + ".";
        page.buttons = {{100, "Stop Sharing"}};
        if (session.mode == AccessMode::control) page.buttons.push_back({101, "Take Back Control"});
    }
    dialog::show_task_dialog(*windows.view, desktop_window_title, desktop_window_footer, page,
                             choice, false);
    std::uint8_t action = 0;
    if (choice.button == 100)
        action = access_action_end;
    else if (choice.button == 101)
        action = access_action_view;
    else if (choice.button == 102 && session.requested)
        action = access_action_control;
    else
        return;
    std::vector<std::uint32_t> chosen;
    if (session.requested) {
        const auto r = static_cast<std::size_t>(choice.radio - 200);
        if (r < session.displays.size()) {
            chosen.push_back(session.displays[r].id);
        } else if (r == session.displays.size()) {
            for (const auto& display : session.displays) chosen.push_back(display.id);
        }
    }
    if (auto error = windows.book->approve_desktop_request(session.id, action, chosen,
                                                           session.requested && choice.checked)) {
        windows.view->message_box("Desktop access", *error, false);
    }
}

}  // namespace lumenvale::host
