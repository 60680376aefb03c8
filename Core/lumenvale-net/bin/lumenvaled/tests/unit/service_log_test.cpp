// The service's log and the fatal exit, each in a child process of its own (they change the
// process's standard error and end it): lines with their UTC stamp, the rotation past 1 MiB,
// standard error after the redirection has ended, and an exit that runs no static destructors
// while another thread still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "lumenvale-net/bin/lumenvaled/program.h"
#include "lumenvale-net/src/daemon_log.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::daemon {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_file;

std::string read_all(int fd) {
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

// Runs `body` in a child with standard error on a pipe: the exit status and what it wrote there.
template <typename Body>
std::pair<int, std::string> in_child(Body body) {
    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(err[0]);
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[1]);
        body();
        std::_Exit(0);
    }
    ::close(err[1]);
    std::string text = read_all(err[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

class ServiceLog : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST(LogFileLine, StampsTheUtcTimeZeroPadded) {
    using namespace std::chrono;
    const sys_seconds time = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
    EXPECT_EQ(log_file_line(time, "lumenvaled: x"), "2024-03-05 07:08:09Z lumenvaled: x\n");
}

TEST_F(ServiceLog, LinesGoToTheFileAndTheOldOneIsRenamedPast1MiB) {
    std::ofstream(folder / "lumenvaled.log") << std::string(log_rotate_bytes + 1, 'o');
    auto [status, err] = in_child([&] {
        if (!start_log_redirect(folder)) std::_Exit(3);
        net::stderr_log().line("lumenvaled: one");
        std::fputs("lumenvaled: two\r\n", stderr);
        stop_log_redirect();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(fs::file_size(folder / "lumenvaled.old.log"), log_rotate_bytes + 1);
    EXPECT_TRUE(std::regex_match(read_file(folder / "lumenvaled.log"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ lumenvaled: one
\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ lumenvaled: two
)"))) << read_file(folder / "lumenvaled.log");
}

// After the redirection has ended, standard error is the null device: never a closed descriptor
// (which a later open would take over), never the pipe nobody drains any more (a writer would
// block once it is full).
TEST_F(ServiceLog, StandardErrorAfterTheRedirectionNeverBlocks) {
    auto [status, err] = in_child([&] {
        if (!start_log_redirect(folder)) std::_Exit(3);
        stop_log_redirect();
        struct stat info {};
        if (::fstat(STDERR_FILENO, &info) != 0) std::_Exit(4);
        if (!S_ISCHR(info.st_mode) || info.st_rdev != ::makedev(1, 3)) std::_Exit(5);
        const std::string lots(4 * 1024 * 1024, 'x');
        for (int i = 0; i < 4; ++i) net::stderr_log().line(lots);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
}

struct Marker {
    int fd = -1;
    ~Marker() {
        if (fd >= 0) (void)::write(fd, "destroyed", 9);
    }
};

// Another thread is still at work when the fatal exit comes: the static objects it may use must
// not be destroyed under it, so none of their destructors runs.
TEST_F(ServiceLog, FatalExitEndsWithStatus1AndRunsNoStaticDestructors) {
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    auto [status, err] = in_child([&] {
        ::close(marker[0]);
        static Marker guard;
        guard.fd = marker[1];
        static std::thread busy([] {
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        if (!start_log_redirect(folder)) std::_Exit(3);
        exit_with_error("can't create key: denied");
    });
    ::close(marker[1]);
    EXPECT_EQ(read_all(marker[0]), "");
    ::close(marker[0]);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "");  // standard error was the log's
    EXPECT_NE(read_file(folder / "lumenvaled.log").find("Z lumenvaled: can't create key: denied\n"),
              std::string::npos);
}

}  // namespace
}  // namespace lumenvale::daemon
