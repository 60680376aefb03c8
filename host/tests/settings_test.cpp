// settings.json: what reads as on, what a save writes and keeps, and that a failed save leaves
// the file as it was.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/settings.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/json.h"

namespace lumenvale::host {
namespace {

using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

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
        EXPECT_EQ(read_console_setting(sandbox.path()), c.on) << c.file.value_or("<none>");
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
        EXPECT_EQ(write_console_setting(sandbox.path(), c.on), std::nullopt);
        EXPECT_EQ(read_file(sandbox / "settings.json"), c.after) << c.before.value_or("<none>");
        EXPECT_EQ(read_console_setting(sandbox.path()), c.on);
    }
}

TEST(ConsoleSetting, FailedSaveLeavesSettingsAsTheyWere) {
    const std::string before = R"({"console":false,"keep":1})";
    for (const auto step : {FailingFileOps::Step::write, FailingFileOps::Step::rename}) {
        Sandbox sandbox;
        write_file(sandbox / "settings.json", before);
        FailingFileOps ops(step, EACCES);
        EXPECT_EQ(write_console_setting(sandbox.path(), true, ops),
                  "can't save it: Permission denied (os error 13)");
        EXPECT_EQ(read_file(sandbox / "settings.json"), before);
        EXPECT_FALSE(read_console_setting(sandbox.path()));
        // The next save overwrites the temporary file that was left behind.
        EXPECT_EQ(write_console_setting(sandbox.path(), true), std::nullopt);
        EXPECT_EQ(read_file(sandbox / "settings.json"), R"({"console":true,"keep":1})");
    }
}

TEST(ConsoleSetting, SaveIntoAMissingFolderFailsWithTheSystemText) {
    Sandbox sandbox;
    EXPECT_EQ(write_console_setting(sandbox / "missing", true),
              "can't save it: No such file or directory (os error 2)");
}

TEST(ConsoleSettingStore, ConcurrentSavesNeverCorruptTheFile) {
    Sandbox sandbox;
    write_file(sandbox / "settings.json", R"({"console":false,"keep":"me"})");
    ConsoleSettingStore store(sandbox.path());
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
