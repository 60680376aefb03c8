// The tray on a private desktop, for the end-to-end tests of its windows: an Xvfb display on a
// free number with a session bus and the accessibility driver of the signed-in (unprivileged)
// user (platform::testing::DesktopSession), the desktop's tray host and notification server
// played on that bus by tray_host_double.py, the user's own profile and temporary folder in the
// sandbox (whose runtime folder is the test's own), and the helper and the tray started with
// them. The tray and the helper are stopped in TearDown; the stand-in, the bus and the display
// when the fixture is dropped, also when the test fails.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/tests/support/helper_tray.h"
#include "host/tests/support/sandbox.h"
#include "platform/tests/support/desktop_session.h"

namespace lumenvale::host::testing {

// Reads lines from a child until one starts with `prefix`; every line read is added to `seen`.
// Empty when the child ends first or `limit` passes (a bound against a hang).
inline std::string wait_for_line(platform::testing::PipedChild& child, const std::string& prefix,
                                 std::string& seen,
                                 std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string line =
            child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        if (line.empty()) {
            if (child.ended()) return {};
            continue;
        }
        seen += line + "\n";
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

class TrayOnDesktopTest : public HelperAndTrayTest {
  protected:
    // Makes the signed-in user's profile and temporary folder, starts the stand-in for the
    // desktop's tray host, then the helper and the tray, whose environment is the desktop's
    // (display and bus), HOME, TMPDIR and `tray_environment`. Call with ASSERT_NO_FATAL_FAILURE.
    void start_tray_on_desktop(const std::vector<std::string>& tray_environment = {}) {
        ASSERT_TRUE(desktop.ready()) << desktop.failure();
        std::filesystem::create_directories(user_profile());
        std::filesystem::create_directories(user_temp());
        for (const std::filesystem::path& folder : {user_profile(), user_temp()})
            ASSERT_EQ(::chown(folder.c_str(), other_uid, other_uid), 0) << folder;
        host_double = std::make_unique<platform::testing::PipedChild>(
            std::vector<std::string>{"/usr/bin/python3",
                                     LV_SOURCE_DIR "/host/tests/support/tray_host_double.py"},
            false, other_uid);
        ASSERT_EQ(host_double->read_line(std::chrono::seconds(30)), "ready");
        std::vector<std::string> environment = desktop.environment();
        environment.push_back("HOME=" + user_profile().string());
        environment.push_back("TMPDIR=" + user_temp().string());
        environment.insert(environment.end(), tray_environment.begin(), tray_environment.end());
        ASSERT_NO_FATAL_FAILURE(start_helper_and_tray(other_uid, environment));
    }

    std::filesystem::path user_profile() const { return sandbox.roots.user_profile("nobody"); }
    std::filesystem::path user_temp() const { return sandbox.path() / "nobody-tmp"; }

    platform::testing::DesktopSession desktop{1024, 768, other_uid};
    // The desktop's tray host and notification server: a line in, its answer out; the lines it
    // writes by itself start with "registered " (an item registered) or "notify " (a balloon).
    std::unique_ptr<platform::testing::PipedChild> host_double;
};

}  // namespace lumenvale::host::testing
