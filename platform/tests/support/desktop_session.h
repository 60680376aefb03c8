// A private desktop for tests that show real windows: an Xvfb display on a free number, a
// D-Bus session bus of its own (DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them while the
// fixture lives), and a driver that finds and presses the windows' widgets through the
// accessibility bus, which the session bus starts on demand. Screenshots of the display are kept
// under the build tree (test-artefacts/). Everything is ended when the fixture is dropped, and
// dies with the test process if that one crashes. Create it on the test's main thread.
//
//   DesktopSession desktop;
//   ASSERT_TRUE(desktop.ready()) << desktop.failure();
//   EXPECT_EQ(desktop.ask({"click", "Send to Phone", "push button", "Send"}), "ok");
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/sandbox.h"
#include "platform/tests/support/xvfb.h"

namespace lumenvale::platform::testing {

// A child process with pipes to its standard input and output; killed when dropped.
class PipedChild {
  public:
    PipedChild() = default;
    // Runs `argv` as `uid` (this account when none); with `keep_output_fd` its output pipe is
    // descriptor 3 instead of its standard output.
    explicit PipedChild(std::vector<std::string> argv, bool keep_output_fd = false,
                        std::optional<uid_t> uid = std::nullopt) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::dup2(in[0], STDIN_FILENO);
            const int target = keep_output_fd ? 3 : STDOUT_FILENO;
            if (out[1] == target) {
                ::fcntl(target, F_SETFD, 0);
            } else {
                ::dup2(out[1], target);
            }
            if (uid && !become(*uid)) ::_exit(126);
            if (uid) ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // cleared by the change of account
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~PipedChild() { stop(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool running() const { return pid_ > 0; }
    // True once the child's output has ended and every line of it was read.
    bool ended() const { return ended_ && buffer_.find('\n') == std::string::npos; }
    pid_t pid() const { return pid_; }

    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            // the child is gone; the next read says so
        }
    }
    // The next line; empty when the child ended or `limit` passed (`ended` tells which).
    std::string read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ended_ = true;
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void stop() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                ::usleep(10000);
            }
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ended_ = false;
    std::string buffer_;
};

class DesktopSession {
  public:
    // The bus and the accessibility driver run as `uid` (this account when none): the account
    // whose programs the test drives, since each bus serves its own account only.
    explicit DesktopSession(int width = 1024, int height = 768,
                            std::optional<uid_t> uid = std::nullopt)
        : x_(width, height), uid_(uid) {
        if (!x_.ready()) {
            failure_ = x_.failure();
            return;
        }
        if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus_ = old;
        bus_ = std::make_unique<PipedChild>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=3"},
            true, uid_);
        bus_address_ = bus_->read_line(std::chrono::seconds(20));
        if (bus_address_.empty()) {
            failure_ = "the session bus did not start (is dbus installed?)";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
        ::unsetenv("NO_AT_BRIDGE");
        driver_ = std::make_unique<PipedChild>(
            std::vector<std::string>{"/usr/bin/python3",
                                     LV_SOURCE_DIR "/platform/tests/support/atspi_driver.py"},
            false, uid_);
    }
    ~DesktopSession() {
        if (driver_) {
            driver_->write_line("quit");
            driver_->stop();
        }
        if (bus_) bus_->stop();
        if (old_bus_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const Xvfb& x() const { return x_; }
    // "DISPLAY=:N" and "DBUS_SESSION_BUS_ADDRESS=...", for a child's environment.
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + x_.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
    }

    // One command of the accessibility driver (fields joined by tabs); its answer line.
    std::string ask(const std::vector<std::string>& fields) {
        std::string line;
        for (const auto& field : fields) line += (line.empty() ? "" : "\t") + field;
        driver_->write_line(line);
        return driver_->read_line(std::chrono::seconds(120));
    }

    // A screenshot of the whole display as test-artefacts/<name>.png under the build tree; the
    // path, or empty when it could not be taken.
    std::filesystem::path screenshot(const std::string& name) const {
        const std::filesystem::path folder =
            std::filesystem::path(LV_BINARY_DIR) / "test-artefacts";
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / (name + ".png");
        if (x_.run("import -window root '" + file.string() + "'") != 0) return {};
        return file;
    }

  private:
    Xvfb x_;
    std::optional<uid_t> uid_;
    std::unique_ptr<PipedChild> bus_;
    std::unique_ptr<PipedChild> driver_;
    std::string bus_address_;
    std::optional<std::string> old_bus_;
    std::string failure_;
};

}  // namespace lumenvale::platform::testing
