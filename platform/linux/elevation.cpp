#include "platform/src/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/src/os_error.h"

extern char** environ;

namespace lumenvale::platform {

namespace {

// The elevator's own exit codes.
constexpr int elevator_dismissed = 126;
constexpr int elevator_not_authorised = 127;

// The most of a program's error stream kept: its end, where the last line is.
constexpr std::size_t kept_error_bytes = 4096;

// Spawns `argv` with the standard streams on /dev/null, or its error stream on `error_stream`
// and its input on `input_stream` when those are descriptors; the pid, or the error.
std::expected<pid_t, OsError> spawn_quietly(const std::vector<std::string>& argv,
                                            int error_stream = -1, int input_stream = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int given = fd == STDERR_FILENO  ? error_stream
                          : fd == STDIN_FILENO ? input_stream
                                               : -1;
        if (given >= 0) {
            posix_spawn_file_actions_adddup2(&actions, given, fd);
            continue;
        }
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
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

// Appends what `fd` holds to `kept`, keeping the last `kept_error_bytes`; false at its end or
// on an error, true when it would block (a non-blocking `fd`) or was interrupted.
bool take_available(int fd, std::string& kept) {
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        if (got == 0) return false;
        kept.append(chunk, static_cast<std::size_t>(got));
        if (kept.size() > 2 * kept_error_bytes) kept.erase(0, kept.size() - kept_error_bytes);
    }
}

// Writes what is left of `input` into the socket `fd` without waiting; false once it is all
// written or the other end is gone (the socket is then shut for writing, which the reader sees
// as the end of its input), true while some is left.
bool give_available(int fd, std::string_view& input) {
    while (!input.empty()) {
        const ssize_t sent = ::send(fd, input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            break;
        }
        input.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    return false;
}

// Reads the error stream `fd` of the child `pid` until the stream ends or the child has ended,
// whichever comes first: a program that leaves a process of its own behind with the stream
// open does not keep its caller waiting. Meanwhile writes `input` into `input_fd` (when that is
// a descriptor) as the child takes it. Keeps the last `kept_error_bytes`.
std::string read_error_stream(int fd, pid_t pid, int input_fd, std::string_view input) {
    std::string kept;
    const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool giving = input_fd >= 0 && give_available(input_fd, input);
    for (;;) {
        // Without a pidfd (an old kernel) only the stream's end is waited for.
        pollfd watched[3] = {{fd, POLLIN, 0}, {child, POLLIN, 0}, {input_fd, POLLOUT, 0}};
        if (child < 0) watched[1].fd = -1;
        if (!giving) watched[2].fd = -1;
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (giving && watched[2].revents != 0) giving = give_available(input_fd, input);
        if (watched[0].revents != 0 && !take_available(fd, kept)) break;
        if (child >= 0 && watched[1].revents != 0) {
            // The child ended: what it wrote is in the pipe already.
            (void)take_available(fd, kept);
            break;
        }
    }
    if (child >= 0) ::close(child);
    if (kept.size() > kept_error_bytes) kept.erase(0, kept.size() - kept_error_bytes);
    return kept;
}

// The last line of `text` that is not empty, without its line end.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t start = text.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// `run_elevated`, with `input` (when given) on the program's standard input.
ElevatedResult run_elevated_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    std::optional<std::string_view> input) {
    if (program.empty()) return ElevatedFailed{OsError{ENOENT}.text()};
    const char* chosen = std::getenv(std::string(elevator_variable).c_str());
    std::vector<std::string> argv{chosen != nullptr && chosen[0] != '\0' ? chosen : "pkexec",
                                  program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return ElevatedFailed{OsError{errno}.text()};
    // The input goes through a socket rather than a pipe: a program that ends without reading it
    // then makes the write fail instead of raising SIGPIPE in this process.
    int input_pair[2] = {-1, -1};
    if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
        const int code = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return ElevatedFailed{OsError{code}.text()};
    }
    auto pid = spawn_quietly(argv, error_pipe[1], input_pair[1]);
    ::close(error_pipe[1]);
    if (input_pair[1] >= 0) ::close(input_pair[1]);
    if (!pid) {
        ::close(error_pipe[0]);
        if (input_pair[0] >= 0) ::close(input_pair[0]);
        return ElevatedFailed{pid.error().text()};
    }
    // Read while waiting, so that a program with much to say is never blocked on a full pipe.
    const std::string said =
        read_error_stream(error_pipe[0], *pid, input_pair[0], input.value_or(std::string_view()));
    ::close(error_pipe[0]);
    if (input_pair[0] >= 0) ::close(input_pair[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return ElevatedExited{1, last_line(said)};
    }
    if (!WIFEXITED(status)) return ElevatedExited{1, last_line(said)};
    const int code = WEXITSTATUS(status);
    if (code == elevator_dismissed) return ElevatedRefused{};
    if (code == elevator_not_authorised)
        return ElevatedFailed{"the administrator's OK could not be had"};
    return ElevatedExited{static_cast<std::uint32_t>(code), last_line(said)};
}

}  // namespace

ElevatedResult run_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    return run_elevated_program(program, args, std::nullopt);
}

ElevatedResult run_elevated_with_input(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::string& input) {
    return run_elevated_program(program, args, input);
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
