// The service's log and the fatal exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "lumenvale-net/bin/lumenvaled/program.h"

namespace lumenvale::daemon {

namespace {

struct LogRedirect {
    int write_end = -1;
    std::thread pump;
};

std::mutex redirect_mutex;
std::optional<LogRedirect> redirect;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void log_pump(std::filesystem::path log_path, std::filesystem::path old_path, int log_fd,
              int read_end) {
    std::string pending;
    char chunk[8192];
    auto write_line = [&](std::string_view line) {
        if (log_fd < 0) return;  // the log could not be reopened: the rest goes nowhere
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        struct stat info {};
        if (::fstat(log_fd, &info) == 0 &&
            static_cast<std::uint64_t>(info.st_size) > log_rotate_bytes) {
            ::close(log_fd);
            ::rename(log_path.c_str(), old_path.c_str());
            log_fd = open_log(log_path);
            if (log_fd < 0) return;
        }
        write_all(log_fd, log_file_line(std::chrono::system_clock::now(), line));
    };
    for (;;) {
        const ssize_t got = ::read(read_end, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            write_line(std::string_view(pending).substr(start, newline - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) write_line(pending);
    ::close(read_end);
    if (log_fd >= 0) ::close(log_fd);
}

}  // namespace

std::string log_file_line(std::chrono::system_clock::time_point time, std::string_view text) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    std::time_t t = seconds.count() < 0 ? 0 : static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02dZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string line = stamp;
    line.append(text);
    line.push_back('\n');
    return line;
}

bool start_log_redirect(const std::filesystem::path& folder) {
    const int log_fd = open_log(folder / "lumenvaled.log");
    if (log_fd < 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(log_fd);
        return false;
    }
    std::fflush(stderr);
    ::dup2(fds[1], STDERR_FILENO);
    std::lock_guard lock(redirect_mutex);
    redirect.emplace();
    redirect->write_end = fds[1];
    redirect->pump = std::thread(log_pump, folder / "lumenvaled.log", folder / "lumenvaled.old.log",
                                 log_fd, fds[0]);
    return true;
}

void stop_log_redirect() {
    std::optional<LogRedirect> taken;
    {
        std::lock_guard lock(redirect_mutex);
        taken.swap(redirect);
    }
    if (!taken) return;
    std::fflush(stderr);
    // Standard error goes to the null device from now on, never to a closed descriptor (a later
    // write must not block on a full pipe or land in a file that reused the number).
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    ::close(taken->write_end);
    if (taken->pump.joinable()) taken->pump.join();
}

void exit_with_error(const std::string& message) {
    const std::string line = "lumenvaled: " + message + "\n";
    std::fflush(stderr);
    write_all(STDERR_FILENO, line);
    stop_log_redirect();
    // Other threads may still run: end without static destructors.
    std::_Exit(1);
}

}  // namespace lumenvale::daemon
