// host.log: lines go in as they come, and the file is moved to host.old.log once it has grown
// past 1 MiB, even when that move fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "host/src/store/host_log.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/log_line.h"

namespace lumenvale::host {
namespace {

using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

// The accounts whose files are the service's: root, which writes every file of these tests.
const platform::Accounts owners{};

TEST(HostLog, LinesBeginWithTheUtcSecondRoundedDown) {
    using namespace std::chrono;
    // 2 January 2025, 03:04:05.9 UTC.
    const base::UtcTime at =
        sys_days{year{2025} / January / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{900};
    EXPECT_EQ(base::format_log_line(at, "the service started"),
              "2025-01-02 03:04:05 the service started\n");
    EXPECT_EQ(base::format_log_line(base::UtcTime{seconds{-5}}, "early"),
              "1970-01-01 00:00:00 early\n");
}

TEST(HostLog, AppendsLinesAsTheyCome) {
    Sandbox sandbox;
    write_file(sandbox / "host.log", "earlier\n");
    HostLogFile log(sandbox.path(), owners);
    log.write_line("2025-01-02 03:04:05 one\n");
    log.write_line("no feed");
    EXPECT_EQ(read_file(sandbox / "host.log"), "earlier\n2025-01-02 03:04:05 one\nno feed");
}

TEST(HostLog, RotatesOnlyOncePastOneMebibyte) {
    Sandbox sandbox;
    const std::string exactly(1'048'576, 'a');
    write_file(sandbox / "host.log", exactly);
    write_file(sandbox / "host.old.log", "oldest\n");
    HostLogFile log(sandbox.path(), owners);

    log.write_line("b\n");  // 1 MiB exactly stays in use
    EXPECT_EQ(read_file(sandbox / "host.log"), exactly + "b\n");
    EXPECT_EQ(read_file(sandbox / "host.old.log"), "oldest\n");

    log.write_line("c\n");  // past 1 MiB: the old file moves aside, replacing host.old.log
    EXPECT_EQ(read_file(sandbox / "host.log"), "c\n");
    EXPECT_EQ(read_file(sandbox / "host.old.log"), exactly + "b\n");
}

TEST(HostLog, FailedRotationKeepsWritingToHostLog) {
    Sandbox sandbox;
    const std::string big(1'048'577, 'a');
    write_file(sandbox / "host.log", big);
    FailingFileOps ops(FailingFileOps::Step::rename);
    HostLogFile log(sandbox.path(), owners, ops);
    log.write_line("next\n");
    EXPECT_EQ(read_file(sandbox / "host.log"), big + "next\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox / "host.old.log"));
}

TEST(HostLog, DropsLinesWhileTheFileCannotBeOpenedAndRetries) {
    Sandbox sandbox;
    const auto folder = sandbox / "data";
    HostLogFile log(folder, owners);  // the folder does not exist yet
    EXPECT_FALSE(log.is_open());
    log.write_line("lost\n");
    std::filesystem::create_directory(folder);
    log.write_line("kept\n");
    EXPECT_EQ(read_file(folder / "host.log"), "kept\n");
}

TEST(HostLog, WhatIsNotTheServicesLogIsReplacedNotWrittenThrough) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& other)>
            plant;
    };
    const std::vector<Case> cases{
        {"another account's file",
         [](const auto& log, const auto&) {
             write_file(log, "planted\n");
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }},
        {"a link to a file elsewhere",
         [](const auto& log, const auto& other) {
             write_file(other, "elsewhere\n");
             std::filesystem::create_symlink(other, log);
         }},
        {"a second name of a file elsewhere",
         [](const auto& log, const auto& other) {
             write_file(other, "elsewhere\n");
             ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
         }},
        {"a named pipe (never waited on)",
         [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        const auto path = sandbox / "host.log";
        const auto other = sandbox / "elsewhere";
        c.plant(path, other);
        HostLogFile log(sandbox.path(), owners);
        log.write_line("line\n");
        EXPECT_EQ(read_file(path), "line\n");
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
        if (std::filesystem::exists(other)) {
            EXPECT_EQ(read_file(other), "elsewhere\n");
        }
    }
}

TEST(HostLog, CopierSplitsThePipeIntoLines) {
    Sandbox sandbox;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    HostLogFile log(sandbox.path(), owners);
    std::thread copier([&] { copy_service_log(fds[0], log); });
    const auto put = [&](std::string_view bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    put("first li");
    put("ne\nsecond\nthi");
    put("rd without feed");
    ::close(fds[1]);
    copier.join();
    EXPECT_EQ(read_file(sandbox / "host.log"), "first line\nsecond\nthird without feed");
}

}  // namespace
}  // namespace lumenvale::host
