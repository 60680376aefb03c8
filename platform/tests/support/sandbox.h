// Test helpers for the platform's end-to-end tests: a sandbox root, child processes that serve
// pipes, and running a piece of code as another account.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/src/roots.h"

namespace lumenvale::platform::testing {

// The unprivileged account the tests switch to ("nobody").
inline constexpr uid_t other_uid = 65534;

// A temporary LV_ROOT readable by every account. Its runtime folder is made as the service
// would make it: owned by this (root) process, writable by no other account. A test in which
// another account serves a pipe hands the folder to that account (`hand_runtime_folder_to`), or
// opens it to everyone to stand for a folder that is not safe.
class Sandbox {
  public:
    explicit Sandbox(const std::string& suffix = {}) {
        std::string pattern = "/tmp/lv-platform-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        top_ = made;
        std::filesystem::permissions(top_, std::filesystem::perms(0755));
        std::filesystem::path root = top_;
        if (!suffix.empty()) {
            root /= suffix;
            std::filesystem::create_directories(root);
            for (auto p = root; p != top_; p = p.parent_path())
                std::filesystem::permissions(p, std::filesystem::perms(0755));
        }
        roots = PlatformRoots::under(root);
        std::filesystem::create_directories(roots.runtime_folder);
        ::chmod(roots.runtime_folder.c_str(), 0755);
    }
    ~Sandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(top_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::filesystem::path file(const std::string& name) const { return roots.sandbox / name; }

    // Makes `uid` the owner of the runtime folder, so that account may serve pipes there.
    void hand_runtime_folder_to(uid_t uid) const {
        if (::chown(roots.runtime_folder.c_str(), uid, static_cast<gid_t>(-1)) != 0) std::abort();
    }

    PlatformRoots roots;

  private:
    std::filesystem::path top_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Drops to `uid` (and its primary group) for good; false when the switch fails.
inline bool become(uid_t uid) {
    passwd* account = ::getpwuid(uid);
    gid_t gid = account ? account->pw_gid : uid;
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// Runs `body` in a forked child as `uid`; its result is the child's exit code (255 when the
// switch failed or the child died).
inline int run_as(uid_t uid, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (!become(uid)) ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A child process started from `program` with `args`; its first output line is kept. Killed
// and reaped when dropped.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            std::string name = program.string();
            argv.push_back(name.data());
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(name.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProcess() {
        kill();
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line the child printed, waiting at most 20 seconds.
    std::string first_line() {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poll_fd{out_, POLLIN, 0};
            if (::poll(&poll_fd, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        return line;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace lumenvale::platform::testing
