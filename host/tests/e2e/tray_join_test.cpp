// "Join Private Network…" from the tray end to end on a private desktop (Xvfb, a session bus with
// the stand-in for the desktop's tray host, the accessibility bus), with the tray as the
// signed-in (unprivileged) user: the menu row, the dialog's Continue, then the window that takes
// the invite. The elevator is a recording one that runs the program as it is and keeps what it
// ran, what the program read on its standard input and how it ended; the installed network
// daemon is a stand-in that reads the invite as `join -` does and fails as a join that reached
// no Mac, naming what it read. Cancelling the invite window runs nothing; a pasted invite
// reaches the elevated join, and its failure line is what the person reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/src/tray/tray_menu.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/tray_desktop.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::wait_for_line;
using testing::write_file;
using tray::join_dialog_title;
using tray::network_caption;

constexpr std::string_view invite = "lumenvale-computer:1:eyJob3N0IjoiIn0=";

void write_program(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    write_file(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class TrayJoin : public testing::TrayOnDesktopTest {
  protected:
    void SetUp() override {
        const fs::path elevator = sandbox.path() / "recording-elevator";
        ASSERT_NO_FATAL_FAILURE(write_program(elevator,
                                              "#!/bin/sh\n"
                                              "record='" +
                                                  user_temp().string() +
                                                  "'\n"
                                                  "echo \"$*\" >> \"$record/commands\"\n"
                                                  "tee -a \"$record/input\" | \"$@\"\n"
                                                  "status=$?\n"
                                                  "echo \"$status\" >> \"$record/exits\"\n"
                                                  "exit \"$status\"\n"));
        ASSERT_NO_FATAL_FAILURE(
            write_program(sandbox.roots.installed_daemon_program(),
                          "#!/bin/sh\n"
                          "IFS= read -r invite\n"
                          "echo 'Connecting to the Mac\u2026' >&2\n"
                          "echo \"lumenvaled join: no Mac answered the invite $invite\" >&2\n"
                          "exit 1\n"));
        ASSERT_NO_FATAL_FAILURE(start_tray_on_desktop({"LV_ELEVATOR=" + elevator.string()}));
        std::string lines;
        ASSERT_FALSE(wait_for_line(*host_double, "registered ", lines).empty()) << log();
    }

    // Chooses the menu row and presses Continue in the dialog before the invite window.
    void choose_join() {
        std::string answer;
        ASSERT_TRUE(testing::eventually(
            [&] {
                host_double->write_line("click Join Private Network\u2026");
                answer = host_double->read_line(30s);
                return answer == "ok";
            },
            30s))
            << answer;
        ASSERT_EQ(desktop.ask({"click", std::string(join_dialog_title), "push button", "Continue"}),
                  "ok")
            << desktop.ask({"dump", std::string(join_dialog_title)});
        ASSERT_EQ(desktop.ask({"wait", std::string(network_caption), "text", "Invite"}), "ok")
            << desktop.ask({"dump", std::string(network_caption)});
    }

    std::string recorded(const std::string& name) const { return read_file(user_temp() / name); }
};

TEST_F(TrayJoin, TheInviteTypedInTheTraysWindowReachesTheElevatedJoinWhoseFailureIsShown) {
    // Cancelled: the window goes and nothing runs.
    ASSERT_NO_FATAL_FAILURE(choose_join());
    desktop.screenshot("join-invite-window");
    EXPECT_EQ(desktop.ask({"click", std::string(network_caption), "push button", "Cancel"}), "ok");
    EXPECT_EQ(desktop.ask({"gone", std::string(network_caption)}), "ok");

    // An invite pasted and Join pressed: the elevated join reads it and fails; its last error
    // line is shown.
    ASSERT_NO_FATAL_FAILURE(choose_join());
    EXPECT_EQ(desktop.ask({"set-text", std::string(network_caption), "text", "Invite",
                           std::string(invite)}),
              "ok");
    EXPECT_EQ(desktop.ask({"click", std::string(network_caption), "push button", "Join"}), "ok");
    const std::string failure =
        "lumenvaled join: no Mac answered the invite " + std::string(invite);
    ASSERT_EQ(desktop.ask({"wait", std::string(network_caption), "label", failure}), "ok")
        << desktop.ask({"dump", std::string(network_caption)}) << recorded("commands")
        << recorded("input") << recorded("exits") << read_file(sandbox.path() / "tray.out");
    desktop.screenshot("join-failure");
    EXPECT_EQ(desktop.ask({"click", std::string(network_caption), "push button", "OK"}), "ok");
    EXPECT_EQ(desktop.ask({"gone", std::string(network_caption)}), "ok");

    // One elevated run, the daemon's `join -`, given the invite and a line end; it ended with 1.
    EXPECT_EQ(recorded("commands"),
              sandbox.roots.installed_daemon_program().string() + " join -\n");
    EXPECT_EQ(recorded("input"), std::string(invite) + "\n");
    EXPECT_EQ(recorded("exits"), "1\n");
}

}  // namespace
}  // namespace lumenvale::host
