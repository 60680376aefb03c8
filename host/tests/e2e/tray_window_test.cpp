// The tray's face end to end on a private desktop (Xvfb, a session bus with a stand-in for the
// desktop's tray host and notification server, the accessibility bus), with the real helper,
// the tray as the signed-in (unprivileged) user and the phone simulator: the item registers
// with its icon and menu; a phone asks to pair, the balloon names it and the pairing window
// comes forward; the test types the code and presses Pair, the tray runs `pair` through the
// elevator (the test approves), and the phone is paired and greeted. Then the "Send To" entry
// is used as a person would: launched with a file, it shows the choice of phone, the test picks
// one, the progress page moves and the final page says the file is there; the file the phone
// got has the same SHA-256. Screenshots of each window are kept under the build tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/files/send_to_entry.h"
#include "host/tests/support/elevation_approver.h"
#include "host/tests/support/helper_tray.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/tray_desktop.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "platform/tests/support/desktop_session.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::PipedChild;
using testing::read_file;
using testing::wait_for_line;
using testing::write_file;

constexpr std::string_view pairing_title = "Pair a Phone \u2013 Lumenvale Host";

std::string sha256_hex(const std::string& bytes) {
    return lower_hex(base::crypto::sha256(base::as_bytes(bytes)));
}

class TrayWindows : public testing::TrayOnDesktopTest {
  protected:
    void SetUp() override {
        fs::create_directories(phone_folder());
        approver = std::make_unique<testing::ElevationApprover>(
            sandbox.path() / "approver", sandbox.roots.installed_host_program(), environment());
        // lumenvale-send beside the installed host, where the "Send To" entry points.
        const fs::path installed = sandbox.roots.installed_host_program();
        fs::create_directories(installed.parent_path());
        fs::copy_file(testing::built_host_program().parent_path() / "lumenvale-send",
                      installed.parent_path() / "lumenvale-send");
        ASSERT_NO_FATAL_FAILURE(start_tray_on_desktop(approver->tray_environment()));
    }

    fs::path phone_folder() const { return sandbox.path() / "phone"; }

    std::unique_ptr<PipedChild> phone(const std::string& name, const std::string& key,
                                      std::vector<std::string> actions) {
        std::vector<std::string> args{LV_PHONE_SIMULATOR,
                                      "--port",
                                      std::to_string(port),
                                      "--name",
                                      name,
                                      "--key",
                                      (sandbox.path() / key).string(),
                                      "--files",
                                      phone_folder().string()};
        args.insert(args.end(), actions.begin(), actions.end());
        return std::make_unique<PipedChild>(args);
    }

    std::string ask_host(const std::string& line) {
        host_double->write_line(line);
        return host_double->read_line(30s);
    }

    std::unique_ptr<testing::ElevationApprover> approver;
};

TEST_F(TrayWindows, APhoneIsPairedThroughTheWindowAndAFileSentThroughSendTo) {
    std::string host_lines;
    // The item registers with the desktop's tray host; its title, icon and menu.
    ASSERT_FALSE(wait_for_line(*host_double, "registered ", host_lines).empty()) << log();
    const std::string item = ask_host("item");
    EXPECT_NE(item.find("\"Title\": \"Lumenvale Host\""), std::string::npos) << item;
    EXPECT_NE(item.find("\"IconName\": \"lumenvale-host\""), std::string::npos) << item;
    std::smatch theme;
    ASSERT_TRUE(std::regex_search(item, theme, std::regex("\"IconThemePath\": \"([^\"]+)\"")))
        << item;
    const std::string icon = read_file(fs::path(theme[1].str()) / "lumenvale-host.png");
    ASSERT_GT(icon.size(), 24u);
    EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1A\n");
    EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\0\x10\0\0\0\x10", 8));  // 16 by 16
    // The menu's rows; the status row follows the helper's answer.
    std::string menu;
    ASSERT_TRUE(testing::eventually(
        [&] {
            menu = ask_host("menu");
            return menu.find("Lumenvale Host is running on DESK") != std::string::npos;
        },
        30s))
        << menu;
    for (const char* row :
         {"View a Computer\u2026", "Desktop Access (0)\u2026", "Join Private Network\u2026",
          "Send Files to Phone\u2026", "Pair a Phone\u2026"})
        EXPECT_NE(menu.find(std::string("\"") + row + "\", true, true"), std::string::npos)
            << row << menu;
    EXPECT_NE(menu.find("\"Console for Phones\", true, true, \"checkmark\", 0"), std::string::npos)
        << menu;

    // A phone asks to pair: the balloon names it and the window comes forward.
    auto first = phone("Test <b>phone</b>", "first.key", {"--take-files", "--wait-files", "1"});
    std::string first_lines;
    const std::string code_line = wait_for_line(*first, "code ", first_lines);
    ASSERT_FALSE(code_line.empty()) << first_lines << log();
    const std::string balloon = wait_for_line(*host_double, "notify ", host_lines);
    EXPECT_NE(balloon.find(" \u201CTest <b>phone</b>\u201D wants to pair\tType the code it shows "
                           "in Lumenvale Host's window."),
              std::string::npos)
        << balloon;
    const std::string heading = "Pair \u201CTest <b>phone</b>\u201D with this PC?";
    ASSERT_EQ(desktop.ask({"wait", std::string(pairing_title), "label", heading}), "ok")
        << desktop.ask({"dump", std::string(pairing_title)}) << log();
    const std::string before = desktop.ask({"dump", std::string(pairing_title)});
    EXPECT_NE(before.find("[\"push button\", \"Pair\", null, false"), std::string::npos) << before;
    desktop.screenshot("pairing-window-waiting");

    // The code typed in, Pair pressed: the elevated `pair` runs and the phone is greeted.
    EXPECT_EQ(desktop.ask({"set-text", std::string(pairing_title), "text", "Code",
                           code_line.substr(5, 3) + " " + code_line.substr(8)}),
              "ok");
    EXPECT_EQ(desktop.ask({"click", std::string(pairing_title), "push button", "Pair"}), "ok");
    EXPECT_EQ(desktop.ask({"wait", std::string(pairing_title), "label", "Paired"}), "ok")
        << desktop.ask({"dump", std::string(pairing_title)}) << log();
    EXPECT_FALSE(wait_for_line(*first, "welcome DESK", first_lines).empty()) << first_lines;
    EXPECT_EQ(approver->requests(),
              std::vector<std::string>{sandbox.roots.installed_host_program().string() + " pair " +
                                       code_line.substr(5)});
    desktop.screenshot("pairing-window-paired");
    EXPECT_EQ(desktop.ask({"click", std::string(pairing_title), "push button", "Close"}), "ok");
    EXPECT_EQ(desktop.ask({"gone", std::string(pairing_title)}), "ok");

    // A second phone, paired by an administrator, so that the sender has a choice.
    const std::string second_name = "Other & phone";
    auto second = phone(second_name, "second.key", {"--take-files", "--wait-files", "1"});
    std::string second_lines;
    const std::string second_code = wait_for_line(*second, "code ", second_lines);
    ASSERT_FALSE(second_code.empty()) << second_lines;
    EXPECT_EQ(verb({"pair", second_code.substr(5)}).code, 0);
    ASSERT_FALSE(wait_for_line(*second, "taking files", second_lines).empty()) << second_lines;
    ASSERT_FALSE(wait_for_line(*first, "taking files", first_lines).empty()) << first_lines;

    // The "Send To" entry, as the file manager runs it with a file.
    const fs::path entry = sandbox.roots.user_profile("nobody") / ".local" / "share" /
                           "applications" / std::string(send_to_entry_file);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(entry); }, 30s));
    const fs::path to_send = sandbox.path() / "to send";
    fs::create_directories(to_send);
    std::string content(24 * 1024 * 1024, '\0');
    base::system_random().fill(
        base::MutableByteView(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    write_file(to_send / "holiday.mov", content);
    ::chmod((to_send / "holiday.mov").c_str(), 0644);
    std::vector<std::string> send_environment = desktop.environment();
    send_environment.push_back(sandbox.environment());
    send_environment.push_back("TMPDIR=" + user_temp().string());
    send_environment.push_back("HOME=" + sandbox.roots.user_profile("nobody").string());
    // gio launches the entry's program and ends; the program's output goes nowhere.
    const std::string launch = "/usr/bin/gio launch '" + entry.string() + "' '" +
                               (to_send / "holiday.mov").string() + "' >/dev/null 2>&1";
    const int launched = platform::testing::run_as(testing::other_uid, [&] {
        for (const auto& variable : send_environment) {
            const auto equals = variable.find('=');
            ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        const int status = std::system(launch.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    EXPECT_EQ(launched, 0);

    // The choice of phone: the second one is picked.
    const std::string choice_heading = "Send \u201Choliday.mov\u201D to which phone?";
    ASSERT_EQ(desktop.ask({"wait", "Send to Phone", "label", choice_heading}), "ok")
        << desktop.ask({"dump", "Send to Phone"});
    desktop.screenshot("send-window-choice");
    EXPECT_EQ(desktop.ask({"click", "Send to Phone", "radio button", second_name}), "ok")
        << desktop.ask({"dump", "Send to Phone"});
    EXPECT_EQ(desktop.ask({"click", "Send to Phone", "push button", "Send"}), "ok");
    // The progress page moves, then the final page says where the file is.
    ASSERT_EQ(
        desktop.ask({"wait", "Send to Phone", "label", "Sending to " + second_name + "\u2026"}),
        "ok")
        << desktop.ask({"dump", "Send to Phone"});
    desktop.screenshot("send-window-progress");
    double moved = 0;
    std::string final_page;
    const std::string done_heading = "\u201Choliday.mov\u201D is on " + second_name;
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string value = desktop.ask({"value", "Send to Phone"});
            if (value.starts_with("value ")) moved = std::max(moved, std::stod(value.substr(6)));
            final_page = desktop.ask({"dump", "Send to Phone"});
            return final_page.find(done_heading) != std::string::npos;
        },
        120s))
        << final_page << log();
    EXPECT_GT(moved, 0.0);
    desktop.screenshot("send-window-final");
    EXPECT_NE(final_page.find("Open Lumenvale on " + second_name + " to choose where it goes."),
              std::string::npos)
        << final_page;
    EXPECT_EQ(desktop.ask({"click", "Send to Phone", "push button", "Close"}), "ok");
    ASSERT_FALSE(wait_for_line(*second, "received holiday.mov", second_lines).empty())
        << second_lines;
    EXPECT_EQ(sha256_hex(read_file(phone_folder() / "holiday.mov")), sha256_hex(content));
}

}  // namespace
}  // namespace lumenvale::host
