// The Downloads folder: which folder a user-dirs file names, and the file operations that never
// follow a link or replace an existing file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/src/downloads.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, DownloadFolderTable) {
    const fs::path home = "/home/ann";
    struct Case {
        std::string text;
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases{
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"",
         "/home/ann/Téléchargements"},
        {"XDG_DOWNLOAD_DIR=\"/data/in box\"\n", "/data/in box"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/a\\\"b\"\n", "/home/ann/a\"b"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},         // switched off
        {"XDG_DOWNLOAD_DIR=\"$HOMEx/y\"\n", std::nullopt},       // not the home variable
        {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", std::nullopt},  // neither home nor absolute
        {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRS=\"$HOME/other\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", "/home/ann/two"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(download_dir_from_user_dirs(c.text, home), c.folder);
    }
}

TEST(UserDirs, FindsAndCreatesTheFolderOfTheRunningAccount) {
    testing::Sandbox sandbox;
    const fs::path profile = sandbox.roots.user_profile("root");
    fs::create_directories(profile / ".config");
    auto found = find_downloads_folder(sandbox.roots);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, profile / "Downloads");
    EXPECT_TRUE(fs::is_directory(*found));

    std::ofstream(profile / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Inbox\"\n";
    found = find_downloads_folder(sandbox.roots);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, profile / "Inbox");
    EXPECT_TRUE(fs::is_directory(*found));
}

TEST(DownloadsDirectory, NewFilesNeverFollowOrReplace) {
    testing::Sandbox sandbox;
    const fs::path folder = sandbox.file("Downloads");
    fs::create_directories(folder);
    const fs::path victim = sandbox.file("victim");
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, folder / ".lumenvale-link.part");
    std::ofstream(folder / "taken") << "old";

    auto dir = DownloadsDirectory::open(folder);
    ASSERT_TRUE(dir.has_value());

    // A link (even a dangling one) in the way: the creation fails and the target is untouched.
    auto through_link = dir->create_new_file(".lumenvale-link.part");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().code, EEXIST);
    fs::create_symlink(sandbox.file("nowhere"), folder / "dangling");
    EXPECT_FALSE(dir->create_new_file("dangling").has_value());
    EXPECT_FALSE(fs::exists(sandbox.file("nowhere")));
    EXPECT_EQ(testing::read_file(victim), "precious");

    auto made = dir->create_new_file("new.part");
    ASSERT_TRUE(made.has_value());
    struct stat info {};
    ASSERT_EQ(::fstat(made->get(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_TRUE(write_all(made->get(), base::as_bytes("fresh")).has_value());

    // A rename onto an existing name fails with EEXIST and leaves both files as they were.
    auto clash = dir->rename_no_replace("new.part", "taken");
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().code, EEXIST);
    EXPECT_EQ(testing::read_file(folder / "taken"), "old");
    ASSERT_TRUE(dir->rename_no_replace("new.part", "kept").has_value());
    EXPECT_EQ(testing::read_file(folder / "kept"), "fresh");
    EXPECT_FALSE(fs::exists(folder / "new.part"));

    // The folder replaced by a link after opening: names still resolve in the opened folder.
    fs::rename(folder, sandbox.file("moved"));
    fs::create_directories(sandbox.file("elsewhere"));
    fs::create_symlink(sandbox.file("elsewhere"), folder);
    ASSERT_TRUE(dir->create_new_file("late").has_value());
    EXPECT_TRUE(fs::exists(sandbox.file("moved") / "late"));
    EXPECT_FALSE(fs::exists(sandbox.file("elsewhere") / "late"));
}

// Only a folder of this account (or the superuser) that no other account can write is used,
// whether it is named directly or through a link.
TEST(DownloadsDirectory, OnlyAFolderOfThisAccountThatOthersCannotWriteIsOpened) {
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool through_link;
        std::string refusal;  // empty: opened
    };
    const Case cases[] = {
        {"this account's folder", ::geteuid(), 0700, false, ""},
        {"a link to this account's folder", ::geteuid(), 0755, true, ""},
        {"another account's folder", testing::other_uid, 0700, false,
         "the folder belongs to another account"},
        {"a link to another account's folder", testing::other_uid, 0777, true,
         "the folder belongs to another account"},
        {"a folder everyone may write", ::geteuid(), 0777, false,
         "other accounts can write to the folder"},
        {"a link to a shared folder with the sticky bit", 0, 01777, true,
         "other accounts can write to the folder"},
        {"a folder its group may write", ::geteuid(), 0770, false,
         "other accounts can write to the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Sandbox sandbox;
        const fs::path target = sandbox.file("target");
        fs::create_directory(target);
        ASSERT_EQ(::chown(target.c_str(), c.owner, testing::other_uid), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        fs::path folder = target;
        if (c.through_link) {
            folder = sandbox.file("Downloads");
            fs::create_directory_symlink(target, folder);
        }
        auto dir = DownloadsDirectory::open(folder);
        if (c.refusal.empty()) {
            EXPECT_TRUE(dir.has_value()) << dir.error().text();
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().text(), c.refusal);
        }
    }
}

TEST(DownloadsDirectory, ListsEntriesWithoutFollowingLinks) {
    testing::Sandbox sandbox;
    const fs::path folder = sandbox.file("d");
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "plain") << "x";
    fs::create_symlink(folder / "sub", folder / "link");
    ::mkfifo((folder / "fifo").c_str(), 0600);
    auto dir = DownloadsDirectory::open(folder);
    ASSERT_TRUE(dir.has_value());
    auto entries = dir->list();
    ASSERT_TRUE(entries.has_value());
    std::map<std::string, EntryKind> kinds;
    for (const auto& entry : *entries) kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"plain", EntryKind::file},
                                                       {"sub", EntryKind::folder},
                                                       {"link", EntryKind::link},
                                                       {"fifo", EntryKind::other}}));
}

TEST(ZoneMark, WrittenOnAnOpenFileAndReadBack) {
    testing::Sandbox sandbox;
    const fs::path file = sandbox.file("marked");
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(set_zone_mark(fd.get(), "[ZoneTransfer]\r\nZoneId=3\r\n").has_value());
    auto mark = read_zone_mark(file);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(*mark, std::optional<std::string>("[ZoneTransfer]\r\nZoneId=3\r\n"));
    std::ofstream(sandbox.file("plain")) << "x";
    auto none = read_zone_mark(sandbox.file("plain"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace lumenvale::platform
