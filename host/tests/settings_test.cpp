// settings.json: what reads as on, what a save writes and keeps, and that a failed save leaves
// the file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "host/src/store/settings.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/json.h"

namespace lumenvale::host {
namespace {

using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

// The accounts whose files are the service's: root, which writes every file of these tests.
const platform::Accounts owners{};

TEST(ConsoleSetting, ReadsAsTheTableSays) {
    struct Case {
        std::optional<std::string> file;  // none: no settings.json
        bool on;
    };
    const std::vector<Case> cases{
        {std::nullopt, false},
        {"", false},
        {"not json", false},
        {R"([true])", false},
        {R"({"console":"true"})", false},
        {R"({"console":1})", false},
        {R"({"console":null})", false},
        {R"({"other":true})", false},
        {R"({"console":false})", false},
        {R"({"console":true})", true},
        {" {\"theme\":\"dark\", \"console\": true }\n", true},
        {R"({"console":true} trailing)", false},
    };
    for (const Case& c : cases) {
        Sandbox sandbox;
        if (c.file) write_file(sandbox / "settings.json", *c.file);
        EXPECT_EQ(read_console_setting(sandbox.path(), owners), c.on) << c.file.value_or("<none>");
    }
}

TEST(ConsoleSetting, SaveWritesCompactObjectKeepingOtherKeys) {
    struct Case {
        std::optional<std::string> before;
        bool on;
        std::string after;
    };
    const std::vector<Case> cases{
        {std::nullopt, true, R"({"console":true})"},
        {"[1,2]", true, R"({"console":true})"},
        {"not json", false, R"({"console":false})"},
        {R"({"theme":"dark", "console":"yes", "n":[1, 2]})", false,
         R"({"console":false,"n":[1,2],"theme":"dark"})"},
        {R"({"console":false,"a":{"b":null}})", true, R"({"a":{"b":null},"console":true})"},
    };
    for (const Case& c : cases) {
        Sandbox sandbox;
        if (c.before) write_file(sandbox / "settings.json", *c.before);
        EXPECT_EQ(write_console_setting(sandbox.path(), owners, c.on), std::nullopt);
        EXPECT_EQ(read_file(sandbox / "settings.json"), c.after) << c.before.value_or("<none>");
        EXPECT_EQ(read_console_setting(sandbox.path(), owners), c.on);
    }
}

TEST(ConsoleSetting, FailedSaveLeavesSettingsAsTheyWere) {
    const std::string before = R"({"console":false,"keep":1})";
    for (const auto step :
         {FailingFileOps::Step::write, FailingFileOps::Step::flush, FailingFileOps::Step::rename}) {
        Sandbox sandbox;
        write_file(sandbox / "settings.json", before);
        FailingFileOps ops(step, EACCES);
        EXPECT_EQ(write_console_setting(sandbox.path(), owners, true, ops),
                  "can't save it: Permission denied (os error 13)");
        EXPECT_EQ(read_file(sandbox / "settings.json"), before);
        EXPECT_FALSE(read_console_setting(sandbox.path(), owners));
        // The next save overwrites the temporary file that was left behind.
        EXPECT_EQ(write_console_setting(sandbox.path(), owners, true), std::nullopt);
        EXPECT_EQ(read_file(sandbox / "settings.json"), R"({"console":true,"keep":1})");
    }
}

TEST(ConsoleSetting, SaveIntoAMissingFolderFailsWithTheSystemText) {
    Sandbox sandbox;
    EXPECT_EQ(write_console_setting(sandbox / "missing", owners, true),
              "can't save it: No such file or directory (os error 2)");
}

TEST(ConsoleSetting, AFileTheServiceDidNotWriteReadsAsOffAndIsNotKept) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& settings,
                           const std::filesystem::path& other)>
            plant;
        std::string why;
    };
    const std::string planted = R"({"console":true,"planted":1})";
    const std::vector<Case> cases{
        {"another account's file",
         [&](const auto& settings, const auto&) {
             write_file(settings, planted);
             ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
         },
         "not owned by SYSTEM or Administrators"},
        {"a link",
         [&](const auto& settings, const auto& other) {
             write_file(other, planted);
             std::filesystem::create_symlink(other, settings);
         },
         "it is a link"},
        {"a second name of a file elsewhere",
         [&](const auto& settings, const auto& other) {
             write_file(other, planted);
             ASSERT_EQ(::link(other.c_str(), settings.c_str()), 0);
         },
         "it has more than one name (a hard link)"},
        {"larger than any settings file the helper writes",
         [&](const auto& settings, const auto&) {
             write_file(settings, R"({"console":true,"x":")" + std::string(70'000, 'x') + R"("})");
         },
         "it is larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        const auto path = sandbox / "settings.json";
        const auto other = sandbox / "elsewhere";
        c.plant(path, other);
        std::vector<std::string> log;
        EXPECT_FALSE(read_console_setting(sandbox.path(), owners,
                                          [&](std::string_view line) { log.emplace_back(line); }));
        EXPECT_EQ(log, std::vector<std::string>{path.string() + " is ignored: " + c.why});
        // The next save starts afresh, and leaves any file behind the planted name alone.
        EXPECT_EQ(write_console_setting(sandbox.path(), owners, false), std::nullopt);
        EXPECT_EQ(read_file(path), R"({"console":false})");
        if (std::filesystem::exists(other)) {
            EXPECT_EQ(read_file(other), planted);
        }
    }
}

TEST(ConsoleSetting, WhateverIsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& part, const std::filesystem::path& other)>
            plant;
    };
    const std::vector<Case> cases{
        {"a file left by an earlier save",
         [](const auto& part, const auto&) { write_file(part, "half a save"); }},
        {"a named pipe",
         [](const auto& part, const auto&) { ASSERT_EQ(::mkfifo(part.c_str(), 0666), 0); }},
        {"a second name of a file elsewhere",
         [](const auto& part, const auto& other) {
             write_file(other, "elsewhere");
             ASSERT_EQ(::link(other.c_str(), part.c_str()), 0);
         }},
        {"a link to a file elsewhere",
         [](const auto& part, const auto& other) {
             write_file(other, "elsewhere");
             std::filesystem::create_symlink(other, part);
         }},
        {"a link to nowhere",
         [](const auto& part, const auto& other) { std::filesystem::create_symlink(other, part); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        const auto part = sandbox / "settings.json.part";
        const auto other = sandbox / "elsewhere";
        c.plant(part, other);
        const bool other_existed = std::filesystem::exists(other);
        EXPECT_EQ(write_console_setting(sandbox.path(), owners, true), std::nullopt);
        EXPECT_EQ(read_file(sandbox / "settings.json"), R"({"console":true})");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
        EXPECT_EQ(std::filesystem::exists(other), other_existed);
        if (other_existed) {
            EXPECT_EQ(read_file(other), "elsewhere");
        }
    }
}

TEST(ConsoleSettingStore, ConcurrentSavesNeverCorruptTheFile) {
    Sandbox sandbox;
    write_file(sandbox / "settings.json", R"({"console":false,"keep":"me"})");
    ConsoleSettingStore store(sandbox.path(), owners);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (store.save((t + i) % 2 == 0)) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string after = read_file(sandbox / "settings.json");
    EXPECT_TRUE(after == R"({"console":false,"keep":"me"})" ||
                after == R"({"console":true,"keep":"me"})")
        << after;
}

}  // namespace
}  // namespace lumenvale::host
