#include "platform/src/roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/tests/support/scoped_env.h"

namespace lumenvale::platform {
namespace {

using testing::ScopedEnv;

TEST(PlatformRoots, WithoutRootUsesTheMachineLayout) {
    ScopedEnv root("LV_ROOT", nullptr);
    ScopedEnv gid("LV_ADMIN_GID", nullptr);
    PlatformRoots roots = PlatformRoots::from_environment();
    EXPECT_TRUE(roots.sandbox.empty());
    EXPECT_EQ(roots.host_data_folder, "/var/lib/lumenvale-host");
    EXPECT_EQ(roots.daemon_folder, "/var/lib/lumenvale");
    EXPECT_EQ(roots.installed_host_program(), "/opt/lumenvale-host/lumenvale-host");
    EXPECT_EQ(roots.installed_daemon_program(), "/opt/lumenvale/lumenvaled");
    EXPECT_EQ(roots.pipe_path("lumenvale-host"), "/run/lumenvale/lumenvale-host");
    EXPECT_EQ(roots.hosts_file, "/etc/hosts");
    EXPECT_EQ(roots.downloads_folder("ada"), "/home/ada/Downloads");
    EXPECT_EQ(roots.local_app_data("ada"), "/home/ada/.local/share");
    EXPECT_EQ(roots.user_profile("root"), "/root");
    EXPECT_EQ(roots.accounts.local_system_uid, 0u);
    EXPECT_EQ(roots.accounts.administrators_gid, 0u);
}

TEST(PlatformRoots, WithRootEverythingLivesUnderIt) {
    ScopedEnv root("LV_ROOT", "/tmp/sandbox/");
    PlatformRoots roots = PlatformRoots::from_environment();
    EXPECT_EQ(roots.sandbox, "/tmp/sandbox");
    EXPECT_EQ(roots.host_data_folder, "/tmp/sandbox/ProgramData/LumenvaleHost");
    EXPECT_EQ(roots.daemon_folder, "/tmp/sandbox/ProgramData/Lumenvale");
    EXPECT_EQ(roots.installed_host_program(),
              "/tmp/sandbox/Program Files/Lumenvale Host/lumenvale-host");
    EXPECT_EQ(roots.installed_daemon_program(), "/tmp/sandbox/Program Files/Lumenvale/lumenvaled");
    EXPECT_EQ(roots.pipe_path("lumenvale-host-pairing"), "/tmp/sandbox/run/lumenvale-host-pairing");
    EXPECT_EQ(roots.windows_temp_folder, "/tmp/sandbox/Windows/Temp");
    EXPECT_EQ(roots.hosts_file, "/tmp/sandbox/Windows/System32/drivers/etc/hosts");
    EXPECT_EQ(roots.downloads_folder("root"), "/tmp/sandbox/Users/root/Downloads");
    EXPECT_EQ(roots.local_app_data("ada"), "/tmp/sandbox/Users/ada/AppData/Local");

    // Every location of the sandbox lies inside it.
    for (const auto& path :
         {roots.program_data, roots.host_data_folder, roots.daemon_folder, roots.program_files,
          roots.host_install_folder, roots.daemon_install_folder, roots.runtime_folder,
          roots.windows_folder, roots.windows_temp_folder, roots.hosts_file,
          roots.profiles_folder}) {
        EXPECT_EQ(path.string().rfind("/tmp/sandbox/", 0), 0u) << path;
    }
}

TEST(PlatformRoots, RelativeRootIsMadeAbsoluteAndEmptyRootIsIgnored) {
    {
        ScopedEnv root("LV_ROOT", "sandbox/../box");
        PlatformRoots roots = PlatformRoots::from_environment();
        EXPECT_TRUE(roots.sandbox.is_absolute());
        EXPECT_EQ(roots.sandbox.filename(), "box");
    }
    {
        ScopedEnv root("LV_ROOT", "");
        EXPECT_EQ(PlatformRoots::from_environment().runtime_folder, "/run/lumenvale");
    }
}

TEST(PlatformRoots, AdministratorsGroupComesFromTheEnvironment) {
    struct Case {
        const char* value;
        gid_t expected;
    };
    for (const Case& c :
         {Case{"1234", 1234}, Case{"", 0}, Case{"12x", 0}, Case{"-1", 0}, Case{nullptr, 0}}) {
        ScopedEnv gid("LV_ADMIN_GID", c.value);
        EXPECT_EQ(PlatformRoots::from_environment().accounts.administrators_gid, c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(Accounts, AdministratorsAreLocalSystemAndMembersOfTheGroup) {
    Accounts accounts;  // group 0
    EXPECT_TRUE(accounts.is_administrator(0));
    EXPECT_FALSE(accounts.is_administrator(65534));      // nobody, primary group nogroup
    EXPECT_FALSE(accounts.is_administrator(4'000'000));  // no such account
    accounts.administrators_gid = 65534;                 // nogroup
    EXPECT_TRUE(accounts.is_administrator(65534));
    EXPECT_FALSE(accounts.is_local_system(65534));
}

TEST(PartPath, ReplacesTheLastExtensionOrAddsOne) {
    struct Case {
        const char* path;
        const char* expected;
    };
    for (const Case& c : {
             Case{"lumenvale-host.setup", "lumenvale-host.part"},
             Case{"uninstall", "uninstall.part"},
             Case{"archive.tar.gz", "archive.tar.part"},
             // A dot in a folder's name is no extension of the file.
             Case{"/opt/v1.2/lumenvale-send", "/opt/v1.2/lumenvale-send.part"},
             // A name that only starts with a dot has no extension either.
             Case{"/tmp/.settings", "/tmp/.settings.part"},
         }) {
        EXPECT_EQ(part_path(c.path), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace lumenvale::platform
