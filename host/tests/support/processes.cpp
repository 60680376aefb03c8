#include "host/tests/support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumenvale::host::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (text.starts_with("LV_ROOT=") || text.starts_with("COMPUTERNAME=")) continue;
        all.push_back(text);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

int connect_to(const std::filesystem::path& socket_path, int& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

}  // namespace

LoopbackListener listen_on_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return {};
    }
    return {fd, ntohs(address.sin_port)};
}

RawClient::RawClient(const std::filesystem::path& socket_path) {
    fd_ = connect_to(socket_path, connect_error_);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawClient::end_sending() {
    ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::read_to_end(std::chrono::milliseconds limit) {
    std::string all;
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd poll_fd{fd_, POLLIN, 0};
        if (::poll(&poll_fd, 1, 20) <= 0) continue;
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

bool RawClient::closed_within(std::chrono::milliseconds limit) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

bool wait_for_socket(const std::filesystem::path& socket_path, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int error = 0;
        const int fd = connect_to(socket_path, error);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_listening(const std::filesystem::path& socket_path, std::chrono::milliseconds limit) {
    // The kernel's table of local sockets: a listening one carries the accepting flag
    // (0x00010000); the path is what follows the seventh field.
    const auto listening = [&] {
        std::ifstream table("/proc/net/unix");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, references, protocol, flags, type, state, inode;
            if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode))
                continue;
            std::string path;
            std::getline(fields >> std::ws, path);
            if (path == socket_path.string() && (std::stoul(flags, nullptr, 16) & 0x00010000u) != 0)
                return true;
        }
        return false;
    };
    const auto deadline = Clock::now() + limit;
    while (!listening()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(environment);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    // Kills the child once the limit has passed; the readers then see their pipes end.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, limit, [&] { return done; })) {
            result.timed_out = true;
            ::kill(child, SIGKILL);
        }
    });
    std::thread err_reader([&] { result.err = drain(err[0]); });
    result.out = drain(out[0]);
    err_reader.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_memory_kib = usage.ru_maxrss;
    return result;
}

long open_descriptors(pid_t pid) {
    long count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

void end_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the signal was asked for.
    if (::getppid() != parent) ::_exit(125);
}

std::filesystem::path built_host_program() {
    return std::filesystem::path(LV_BINARY_DIR) / "host" / "lumenvale-host";
}

HelperProcess::HelperProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& environment,
                             const std::filesystem::path& error_file,
                             const std::vector<int>& inherited) {
    // A helper that has ended must not take the test with it when the test writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_strings{program.string(), "helper"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(environment);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);
    const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        end_with_parent(parent);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Out of the way first, so no target number overwrites a descriptor still to be moved.
        std::vector<int> moved;
        for (int fd : inherited) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
        for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err);
    ::close(input[0]);
    input_ = input[1];
}

HelperProcess::~HelperProcess() {
    if (!exit_code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
}

std::optional<int> HelperProcess::wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            peak_memory_kib_ = usage.ru_maxrss;
            return exit_code_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void HelperProcess::write_input(std::string_view text) {
    if (input_ < 0) return;
    while (!text.empty()) {
        const ssize_t written = ::write(input_, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void HelperProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

int HelperProcess::stop() {
    if (input_ >= 0) {
        const std::string_view line = "stop\n";
        (void)!::write(input_, line.data(), line.size());
    }
    return wait(std::chrono::seconds(10)).value_or(-1);
}

std::filesystem::path find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin";
    while (true) {
        const std::size_t end = folders.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(0, end)) / name;
        if (!folders.substr(0, end).empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace lumenvale::host::testing
