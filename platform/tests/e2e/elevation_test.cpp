// Running a program through the elevator (here /usr/bin/env, which runs it as it is): its exit
// code and the last line of its error stream come back, even when it writes more than a pipe
// holds, and as soon as it ends even when it leaves a process behind that holds the stream; the
// input given reaches its standard input, whether it reads all, some or none of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

TEST(RunElevated, TheInputGivenIsTheProgramsStandardInput) {
    ASSERT_EQ(::setenv(std::string(elevator_variable).c_str(), "/usr/bin/env", 1), 0);
    const std::string large(300000, 'x');
    const struct {
        const char* name;
        std::string script;
        std::optional<std::string> input;
        ElevatedExited expected;
    } cases[] = {
        {"one line, then the end",
         "IFS= read -r line; read -r more || end=yes; echo \"read $line, end $end\" >&2; exit 3",
         "lumenvale-computer:1:abc\n",
         {3, "read lumenvale-computer:1:abc, end yes"}},
        {"the line itself",
         "IFS= read -r line; echo \"read $line\" >&2",
         "first\nsecond\n",
         {0, "read first"}},
        {"more than a socket holds, counted", "wc -c >&2", large, {0, "300000"}},
        {"more than a socket holds, never read",
         "echo 'not reading' >&2; exit 2",
         large,
         {2, "not reading"}},
        {"no input: the end at once",
         "IFS= read -r line || echo nothing >&2",
         std::nullopt,
         {0, "nothing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ElevatedResult result =
            c.input ? run_elevated_with_input("/bin/sh", {"-c", c.script}, *c.input)
                    : run_elevated("/bin/sh", {"-c", c.script});
        EXPECT_EQ(result, ElevatedResult(c.expected));
    }
    ::unsetenv(std::string(elevator_variable).c_str());
}

}  // namespace
}  // namespace lumenvale::platform
