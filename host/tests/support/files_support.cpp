#include "host/tests/support/files_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <fstream>
#include <stdexcept>

#include "platform/src/console_session.h"

namespace lumenvale::host::testing {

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

SendServer::SendServer(SendPipeLimits limits) : SendServer(nullptr, limits) {}

SendServer::SendServer(std::shared_ptr<PhoneDirectory> directory, SendPipeLimits limits) {
    start(std::move(directory), runtime.executor(), limits);
}

SendServer::SendServer(std::shared_ptr<PhoneDirectory> directory,
                       const boost::asio::any_io_executor& executor, SendPipeLimits limits) {
    start(std::move(directory), executor, limits);
}

void SendServer::start(std::shared_ptr<PhoneDirectory> directory,
                       const boost::asio::any_io_executor& executor, SendPipeLimits limits) {
    sign_in(sandbox.roots, ::geteuid());
    if (!directory) directory = phones;
    start_send_pipe_server(executor, sandbox.roots, directory, nullptr, limits);
    const auto path = sandbox.roots.pipe_path(platform::send_pipe_name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

platform::PipeStream SendServer::connect() {
    auto stream = platform::open_pipe(sandbox.roots, platform::send_pipe_name);
    if (!stream) throw std::runtime_error("the send pipe is not there");
    return std::move(*stream);
}

ScriptedSendPipe::ScriptedSendPipe(const platform::PlatformRoots& roots, Answer answer)
    : answer_(std::move(answer)) {
    auto created = platform::PipeServer::create(roots, platform::send_pipe_name,
                                                platform::PipeAccess::authenticated_users);
    if (!created) throw std::runtime_error("the send pipe can't be made");
    server_.emplace(std::move(*created));
    thread_ = std::thread([this] {
        int connection = 0;
        while (!stop_) {
            pollfd ready{server_->native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            auto client = server_->accept();
            if (!client) continue;
            ++connection;
            for (;;) {
                std::uint8_t length[4];
                if (::recv(client->get(), length, 4, MSG_WAITALL) != 4) break;
                auto body_length = pipe_request_body_length(length);
                if (!body_length) break;
                base::Bytes body(*body_length);
                if (::recv(client->get(), body.data(), body.size(), MSG_WAITALL) !=
                    static_cast<ssize_t>(body.size()))
                    break;
                const PipeRequest request = read_pipe_request_body(std::move(body));
                {
                    std::lock_guard lock(mutex_);
                    kinds_.push_back(request.kind);
                }
                auto reply = answer_(connection, request.kind, request.payload);
                if (!reply) break;
                const auto frame = build_pipe_answer(reply->failed, reply->text);
                ::send(client->get(), frame.data(), frame.size(), MSG_NOSIGNAL);
            }
        }
    });
}

ScriptedSendPipe::~ScriptedSendPipe() {
    stop_ = true;
    thread_.join();
}

std::vector<std::uint8_t> ScriptedSendPipe::kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
}

}  // namespace lumenvale::host::testing
