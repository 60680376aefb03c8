#include "platform/src/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <thread>

#include "platform/src/os_error.h"

extern char** environ;

namespace lumenvale::platform {

namespace {

// The elevator's own exit codes.
constexpr int elevator_dismissed = 126;
constexpr int elevator_not_authorised = 127;

// Spawns `argv` with the standard streams on /dev/null; the pid, or the error.
std::expected<pid_t, OsError> spawn_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(OsError{error});
    return pid;
}

}  // namespace

ElevatedResult run_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    if (program.empty()) return ElevatedFailed{OsError{ENOENT}.text()};
    const char* chosen = std::getenv(std::string(elevator_variable).c_str());
    std::vector<std::string> argv{chosen != nullptr && chosen[0] != '\0' ? chosen : "pkexec",
                                  program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn_quietly(argv);
    if (!pid) return ElevatedFailed{pid.error().text()};
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return ElevatedExited{1};
    }
    if (!WIFEXITED(status)) return ElevatedExited{1};
    const int code = WEXITSTATUS(status);
    if (code == elevator_dismissed) return ElevatedRefused{};
    if (code == elevator_not_authorised)
        return ElevatedFailed{"the administrator's OK could not be had"};
    return ElevatedExited{static_cast<std::uint32_t>(code)};
}

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn_quietly(argv);
    if (!pid) return false;
    // Reaped by a thread of its own, so that no zombie is left behind.
    const pid_t child = *pid;
    try {
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    } catch (...) {
    }
    return true;
}

std::filesystem::path own_program() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace lumenvale::platform
