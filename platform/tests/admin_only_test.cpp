#include "platform/src/admin_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

namespace fs = std::filesystem;
using testing::other_uid;
using testing::read_file;
using testing::run_as;
using testing::Sandbox;

struct Info {
    mode_t mode = 0;
    uid_t owner = 0;
};

Info info_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {static_cast<mode_t>(info.st_mode & 07777), info.st_uid};
}

// Grants `uid` full access through an extended access entry (a POSIX access ACL).
void widen_with_acl(const fs::path& path, uid_t uid) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2, undefined = 0xffffffff;
    const Entry entries[] = {{0x01, 7, undefined},   // owner
                             {0x02, 7, uid},         // named user
                             {0x04, 5, undefined},   // owning group
                             {0x10, 7, undefined},   // mask
                             {0x20, 0, undefined}};  // others
    std::vector<char> value(sizeof version + sizeof entries);
    std::memcpy(value.data(), &version, sizeof version);
    std::memcpy(value.data() + sizeof version, entries, sizeof entries);
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << std::strerror(errno);
}

bool has_acl(const fs::path& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string folder_failure(const fs::path& folder, const Accounts& accounts = {}) {
    auto checked = check_service_folder(folder, accounts);
    return checked ? std::string("ok") : service_folder_failure(folder, checked.error());
}

TEST(ServiceFolder, MissingFolderAndParentAreCreatedAdminOnly) {
    Sandbox sandbox;
    const fs::path folder = sandbox.roots.host_data_folder;  // ProgramData is missing too
    ASSERT_TRUE(check_service_folder(folder, sandbox.roots.accounts).has_value());
    EXPECT_EQ(info_of(folder).mode, 0700u);
    EXPECT_EQ(info_of(folder).owner, 0u);
    EXPECT_TRUE(fs::is_directory(sandbox.roots.program_data));
    EXPECT_NE(info_of(sandbox.roots.program_data).mode, 0700u);  // ordinary permissions
    // A second check of the same folder is fine.
    EXPECT_TRUE(check_service_folder(folder, sandbox.roots.accounts).has_value());
}

TEST(ServiceFolder, AnExistingWidenedFolderIsNarrowedAgain) {
    Sandbox sandbox;
    const fs::path folder = service_folder(sandbox.roots);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    widen_with_acl(folder, other_uid);
    ASSERT_TRUE(check_service_folder(folder, sandbox.roots.accounts).has_value());
    EXPECT_EQ(info_of(folder).mode, 0700u);
    EXPECT_FALSE(has_acl(folder));
}

TEST(ServiceFolder, RefusalTable) {
    Sandbox sandbox;
    const fs::path good = sandbox.file("good");
    fs::create_directory(good);
    ::chmod(good.c_str(), 0700);

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string error;  // after "can't use <folder>: "
        Accounts accounts = {};
    };
    const Case cases[] = {
        {"a link to a safe folder",
         [&](const fs::path& p) { fs::create_directory_symlink(good, p); },
         "the service folder is a link"},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(sandbox.file("none"), p); },
         "the service folder is a link"},
        {"a plain file", [](const fs::path& p) { write_file(p, "x"); },
         "the service folder is a link"},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "the service folder is a link"},
        {"a folder owned by another account",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
             ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
         },
         "not owned by SYSTEM or Administrators"},
        {"a folder under a file",
         [&](const fs::path&) { write_file(sandbox.file("blocker"), "x"); },
         "Not a directory (os error 20)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path folder = std::string(c.what) == "a folder under a file"
                              ? sandbox.file("blocker") / "folder"
                              : sandbox.file("case" + std::to_string(++n));
        c.make(folder);
        EXPECT_EQ(folder_failure(folder, c.accounts),
                  "can't use " + folder.string() + ": " + c.error);
    }
    // Nothing refused was changed: the linked folder and the foreign one keep their modes.
    EXPECT_EQ(info_of(good).mode, 0700u);
    EXPECT_EQ(info_of(sandbox.file("case5")).mode, 0755u);
    EXPECT_EQ(info_of(sandbox.file("case5")).owner, other_uid);
}

TEST(ServiceFolder, ANamedFolderOthersMayWriteToIsRefusedUnchanged) {
    Sandbox sandbox;
    struct Case {
        const char* what;
        mode_t mode;
        gid_t group;
        bool acl = false;
        bool refused;
    };
    // The administrators' group is 0 here.
    const Case cases[] = {
        {"shared by everyone, like a temporary folder", 01777, 0, false, true},
        {"writable by everyone", 0777, 0, false, true},
        {"writable by another group", 0770, 65534, false, true},
        {"writable by another account through an access entry", 0770, 0, true, true},
        {"writable by the administrators' group", 0770, 0, false, false},
        {"readable by everyone", 0755, 0, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = sandbox.file("named" + std::to_string(++n));
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, c.group), 0);
        if (c.acl) widen_with_acl(folder, other_uid);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const mode_t before = info_of(folder).mode;
        auto checked = check_service_folder(folder, sandbox.roots.accounts, FolderOrigin::named);
        if (c.refused) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(service_folder_failure(folder, checked.error()),
                      "can't use " + folder.string() +
                          ": other accounts can write to it: use a folder of its own");
            EXPECT_EQ(info_of(folder).mode, before);
        } else {
            ASSERT_TRUE(checked.has_value()) << checked.error().text();
            EXPECT_EQ(info_of(folder).mode, 0700u);
        }
        // The service's own folder in the same state is narrowed instead.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_TRUE(check_service_folder(folder, sandbox.roots.accounts).has_value());
        EXPECT_EQ(info_of(folder).mode, 0700u);
    }
}

TEST(ServiceFolder, AFolderOwnedByAnAdministratorIsAccepted) {
    Sandbox sandbox;
    const fs::path folder = sandbox.file("folder");
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), other_uid, other_uid), 0);
    EXPECT_EQ(folder_failure(folder, Accounts{.administrators_gid = 65534}), "ok");
    EXPECT_EQ(info_of(folder).mode, 0700u);
    EXPECT_EQ(info_of(folder).owner, other_uid);  // the owner stays as it is
}

TEST(KeyFile, RefusalTable) {
    Sandbox sandbox;
    const fs::path key = sandbox.file("key-good");
    write_file(key, "secret");
    ::chmod(key.c_str(), 0600);

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string error;
        bool not_found = false;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)", true},
        {"a link to a valid key", [&](const fs::path& p) { fs::create_symlink(key, p); },
         "unsafe key file"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "unsafe key file"},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "unsafe key file"},
        {"owned by another account",
         [](const fs::path& p) {
             write_file(p, "secret");
             ::chmod(p.c_str(), 0644);
             ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
         },
         "not owned by SYSTEM or Administrators"},
        {"a second name of a file elsewhere",
         [&](const fs::path& p) {
             write_file(sandbox.file("elsewhere"), "secret");
             ::chmod(sandbox.file("elsewhere").c_str(), 0666);
             ASSERT_EQ(::link(sandbox.file("elsewhere").c_str(), p.c_str()), 0);
         },
         "unsafe key file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = sandbox.file("key" + std::to_string(++n));
        c.make(path);
        auto opened = check_key_file(path, sandbox.roots.accounts);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().text(), c.error);
        EXPECT_EQ(opened.error().is_not_found(), c.not_found);
    }
    // Refused files are left as they were, and so is the file behind a second name.
    EXPECT_EQ(info_of(sandbox.file("key5")).mode, 0644u);
    EXPECT_EQ(info_of(sandbox.file("elsewhere")).mode, 0666u);
}

// What `open_protected_file` takes as the service's own file, for reading and for appending.
TEST(ProtectedFile, OnlyAPlainFileOfTheAdministratorsWithOneNameIsOpened) {
    Sandbox sandbox;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<FileRefusal> refused;  // none: opened
        Accounts accounts = {};
    };
    const fs::path good = sandbox.file("good");
    write_file(good, "data");
    const Case cases[] = {
        {"a plain file of root", [](const fs::path& p) { write_file(p, "data"); }, std::nullopt},
        {"a plain file of an administrator",
         [](const fs::path& p) {
             write_file(p, "data");
             ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
         },
         std::nullopt, Accounts{.administrators_gid = 65534}},
        {"a link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); },
         FileRefusal::link},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         FileRefusal::link},
        {"another account's file",
         [](const fs::path& p) {
             write_file(p, "data");
             ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
         },
         FileRefusal::foreign_owner},
        {"another account's named pipe",
         [](const fs::path& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
         },
         FileRefusal::foreign_owner},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, FileRefusal::folder},
        {"a named pipe of root (never waited on)",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         FileRefusal::not_plain_file},
        {"a hard link", [&](const fs::path& p) { ASSERT_EQ(::link(good.c_str(), p.c_str()), 0); },
         FileRefusal::several_names},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = sandbox.file("file" + std::to_string(++n));
        c.make(path);
        for (const FileAccess access : {FileAccess::read, FileAccess::append}) {
            auto opened = open_protected_file(path, c.accounts, access);
            if (c.refused) {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error().refusal, c.refused);
                EXPECT_EQ(opened.error().text(), refusal_text(*c.refused));
                continue;
            }
            ASSERT_TRUE(opened.has_value()) << opened.error().text();
            if (access == FileAccess::append) {
                ASSERT_EQ(::write(opened->get(), "+", 1), 1);
            } else {
                char buffer[8] = {};
                EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 4);
            }
        }
        if (!c.refused) {
            EXPECT_EQ(read_file(path), "data+");
        }
    }
    EXPECT_EQ(read_file(good), "data");  // nothing reached the file behind the link and the name
    auto missing = open_protected_file(sandbox.file("missing"), {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(KeyFile, AGoodKeyIsOpenedAndNarrowedAgain) {
    Sandbox sandbox;
    const fs::path key = sandbox.file("key");
    write_file(key, "0123abcd");
    ::chmod(key.c_str(), 0644);
    widen_with_acl(key, other_uid);
    auto opened = check_key_file(key, sandbox.roots.accounts);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    char buffer[16] = {};
    EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "0123abcd");
    EXPECT_EQ(info_of(key).mode, 0600u);
    EXPECT_FALSE(has_acl(key));
}

TEST(ProtectedFile, IsCreatedNewAndAdminOnly) {
    Sandbox sandbox;
    const fs::path path = sandbox.file("identity");
    auto created = create_protected_file(path, sandbox.roots.accounts);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    ASSERT_EQ(::write(created->get(), "abc", 3), 3);
    EXPECT_EQ(info_of(path).mode, 0600u);
    EXPECT_EQ(info_of(path).owner, 0u);
    EXPECT_EQ(read_file(path), "abc");
}

TEST(ProtectedFile, NothingExistingIsTouched) {
    Sandbox sandbox;
    const fs::path existing = sandbox.file("existing");
    write_file(existing, "keep");
    auto again = create_protected_file(existing, sandbox.roots.accounts);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "File exists (os error 17)");
    EXPECT_EQ(read_file(existing), "keep");

    // A dangling link does not lead the new file elsewhere.
    const fs::path link = sandbox.file("link");
    fs::create_symlink(sandbox.file("elsewhere"), link);
    auto through = create_protected_file(link, sandbox.roots.accounts);
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().os.code, EEXIST);
    EXPECT_FALSE(fs::exists(sandbox.file("elsewhere")));
}

TEST(ProtectedFile, AFileThatCannotBeProtectedDoesNotRemain) {
    Sandbox sandbox;
    const fs::path folder = sandbox.file("open");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    const fs::path path = folder / "identity";
    // Another account may create the file but cannot give it to LocalSystem.
    int result = run_as(other_uid, [&] {
        auto created = create_protected_file(path, Accounts{});
        if (created) return 1;
        return created.error().os.code == EPERM ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace lumenvale::platform
