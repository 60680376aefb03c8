// Who is signed in to the console session: the login manager's seat record, believed only when
// LocalSystem owns it and nobody else can change it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/src/console_session.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

class ConsoleSessionTest : public ::testing::Test {
  protected:
    void write_seat(const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
        const auto path = console_seat_file(sandbox.roots);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::remove(path);
        std::ofstream(path) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    }

    std::optional<SessionUser> user() {
        return query_session_user(sandbox.roots, current_session_id());
    }

    testing::Sandbox sandbox;
};

TEST_F(ConsoleSessionTest, SeatRecordUnderTheSandbox) {
    EXPECT_EQ(console_seat_file(sandbox.roots), sandbox.roots.sandbox / "run/systemd/seats/seat0");
    EXPECT_EQ(console_seat_file(PlatformRoots::system()), "/run/systemd/seats/seat0");
}

TEST_F(ConsoleSessionTest, ActiveUserOfTheSeat) {
    write_seat("# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=65534\nUIDS=65534\n");
    const auto signed_in = user();
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->uid, 65534u);
    EXPECT_EQ(signed_in->name, "nobody");
    EXPECT_FALSE(query_session_user(sandbox.roots, 2));

    write_seat("ACTIVE_UID=4000000000\n");
    ASSERT_TRUE(user());
    EXPECT_EQ(user()->name, "4000000000");
}

TEST_F(ConsoleSessionTest, NobodySignedIn) {
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"no active user", "ACTIVE=c2\nUIDS=\n", 0644, 0},
        {"empty value", "ACTIVE_UID=\n", 0644, 0},
        {"not a number", "ACTIVE_UID=65534x\n", 0644, 0},
        {"others may write it", "ACTIVE_UID=65534\n", 0666, 0},
        {"its group may write it", "ACTIVE_UID=65534\n", 0664, 0},
        {"another account's record", "ACTIVE_UID=65534\n", 0644, 65534},
    };
    for (const auto& c : cases) {
        write_seat(c.content, c.mode, c.owner);
        EXPECT_FALSE(user()) << c.name;
    }
    std::filesystem::remove(console_seat_file(sandbox.roots));
    EXPECT_FALSE(user()) << "no record";

    // A link to a good record is not followed.
    const auto target = sandbox.file("seat");
    std::ofstream(target) << "ACTIVE_UID=65534\n";
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, console_seat_file(sandbox.roots));
    EXPECT_FALSE(user()) << "a link";
}

}  // namespace
}  // namespace lumenvale::platform
