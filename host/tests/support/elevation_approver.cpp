#include "host/tests/support/elevation_approver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "host/tests/support/processes.h"

namespace lumenvale::host::testing {

ElevationApprover::ElevationApprover(const std::filesystem::path& socket_path,
                                     std::filesystem::path allowed,
                                     std::vector<std::string> environment)
    : socket_path_(socket_path),
      allowed_(std::move(allowed)),
      environment_(std::move(environment)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    ::unlink(socket_path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    ::chmod(socket_path_.c_str(), 0666);  // the tray's account asks
    thread_ = std::thread([this] { serve(); });
}

ElevationApprover::~ElevationApprover() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(socket_path_.c_str());
}

std::vector<std::string> ElevationApprover::tray_environment() const {
    return {"LV_ELEVATOR=" LV_SOURCE_DIR "/host/tests/support/fake_elevator.py",
            "LV_TEST_APPROVER=" + socket_path_.string()};
}

std::vector<std::string> ElevationApprover::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ElevationApprover::serve() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // shut down
        std::string request;
        char chunk[512];
        for (;;) {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        if (!request.empty() && request.back() == '\n') request.pop_back();
        std::vector<std::string> argv;
        std::size_t start = 0;
        for (std::size_t at; (at = request.find('\0', start)) != std::string::npos; start = at + 1)
            argv.push_back(request.substr(start, at - start));
        argv.push_back(request.substr(start));
        std::string joined;
        for (const auto& arg : argv) joined += (joined.empty() ? "" : " ") + arg;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(joined);
        }
        int code = 127;
        if (!approving_) {
            code = 126;
        } else if (std::error_code same;
                   !argv.empty() && std::filesystem::equivalent(argv.front(), allowed_, same)) {
            const RunResult run = run_program(
                allowed_, std::vector<std::string>(argv.begin() + 1, argv.end()), environment_);
            code = run.code;
        }
        const std::string answer = std::to_string(code) + "\n";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace lumenvale::host::testing
