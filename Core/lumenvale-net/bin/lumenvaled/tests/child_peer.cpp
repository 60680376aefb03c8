#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace lumenvale::daemon::testing {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in, int out, int err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

Peer::Peer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(argv, env, null_in, pipe_fds[1], 2);
    ::close(null_in);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
}

Peer::~Peer() {
    stop();
}

void Peer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Keep what it wrote before it ended.
        char buffer[4096];
        ssize_t got;
        while (out_ >= 0 && (got = ::read(out_, buffer, sizeof buffer)) > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

std::optional<std::string> Peer::wait_line(const std::string& prefix) {
    for (;;) {
        for (; next_ < lines_.size(); ++next_) {
            if (lines_[next_].starts_with(prefix)) return lines_[next_++].substr(prefix.size());
        }
        char buffer[4096];
        const ssize_t got = out_ < 0 ? 0 : ::read(out_, buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "the program ended before a line starting with \"" << prefix << "\"";
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }
}

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::string>& input) {
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    int child_in = in[0];
    if (!input) {
        ::close(in[0]);
        child_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const pid_t pid = spawn(argv, env, child_in, out[1], err[1]);
    ::close(child_in);
    ::close(out[1]);
    ::close(err[1]);
    if (input) {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t written = 0;
        while (written < input->size()) {
            const ssize_t n = ::write(in[1], input->data() + written, input->size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TempFolder::TempFolder() {
    char pattern[] = "/tmp/lvjoin-XXXXXX";
    path_ = ::mkdtemp(pattern);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace lumenvale::daemon::testing
