// host.log: lines go in as they come, and the file is moved to host.old.log once it has grown
// past 1 MiB, even when that move fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "host/src/host_log.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

TEST(HostLog, AppendsLinesAsTheyCome) {
    Sandbox sandbox;
    write_file(sandbox / "host.log", "earlier\n");
    HostLogFile log(sandbox.path());
    log.write_line("2025-01-02 03:04:05 one\n");
    log.write_line("no feed");
    EXPECT_EQ(read_file(sandbox / "host.log"), "earlier\n2025-01-02 03:04:05 one\nno feed");
}

TEST(HostLog, RotatesOnlyOncePastOneMebibyte) {
    Sandbox sandbox;
    const std::string exactly(1'048'576, 'a');
    write_file(sandbox / "host.log", exactly);
    write_file(sandbox / "host.old.log", "oldest\n");
    HostLogFile log(sandbox.path());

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
    HostLogFile log(sandbox.path(), ops);
    log.write_line("next\n");
    EXPECT_EQ(read_file(sandbox / "host.log"), big + "next\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox / "host.old.log"));
}

TEST(HostLog, DropsLinesWhileTheFileCannotBeOpenedAndRetries) {
    Sandbox sandbox;
    const auto folder = sandbox / "data";
    HostLogFile log(folder);  // the folder does not exist yet
    EXPECT_FALSE(log.is_open());
    log.write_line("lost\n");
    std::filesystem::create_directory(folder);
    log.write_line("kept\n");
    EXPECT_EQ(read_file(folder / "host.log"), "kept\n");
}

TEST(HostLog, CopierSplitsThePipeIntoLines) {
    Sandbox sandbox;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    HostLogFile log(sandbox.path());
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
