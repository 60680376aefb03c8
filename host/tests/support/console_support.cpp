#include "host/tests/support/console_support.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "host/src/pipes/host_pipe.h"

namespace lumenvale::host::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Runtime::Runtime(int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    // A pipe's client check that is still finishing hands its result back to this runtime.
    wait_for_pipe_check_workers();
}

void FrameEnd::send_bytes(base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

std::optional<ConsoleFrame> FrameEnd::read(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto next = reader_.next();
        if (!next) return std::nullopt;
        if (*next) return std::move(**next);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd poll_fd{fd_.get(), POLLIN, 0};
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
        auto space = reader_.read_space();
        const ssize_t got = ::recv(fd_.get(), space.data(), space.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        reader_.commit(static_cast<std::size_t>(got));
    }
}

bool FrameEnd::silent_for(std::chrono::milliseconds limit) {
    pollfd poll_fd{fd_.get(), POLLIN, 0};
    return ::poll(&poll_fd, 1, static_cast<int>(limit.count())) == 0;
}

bool FrameEnd::closed_within(std::chrono::milliseconds limit) {
    pollfd poll_fd{fd_.get(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    // A peer that closes with our bytes unread resets the connection.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::pair<platform::UniqueFd, platform::UniqueFd> make_fd_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

SocketPair make_socket_pair(asio::io_context& io) {
    auto [a, b] = make_fd_pair();
    asio::local::stream_protocol::socket socket(io);
    socket.assign(asio::local::stream_protocol(), a.release());
    return SocketPair{std::move(socket), FrameEnd(std::move(b))};
}

namespace {

class RecordingControl final : public ShellControl {
  public:
    explicit RecordingControl(std::shared_ptr<RecordedShell> shell) : shell_(std::move(shell)) {}
    void input(base::Bytes bytes) override {
        shell_->record("input " + std::string(base::as_text(bytes)));
    }
    void resize(std::uint16_t columns, std::uint16_t rows) override {
        shell_->record("resize " + std::to_string(columns) + "x" + std::to_string(rows));
    }
    void close() override { shell_->record("close"); }

  private:
    std::shared_ptr<RecordedShell> shell_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ShellControl>, std::string>>
ScriptedOpener::open_shell(std::uint16_t columns, std::uint16_t rows,
                           AsyncSender<ShellEvent> events) {
    std::optional<std::string> failure;
    std::shared_ptr<WakeSignal> released;
    auto shell = std::make_shared<RecordedShell>();
    {
        std::lock_guard lock(mutex_);
        failure = std::exchange(failure_, std::nullopt);
        if (std::exchange(hold_, false)) released = released_;
        if (hold_all_) {
            released = std::make_shared<WakeSignal>(executor_);
            held_.push_back(released);
        }
        opens_.push_back(Open{columns, rows, events, shell});
    }
    opened_.notify_all();
    if (released) {
        if (while_opening) while_opening();
        co_await released->wait();
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::make_unique<RecordingControl>(shell);
}

void ScriptedOpener::fail_next(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void ScriptedOpener::hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    released_ = std::make_shared<WakeSignal>(executor_);
}

void ScriptedOpener::hold_all() {
    std::lock_guard lock(mutex_);
    hold_all_ = true;
}

void ScriptedOpener::release_all() {
    std::lock_guard lock(mutex_);
    hold_all_ = false;
    for (const auto& held : held_) held->wake();
    held_.clear();
}

bool ScriptedOpener::wait_for_opens(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [&] { return opens_.size() >= count; });
}

void ScriptedOpener::release_open() {
    std::lock_guard lock(mutex_);
    if (released_) released_->wake();
}

std::vector<ScriptedOpener::Open> ScriptedOpener::opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::size_t ScriptedOpener::open_count() {
    std::lock_guard lock(mutex_);
    return opens_.size();
}

void RecordingSession::try_queue_message(proto::WireMessage message) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(message));
}

ConsoleOutbox RecordingSession::console_outbox() {
    std::lock_guard lock(mutex_);
    if (!sender_) {
        auto [sender, receiver] = make_console_outbox(executor_);
        sender_ = std::move(sender);
        receiver_ = std::move(receiver);
    }
    return *sender_;
}

std::vector<proto::WireMessage> RecordingSession::queued() {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::optional<proto::WireMessage> next_message(Runtime& runtime,
                                               AsyncReceiver<proto::WireMessage>& outbox,
                                               std::chrono::milliseconds limit) {
    return runtime.run(
        [](AsyncReceiver<proto::WireMessage>& outbox,
           std::chrono::milliseconds limit) -> asio::awaitable<std::optional<proto::WireMessage>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto outcome =
                co_await (outbox.receive() ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
            co_return std::nullopt;
        }(outbox, limit),
        limit + 5s);
}

base::ByteArray<32> device_key(std::uint8_t fill) {
    base::ByteArray<32> key;
    key.fill(fill);
    return key;
}

}  // namespace lumenvale::host::testing
