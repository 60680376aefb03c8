// A private X display for one test: a real Xvfb server on a free display number, started with
// the given screen size and depth, with DISPLAY pointing at it while the fixture lives.
//
// The server is ended (and reaped) when the fixture is dropped, and is also told to die with
// the test process, so a crashed test leaves no server behind. Create the fixture on the test's
// main thread: the server's death signal follows the thread that started it.
//
//   lumenvale::platform::testing::Xvfb x(1920, 1080);
//   ASSERT_TRUE(x.ready()) << x.failure();
//   x.run("xrandr --setmonitor second 1280/339x1024/271+1920+0 none");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumenvale::platform::testing {

class Xvfb {
  public:
    explicit Xvfb(int width = 1920, int height = 1080, int depth = 24) {
        if (const char* old = ::getenv("DISPLAY")) old_display_ = old;
        int number_pipe[2];
        if (::pipe2(number_pipe, O_CLOEXEC) != 0) {
            failure_ = "can't make a pipe for Xvfb";
            return;
        }
        std::string screen =
            std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
        std::string fd_text = std::to_string(number_pipe[1]);
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            // The write end must survive exec; it is the only descriptor Xvfb gets besides the
            // standard ones.
            ::fcntl(number_pipe[1], F_SETFD, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(number_pipe[1]);
        if (pid_ < 0) {
            ::close(number_pipe[0]);
            failure_ = "can't start Xvfb";
            return;
        }
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poll_fd{number_pipe[0], POLLIN, 0};
            if (::poll(&poll_fd, 1, 100) <= 0) continue;
            char c;
            if (::read(number_pipe[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number += c;
        }
        ::close(number_pipe[0]);
        if (number.empty()) {
            failure_ = "Xvfb did not start (is it installed?)";
            stop();
            return;
        }
        name_ = ":" + number;
        ::setenv("DISPLAY", name_.c_str(), 1);
    }

    ~Xvfb() {
        stop();
        if (held_display_ >= 0) ::close(held_display_);
        if (old_display_) {
            ::setenv("DISPLAY", old_display_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ready() const { return !name_.empty(); }
    const std::string& failure() const { return failure_; }
    // ":N"
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Runs a shell command against this display; its exit code (-1 when it could not run).
    int run(const std::string& command) const { return run(command, nullptr); }
    // The same, keeping what the command wrote to its standard output.
    int run(const std::string& command, std::string* output) const {
        std::string line = "DISPLAY=" + name_ + " " + command;
        FILE* pipe = ::popen(line.c_str(), "r");
        if (pipe == nullptr) return -1;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            if (output) output->append(buffer, got);
        }
        int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the server now (a test of a display that goes away). The display stays one that no
    // server answers on while the fixture lives: its socket name is held but not listened on, so
    // a server that a parallel test starts cannot take the number (it looks for a free name)
    // and every client is refused at once. When another server took the number in the moment
    // between, the display becomes another number held the same way.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (!name_.empty()) hold_a_dead_display();
    }

  private:
    // Binds the abstract socket name an X server of display `number` listens on, without
    // listening; true when it was free and no server's file socket is there either.
    bool hold_display(int number) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        if (::access(path.c_str(), F_OK) == 0) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return false;
        }
        held_display_ = fd;
        name_ = ":" + std::to_string(number);
        ::setenv("DISPLAY", name_.c_str(), 1);
        return true;
    }
    void hold_a_dead_display() {
        if (hold_display(std::stoi(name_.substr(1)))) return;
        for (int number = 4000; number < 8000; ++number)
            if (hold_display(number)) return;
    }

    pid_t pid_ = -1;
    int held_display_ = -1;
    std::string name_;
    std::string failure_;
    std::optional<std::string> old_display_;
};

}  // namespace lumenvale::platform::testing
