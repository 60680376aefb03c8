// The input-desktop state and named events, across real processes and accounts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/src/input_desktop.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

using testing::Sandbox;

constexpr std::string_view event_name = "Local\\LumenvaleTestEvent";

class InputDesktop : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("LV_ROOT", sandbox.roots.sandbox.c_str(), 1); }
    void TearDown() override { ::unsetenv("LV_ROOT"); }

    std::optional<std::u16string> opened_name() {
        auto desktop = open_input_desktop();
        if (!desktop) return std::u16string(u"<error>");
        return desktop->name();
    }

    Sandbox sandbox;
};

TEST_F(InputDesktop, DefaultUntilSetThenTheSetNameUntilCleared) {
    EXPECT_EQ(opened_name(), u"Default");
    ASSERT_TRUE(set_input_desktop("Winlogon"));
    EXPECT_EQ(opened_name(), u"Winlogon");
    ASSERT_TRUE(set_input_desktop("Bureau \xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(opened_name(), u"Bureau \u00E9t\u00E9");
    clear_input_desktop();
    EXPECT_EQ(opened_name(), u"Default");
}

TEST_F(InputDesktop, StatesThatCannotBeBelievedOrRead) {
    // Not text: the desktop opens but has no name.
    ASSERT_TRUE(set_input_desktop("Win\xFFlogon"));
    auto desktop = open_input_desktop();
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->name().has_value());

    // Empty: no desktop can be opened.
    ASSERT_TRUE(set_input_desktop(""));
    EXPECT_FALSE(open_input_desktop());

    // Written by another account: not believed.
    ASSERT_TRUE(set_input_desktop("Winlogon"));
    auto state = sandbox.roots.runtime_folder / "input-desktop";
    ASSERT_EQ(::chown(state.c_str(), testing::other_uid, testing::other_uid), 0);
    auto refused = open_input_desktop();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_access_denied(refused.error()));

    // A link in its place is not followed.
    std::filesystem::remove(state);
    std::filesystem::create_symlink("/etc/hostname", state);
    EXPECT_FALSE(open_input_desktop());
}

TEST_F(InputDesktop, AttachingAThreadRecordsItsDesktopForThatThreadOnly) {
    ASSERT_TRUE(set_input_desktop("Winlogon"));
    auto desktop = open_input_desktop();
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(set_thread_desktop(*desktop));
    EXPECT_EQ(thread_desktop_name(), u"Winlogon");
    std::optional<std::u16string> other;
    std::thread([&] { other = thread_desktop_name(); }).join();
    EXPECT_FALSE(other.has_value());
    EXPECT_FALSE(set_thread_desktop(DesktopHandle(std::nullopt)));
    EXPECT_EQ(thread_desktop_name(), u"Winlogon");
}

// A child that creates the event, signals it as told, and waits for the parent to let it end.
pid_t start_event_owner(bool signal, const int release[2]) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        auto event = create_named_event(event_name);
        if (!event) ::_exit(1);
        if (signal && !event->set()) ::_exit(2);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        // Holds the event until the test lets go (or ends, which reads 0).
        if (::read(release[0], &byte, 1) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the event's holder did not start";
    ::close(ready[0]);
    return child;
}

TEST_F(InputDesktop, AnEventLivesAsLongAsAProcessThatCreatedItHoldsIt) {
    auto missing = open_named_event(event_name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t owner = start_event_owner(true, release);
    ASSERT_GT(owner, 0);
    auto opened = open_named_event(event_name);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->is_signalled());

    // A second creator shares the live event as it is.
    auto second = create_named_event(event_name);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_signalled());
    ASSERT_TRUE(second->reset());
    EXPECT_FALSE(opened->is_signalled());
    second = NamedEvent();

    ::close(release[1]);
    int status = 0;
    ::waitpid(owner, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto gone = open_named_event(event_name);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOENT);
    ::close(release[0]);
}

TEST_F(InputDesktop, AnEventLeftSignalledByAnEndedProcessStartsAgainUnsignalled) {
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t owner = start_event_owner(true, release);
    ::close(release[1]);
    ::waitpid(owner, nullptr, 0);
    ::close(release[0]);
    auto fresh = create_named_event(event_name);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->is_signalled());
}

TEST_F(InputDesktop, AnEventAnotherAccountMayNotReadIsDeniedNotMissing) {
    auto event = create_named_event(event_name);
    ASSERT_TRUE(event);
    auto path = sandbox.roots.runtime_folder / "events" / "Local.LumenvaleTestEvent";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    int code = testing::run_as(testing::other_uid, [] {
        auto opened = open_named_event(event_name);
        if (opened) return 1;
        return is_access_denied(opened.error()) ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(InputDesktop, OnlyTheSessionsAccountMayCreateEventsAndAnotherAccountsGoWithIt) {
    const auto folder = sandbox.roots.runtime_folder / "events";
    // The place is handed to the signed-in account, which makes an event there.
    ASSERT_TRUE(prepare_named_events(sandbox.roots, testing::other_uid));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, testing::other_uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(testing::run_as(testing::other_uid,
                              [] { return create_named_event(event_name) ? 0 : 1; }),
              0);
    EXPECT_TRUE(std::filesystem::exists(folder / "Local.LumenvaleTestEvent"));

    // The next account signed in gets the place emptied: nothing the first one left is taken
    // for its own, and the first may no longer make events there.
    ASSERT_TRUE(prepare_named_events(sandbox.roots, ::geteuid()));
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(folder / "Local.LumenvaleTestEvent"));
    EXPECT_EQ(testing::run_as(testing::other_uid,
                              [] {
                                  auto event = create_named_event(event_name);
                                  if (event) return 1;
                                  return is_access_denied(event.error()) ? 0 : 2;
                              }),
              0);

    // A link in the place's name is not followed.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory_symlink(sandbox.roots.runtime_folder, folder);
    auto refused = prepare_named_events(sandbox.roots, testing::other_uid);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_access_denied(refused.error()));
    ASSERT_EQ(::lstat(sandbox.roots.runtime_folder.c_str(), &info), 0);
    EXPECT_NE(info.st_uid, testing::other_uid);
}

}  // namespace
}  // namespace lumenvale::platform
