#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/src/local_pipe.h"

namespace lumenvale::platform {
namespace {

namespace fs = std::filesystem;

TEST(SameProgramPath, ComparesPathsAfterMakingThemAbsolute) {
    struct Case {
        const char* actual;
        const char* expected;
        bool same;
    };
    const fs::path here = fs::current_path();
    const Case cases[] = {
        {"/opt/lumenvale-host/lumenvale-host", "/opt/lumenvale-host/lumenvale-host", true},
        {"/opt/lumenvale-host/lumenvale-host", "/opt//lumenvale-host/./lumenvale-host", true},
        {"/opt/lumenvale-host/lumenvale-host", "/opt/x/../lumenvale-host/lumenvale-host", true},
        {"/opt/lumenvale-host/lumenvale-host", "/opt/Lumenvale-Host/lumenvale-host", false},
        {"/opt/lumenvale-host/lumenvale-host", "/opt/lumenvale-host/lumenvale-host.old", false},
        {"/opt/lumenvale-host/lumenvale-host", "", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_program_path(c.actual, c.expected), c.same)
            << c.actual << " vs " << c.expected;
    EXPECT_TRUE(same_program_path(here / "prog", "prog"));
}

TEST(SameProgramPath, ALinkInTheExpectedFoldersIsResolvedButNotTheFileItself) {
    std::string pattern = "/tmp/lv-same-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path top = pattern;
    fs::create_directories(top / "real");
    fs::create_directory_symlink(top / "real", top / "link");
    fs::create_symlink(top / "real" / "prog", top / "real" / "alias");
    EXPECT_TRUE(same_program_path(top / "real" / "prog", top / "link" / "prog"));
    EXPECT_FALSE(same_program_path(top / "real" / "prog", top / "real" / "alias"));
    fs::remove_all(top);
}

}  // namespace
}  // namespace lumenvale::platform
