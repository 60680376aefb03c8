#include "host/tests/support/files_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/src/console_session.h"

namespace lumenvale::host::testing {

void sign_in(const platform::PlatformRoots& roots, uid_t uid) {
    const auto seat = platform::console_seat_file(roots);
    std::filesystem::create_directories(seat.parent_path());
    std::ofstream(seat, std::ios::trunc) << "# written by the test\nACTIVE_UID=" << uid << "\n";
    ::chmod(seat.c_str(), 0644);
}

void sign_out(const platform::PlatformRoots& roots) {
    std::filesystem::remove(platform::console_seat_file(roots));
}

AgentThread::AgentThread(const platform::PlatformRoots& roots, std::filesystem::path downloads) {
    FilesAgentEnvironment environment = files_agent_environment(roots, nullptr);
    environment.downloads_folder = [downloads]() -> std::optional<std::filesystem::path> {
        std::filesystem::create_directories(downloads);
        return downloads;
    };
    auto open = environment.open_pipe;
    environment.open_pipe = [this, open]() -> std::optional<platform::UniqueFd> {
        auto pipe = open();
        if (pipe) {
            std::lock_guard lock(mutex_);
            current_ = platform::UniqueFd(::dup(pipe->get()));
            ++connections_;
            changed_.notify_all();
        }
        return pipe;
    };
    environment.pause = [this](std::chrono::milliseconds) {
        // Tests do not wait out the agent's back-off: a short pause, unless stopping.
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
    };
    thread_ = std::thread([environment] { run_files_agent(environment); });
}

AgentThread::~AgentThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Wakes the agent if it is waiting for the helper's next request.
        if (current_) ::shutdown(current_.get(), SHUT_RDWR);
    }
    changed_.notify_all();
    thread_.join();
}

bool AgentThread::wait_connections(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
}

}  // namespace lumenvale::host::testing
