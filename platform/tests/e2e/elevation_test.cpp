// Running a program through the elevator (here /usr/bin/env, which runs it as it is): its exit
// code and the last line of its error stream come back, even when it writes more than a pipe
// holds, and as soon as it ends even when it leaves a process behind that holds the stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/src/elevation.h"

namespace lumenvale::platform {
namespace {

TEST(RunElevated, TheProgramsCodeAndLastErrorLineComeBack) {
    ASSERT_EQ(::setenv(std::string(elevator_variable).c_str(), "/usr/bin/env", 1), 0);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("lv-elevation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string left_behind = (folder / "left-behind").string();
    const struct {
        const char* name;
        std::string script;
        ElevatedExited expected;
    } cases[] = {
        {"nothing said", "exit 0", {0, ""}},
        {"the last line, without its line end and blank lines after it",
         "echo first >&2; printf 'lumenvale-host: why\\r\\n\\n' >&2; exit 1",
         {1, "lumenvale-host: why"}},
        {"more than a pipe holds, then the line",
         "head -c 300000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'the end' >&2; exit 4",
         {4, "the end"}},
        {"a process left behind holds the error stream",
         "sleep 600 & echo $! > '" + left_behind + "'; echo 'gone' >&2; exit 1",
         {1, "gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const ElevatedResult result = run_elevated("/bin/sh", {"-c", c.script});
        EXPECT_EQ(result, ElevatedResult(c.expected));
        // Not held up by the left-behind process (600 s).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
    }
    std::ifstream pid_file(left_behind);
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
    ::unsetenv(std::string(elevator_variable).c_str());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumenvale::platform
