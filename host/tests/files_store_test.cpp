// Saving received files into a real Downloads folder: hidden temporary files, keeping under the
// safe name with numbering, the zone mark, discarding, and the sweep of leftovers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "host/src/files/files_store.h"
#include "host/tests/support/sandbox.h"
#include "platform/src/downloads.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Sandbox;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::unique_ptr<DownloadsFolder> store_for(const fs::path& folder, bool sweep = false) {
    auto store = DownloadsFolder::create(folder, sweep, true);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
}

std::string save(DownloadStore& store, std::string_view name, std::string_view content) {
    auto file = store.open(name, content.size());
    EXPECT_TRUE(file.has_value());
    if (!file) return "";
    EXPECT_TRUE((*file)->write(base::as_bytes(content)).has_value());
    auto kept = (*file)->keep();
    EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error());
    return kept ? *kept : "";
}

TEST(DownloadsStore, WritesHiddenThenKeepsUnderTheSafeNameWithTheZoneMark) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    auto store = store_for(folder);

    auto file = store->open("..\\..\\evil.exe", 6);
    ASSERT_TRUE(file.has_value());
    // While it is being written only a hidden temporary file of this account's alone exists.
    auto names = names_in(folder);
    ASSERT_EQ(names.size(), 1u);
    const std::string temporary = *names.begin();
    EXPECT_TRUE(temporary.starts_with(".lumenvale-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(temporary.ends_with(".part"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / temporary).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_TRUE((*file)->write(base::as_bytes("MZ")).has_value());
    ASSERT_TRUE((*file)->write(base::as_bytes("data")).has_value());
    auto kept = (*file)->keep();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, "evil.exe");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"evil.exe"});
    EXPECT_EQ(read_file(folder / "evil.exe"), "MZdata");
    auto mark = platform::read_zone_mark(folder / "evil.exe");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(*mark, std::optional<std::string>("[ZoneTransfer]\r\nZoneId=3\r\n"));
    EXPECT_EQ(mark->value().size(), 26u);

    // Once kept, the file is closed.
    EXPECT_EQ((*file)->write(base::as_bytes("x")).error(), "The file was closed.");
    EXPECT_EQ((*file)->keep().error(), "The file was closed.");
    file->reset();
    EXPECT_EQ(names_in(folder), std::set<std::string>{"evil.exe"});
}

TEST(DownloadsStore, ClashesAreNumberedAndExistingFilesUntouched) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    testing::write_file(folder / "photo.jpg", "one");
    testing::write_file(folder / "photo (2).jpg", "two");
    auto store = store_for(folder);
    EXPECT_EQ(save(*store, "photo.jpg", "three"), "photo (3).jpg");
    EXPECT_EQ(read_file(folder / "photo.jpg"), "one");
    EXPECT_EQ(read_file(folder / "photo (2).jpg"), "two");
    EXPECT_EQ(read_file(folder / "photo (3).jpg"), "three");
    // A link at the wanted name counts as taken and is not followed.
    fs::create_symlink(sandbox / "outside", folder / "note.txt");
    EXPECT_EQ(save(*store, "note.txt", "n"), "note (2).txt");
    EXPECT_FALSE(fs::exists(sandbox / "outside"));
}

TEST(DownloadsStore, EveryNameTaken) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    testing::write_file(folder / "a.txt", "");
    for (int n = 2; n <= 9999; ++n)
        testing::write_file(folder / ("a (" + std::to_string(n) + ").txt"), "");
    auto store = store_for(folder);
    auto file = store->open("a.txt", 1);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->write(base::as_bytes("x")).has_value());
    EXPECT_EQ((*file)->keep().error(), "Couldn't save it in Downloads: every name is taken");
    EXPECT_EQ(names_in(folder).size(), 9999u);  // no temporary file left
}

TEST(DownloadsStore, DiscardedFilesLeaveNothing) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    auto store = store_for(folder);
    {
        auto file = store->open("gone.bin", 3);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE((*file)->write(base::as_bytes("abc")).has_value());
        EXPECT_EQ(names_in(folder).size(), 1u);
    }
    EXPECT_TRUE(names_in(folder).empty());
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A file of several writeback steps is made durable along the way by a thread with a descriptor
// of its own: keeping gives exactly the bytes written and leaves no descriptor open, discarding
// leaves nothing in the folder.
TEST(DownloadsStore, LargeFilesKeepTheirBytesAndLeaveNoDescriptorOpen) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    auto store = store_for(folder);
    std::string content(20 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "discarded");
        const std::size_t before = open_descriptors();
        {
            auto file = store->open("large.bin", content.size());
            ASSERT_TRUE(file.has_value());
            for (std::size_t at = 0; at < content.size(); at += 65536) {
                ASSERT_TRUE(
                    (*file)->write(base::as_bytes(std::string_view(content).substr(at, 65536))));
            }
            if (keep) {
                auto kept = (*file)->keep();
                ASSERT_TRUE(kept.has_value()) << kept.error();
                EXPECT_EQ(*kept, "large.bin");
                EXPECT_EQ(open_descriptors(), before);
            }
        }
        if (keep) {
            EXPECT_EQ(names_in(folder), std::set<std::string>{"large.bin"});
            EXPECT_TRUE(read_file(folder / "large.bin") == content);
            fs::remove(folder / "large.bin");
        } else {
            EXPECT_TRUE(names_in(folder).empty());
        }
    }
}

TEST(DownloadsStore, FailuresNameTheFolder) {
    Sandbox sandbox;
    EXPECT_EQ(DownloadsFolder::create(sandbox / "Missing", false, true).error(),
              "Couldn't save it in Missing: No such file or directory (os error 2)");
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    auto store = store_for(folder);
    auto file = store->open("ok.txt", 1);
    ASSERT_TRUE(file.has_value());
    // The temporary file vanished under it: keeping fails with the system's text.
    for (const auto& name : names_in(folder)) fs::remove(folder / name);
    auto kept = (*file)->keep();
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(),
              "Couldn't save it in Downloads: No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(DownloadsStore, SweepRemovesOnlyOldLeftoversOfThisAccount) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "Downloads";
    fs::create_directories(folder);
    const auto age = [&](const std::string& name, std::chrono::hours hours_ago) {
        const auto when = std::chrono::system_clock::now() - hours_ago;
        const timespec times[2] = {
            {std::chrono::system_clock::to_time_t(when), 0},
            {std::chrono::system_clock::to_time_t(when), 0},
        };
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const std::string old_leftover = ".lumenvale-4242-1700000000000000000-0.part";
    const std::string young_leftover = ".lumenvale-4242-1700000000000000000-1.part";
    const std::string other_account = ".lumenvale-4242-1700000000000000000-2.part";
    const std::string folder_named_so = ".lumenvale-4242-1700000000000000000-3.part";
    const std::string link_named_so = ".lumenvale-4242-1700000000000000000-4.part";
    const std::string future = ".lumenvale-4242-1700000000000000000-5.part";
    for (const auto& name :
         {old_leftover, young_leftover, other_account, future, std::string("x.part"),
          std::string(".lumenvale-.part"), std::string(".lumenvale-old.txt")})
        testing::write_file(folder / name, "leftover");
    ASSERT_EQ(::chown((folder / other_account).c_str(), 65534, 65534), 0);
    fs::create_directories(folder / folder_named_so);
    fs::create_symlink(sandbox / "target", folder / link_named_so);
    testing::write_file(sandbox / "target", "not mine to delete");
    for (const auto& name :
         {old_leftover, other_account, folder_named_so, link_named_so, std::string("x.part"),
          std::string(".lumenvale-.part"), std::string(".lumenvale-old.txt")})
        age(name, std::chrono::hours(25));
    age(young_leftover, std::chrono::hours(1));
    age(future, std::chrono::hours(-48));

    auto before = names_in(folder);
    auto store = store_for(folder, /*sweep=*/true);
    auto after = names_in(folder);
    before.erase(old_leftover);
    before.erase(".lumenvale-.part");  // also of the temporary form: prefix and ending
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(sandbox / "target"), "not mine to delete");

    // A store made without the sweep touches nothing.
    age(young_leftover, std::chrono::hours(30));
    auto unswept = store_for(folder, /*sweep=*/false);
    EXPECT_TRUE(fs::exists(folder / young_leftover));
}

}  // namespace
}  // namespace lumenvale::host
