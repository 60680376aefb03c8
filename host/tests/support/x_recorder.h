// The input tests' peer: tools/x_event_recorder running on the test's display, its lines
// collected by a reader thread. The program is ended when the fixture is dropped, and dies with
// the test process if that ends first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace lumenvale::host::testing {

class XRecorder {
  public:
    explicit XRecorder(const std::string& program) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // Everything the child needs is made before fork.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    ~XRecorder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    XRecorder(const XRecorder&) = delete;
    XRecorder& operator=(const XRecorder&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Takes the lines so far.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // Waits until the lines so far satisfy `done`; false after `limit`.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return done(lines_); });
    }
    // Waits until the text lines carry at least `bytes` bytes; false after `limit`.
    bool wait_for_text(std::size_t bytes, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return text_bytes_ >= bytes; });
    }

    bool wait_for_line(const std::string& line,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const auto& l : lines)
                    if (l == line) return true;
                return false;
            },
            limit);
    }

  private:
    void read_lines(int fd) {
        std::string partial;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            partial.append(buffer, static_cast<std::size_t>(got));
            std::vector<std::string> complete;
            std::size_t start = 0;
            for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
                 start = end + 1)
                complete.push_back(partial.substr(start, end - start));
            partial.erase(0, start);
            if (complete.empty()) continue;
            {
                std::lock_guard lock(mutex_);
                for (auto& line : complete) {
                    if (line.starts_with("text ")) text_bytes_ += line.size() - 5;
                    lines_.push_back(std::move(line));
                }
            }
            arrived_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    std::size_t text_bytes_ = 0;
};

}  // namespace lumenvale::host::testing
