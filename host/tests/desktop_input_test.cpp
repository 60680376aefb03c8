// The input desktop and the desktop input reservation, in the helper and in the per-user
// process (a forked child that sets the per-user flag, which never clears).
#include "host/src/screen/desktop_input.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/src/input_desktop.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

class InputDesktop : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1); }
    void TearDown() override {
        platform::clear_input_desktop();
        ::unsetenv("LV_ROOT");
    }
    platform::testing::Sandbox sandbox;
};

// Runs `body` in a child process that is the per-user process; the child's checks fail it.
int as_per_user_process(const std::function<bool()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        set_user_desktop_only();
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(InputDesktop, TheHelperFollowsWhicheverDesktopTakesInput) {
    EXPECT_EQ(input_desktop_name(), "Default");
    EXPECT_EQ(platform::thread_desktop_name(), u"Default");
    EXPECT_TRUE(is_default_input_desktop());

    ASSERT_TRUE(platform::set_input_desktop("Winlogon"));
    EXPECT_EQ(input_desktop_name(), "Winlogon");
    EXPECT_EQ(platform::thread_desktop_name(), u"Winlogon");
    EXPECT_FALSE(is_default_input_desktop());

    // Another thread attaches itself, not this one.
    std::optional<std::u16string> there;
    ASSERT_TRUE(platform::set_input_desktop("DEFAULT"));
    std::thread([&] {
        EXPECT_EQ(input_desktop_name(), "DEFAULT");
        there = platform::thread_desktop_name();
    }).join();
    EXPECT_EQ(there, u"DEFAULT");
    EXPECT_EQ(platform::thread_desktop_name(), u"Winlogon");
    EXPECT_TRUE(is_default_input_desktop());
}

TEST_F(InputDesktop, DesktopsWithoutAReadableName) {
    ASSERT_TRUE(platform::set_input_desktop("Win\xC3"));
    EXPECT_FALSE(input_desktop_name());
    EXPECT_FALSE(is_default_input_desktop());
    ASSERT_TRUE(platform::set_input_desktop(""));
    EXPECT_FALSE(input_desktop_name());
    EXPECT_FALSE(is_default_input_desktop());
    // "Defaults" is not "Default".
    ASSERT_TRUE(platform::set_input_desktop("Defaults"));
    EXPECT_FALSE(is_default_input_desktop());
}

TEST_F(InputDesktop, ThePerUserProcessSeesOnlyTheDefaultDesktop) {
    EXPECT_EQ(as_per_user_process([] {
                  if (input_desktop_name() != "Default") return false;
                  if (!platform::set_input_desktop("Winlogon")) return false;
                  if (input_desktop_name().has_value()) return false;
                  // The thread stays on the desktop it was on.
                  if (platform::thread_desktop_name() != u"Default") return false;
                  if (!platform::set_input_desktop("default")) return false;
                  return input_desktop_name() == "default";
              }),
              0);
}

TEST_F(InputDesktop, TheReservationIsSeenByTheHelperNotByItsOwner) {
    EXPECT_FALSE(is_desktop_input_reserved());
    // Before the event exists, setting it does nothing.
    set_desktop_input_reserved(true);
    EXPECT_FALSE(is_desktop_input_reserved());

    ASSERT_TRUE(reserve_desktop_input());
    EXPECT_FALSE(is_desktop_input_reserved());
    set_desktop_input_reserved(true);
    EXPECT_TRUE(is_desktop_input_reserved());
    // A second reservation keeps the first event and its state.
    ASSERT_TRUE(reserve_desktop_input());
    EXPECT_TRUE(is_desktop_input_reserved());
    set_desktop_input_reserved(false);
    EXPECT_FALSE(is_desktop_input_reserved());
    set_desktop_input_reserved(true);

    EXPECT_EQ(as_per_user_process([] { return !is_desktop_input_reserved(); }), 0);
}

TEST_F(InputDesktop, AReservationThatCannotBeOpenedCountsAsReserved) {
    auto created = platform::create_named_event(desktop_input_reserved_event);
    ASSERT_TRUE(created);
    auto event = sandbox.roots.runtime_folder / "events" / "Local.LumenvaleDesktopInputReserved";
    ASSERT_EQ(::chmod(event.c_str(), 0600), 0);
    int code = platform::testing::run_as(platform::testing::other_uid,
                                         [] { return is_desktop_input_reserved() ? 0 : 1; });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace lumenvale::host
