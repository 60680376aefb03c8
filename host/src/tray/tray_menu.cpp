#include "host/src/tray/tray_menu.h"

namespace lumenvale::host::tray {

namespace {

platform::TrayMenuItem row(int id, std::string label) {
    platform::TrayMenuItem item;
    item.id = id;
    item.label = std::move(label);
    return item;
}

}  // namespace

std::vector<platform::TrayMenuItem> tray_menu_items(std::string_view status_text, bool console_on,
                                                    std::string_view desktop_session_row,
                                                    std::uint64_t desktop_sessions) {
    std::vector<platform::TrayMenuItem> items;
    items.push_back(row(view_computer_command, "View a Computer\u2026"));
    platform::TrayMenuItem session = row(0, std::string(desktop_session_row));
    session.enabled = false;
    session.visible = !desktop_session_row.empty();
    items.push_back(session);
    items.push_back(row(desktop_access_command,
                        "Desktop Access (" + std::to_string(desktop_sessions) + ")\u2026"));
    items.push_back(row(join_network_command, "Join Private Network\u2026"));
    items.push_back(row(send_files_command, "Send Files to Phone\u2026"));
    items.push_back(row(pair_a_phone_command, "Pair a Phone\u2026"));
    platform::TrayMenuItem console = row(console_command, "Console for Phones");
    console.checkable = true;
    console.checked = console_on;
    items.push_back(console);
    platform::TrayMenuItem separator = row(0, "");
    separator.separator = true;
    items.push_back(separator);
    platform::TrayMenuItem status = row(0, std::string(status_text));
    status.enabled = false;
    items.push_back(status);
    return items;
}
std::vector<std::string> console_switch_arguments(bool console_on) {
    return {"console", console_on ? "off" : "on"};
}

dialog::TaskDialogPage join_network_page() {
    dialog::TaskDialogPage page = dialog::new_task_dialog(
        false, "Join a private network",
        "On the Mac, open Add Computer and copy an invite. Continue, approve the Windows prompt, "
        "then paste the invite in the network window.");
    page.buttons = {{100, "Cancel"}, {join_continue_button, "Continue"}};
    page.show_cancel = true;
    return page;
}

std::vector<std::string> join_arguments() {
    return {"join", "-"};
}

platform::LineRequest invite_request() {
    platform::LineRequest request;
    request.title = std::string(network_caption);
    request.prompt =
        "Paste the invite from the Mac (Add Computer \u203A Make Invite \u203A Copy Invite), then "
        "press Return:";
    request.field_name = "Invite";
    request.accept = "Join";
    request.cancel = "Cancel";
    return request;
}

std::optional<std::string> join_result_text(const platform::ElevatedResult& result) {
    const auto* exited = std::get_if<platform::ElevatedExited>(&result);
    if (exited == nullptr) return std::string(enrollment_not_started_text);
    if (exited->code == 0) return std::nullopt;
    if (!exited->message.empty()) return exited->message;
    return "Joining the private network failed (exit code " + std::to_string(exited->code) + ").";
}

}  // namespace lumenvale::host::tray
