// Test support for the consoles: a runtime with worker threads that runs the helper's tasks,
// the agent's end of a console pipe played by the test (raw frames over a socket pair), a
// scripted shell opener and a phone session that records what it is sent.
#pragma once

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/src/console/console.h"
#include "host/src/console/console_frames.h"
#include "host/src/console/shell_opener.h"
#include "platform/src/os_error.h"

namespace lumenvale::host::testing {

using namespace std::chrono_literals;

// An io_context run by worker threads for as long as the value lives.
class Runtime {
  public:
    explicit Runtime(int threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Stops the worker threads; pending tasks are dropped with the runtime.
    void stop();

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the task on the runtime and waits for its result (a test failure after `limit`).
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("the task did not finish in time");
        }
        return future.get();
    }

    // Starts the task without waiting; its result arrives in the future.
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A blocking end of a socket, speaking console frames.
class FrameEnd {
  public:
    explicit FrameEnd(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    void send_bytes(base::ByteView bytes);
    void send(ConsoleFrameKind kind, std::uint32_t shell, base::ByteView payload = {}) {
        send_bytes(build_console_frame(kind, shell, payload));
    }
    void send_raw_kind(std::uint8_t kind, std::uint32_t shell, base::ByteView payload = {}) {
        send_bytes(build_console_frame(kind, shell, payload));
    }
    // The next frame within `limit`; none when the other end closed or nothing came.
    std::optional<ConsoleFrame> read(std::chrono::milliseconds limit = 5s);
    // True when nothing arrives within `limit` (the other end may stay open).
    bool silent_for(std::chrono::milliseconds limit);
    // True when the other end closes within `limit` without sending a frame.
    bool closed_within(std::chrono::milliseconds limit);
    void close() { fd_.reset(); }

  private:
    platform::UniqueFd fd_;
    ConsoleFrameReader reader_;
};

// A connected pair: the asio end for the code under test, the blocking end for the test.
struct SocketPair {
    boost::asio::local::stream_protocol::socket code_end;
    FrameEnd test_end;
};
SocketPair make_socket_pair(boost::asio::io_context& io);
std::pair<platform::UniqueFd, platform::UniqueFd> make_fd_pair();

// A shell control that records what it is asked.
struct RecordedShell {
    std::mutex mutex;
    std::vector<std::string> calls;  // "input <bytes>", "resize 10x2", "close"
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// An opener that answers each open as the test scripts it, and hands the test the shell's
// events sender.
class ScriptedOpener final : public ShellOpener {
  public:
    explicit ScriptedOpener(boost::asio::any_io_executor executor) : executor_(executor) {}

    struct Open {
        std::uint16_t columns = 0;
        std::uint16_t rows = 0;
        AsyncSender<ShellEvent> events;
        std::shared_ptr<RecordedShell> shell;
    };

    boost::asio::awaitable<std::expected<std::unique_ptr<ShellControl>, std::string>> open_shell(
        std::uint16_t columns, std::uint16_t rows, AsyncSender<ShellEvent> events) override;
    std::string shell_title() const override { return "PowerShell"; }

    // The next open fails with this text (once).
    void fail_next(std::string text);
    // The next open waits until `release_open` before it answers.
    void hold_next();
    void release_open();
    // Called while an open waits for its answer (after `hold_next`).
    std::function<void()> while_opening;
    // Every open from now on waits until `release_all` (for opens that run side by side).
    void hold_all();
    void release_all();
    // Waits until `count` opens have reached the opener; false when they did not come within
    // `limit` (a hang, not a slow machine).
    bool wait_for_opens(std::size_t count, std::chrono::milliseconds limit = 60s);

    // The opens so far (their events senders stay with the test).
    std::vector<Open> opens();
    std::size_t open_count();

  private:
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::vector<Open> opens_;
    std::optional<std::string> failure_;
    bool hold_ = false;
    std::shared_ptr<WakeSignal> released_;
    bool hold_all_ = false;
    std::vector<std::shared_ptr<WakeSignal>> held_;
    std::condition_variable opened_;
};

// A phone session that records what it is sent, with an outbox the test drains.
class RecordingSession final : public ConsoleSessionPort {
  public:
    RecordingSession(boost::asio::any_io_executor executor, base::ByteArray<32> key,
                     std::uint64_t number)
        : executor_(std::move(executor)), key_(key), number_(number) {}

    base::ByteArray<32> device_key() const override { return key_; }
    std::uint64_t session_number() const override { return number_; }
    bool console_permission() const override { return permission; }
    bool console_switch_on() const override { return switch_on; }
    void try_queue_message(proto::WireMessage message) override;
    ConsoleOutbox console_outbox() override;

    bool permission = true;
    bool switch_on = true;

    std::vector<proto::WireMessage> queued();
    // The outbox's receiving end (after the first allowed open), for the test to drain.
    AsyncReceiver<proto::WireMessage>& outbox() { return *receiver_; }
    bool has_outbox() const { return receiver_.has_value(); }
    // Ends the session's side of the outbox, as a writer that ended.
    void drop_outbox() { receiver_.reset(); }

  private:
    boost::asio::any_io_executor executor_;
    base::ByteArray<32> key_;
    std::uint64_t number_;
    std::mutex mutex_;
    std::vector<proto::WireMessage> queued_;
    std::optional<ConsoleOutbox> sender_;
    std::optional<AsyncReceiver<proto::WireMessage>> receiver_;
};

// Receives from an outbox on the runtime, waiting at most `limit`.
std::optional<proto::WireMessage> next_message(Runtime& runtime,
                                               AsyncReceiver<proto::WireMessage>& outbox,
                                               std::chrono::milliseconds limit = 5s);

base::ByteArray<32> device_key(std::uint8_t fill);

}  // namespace lumenvale::host::testing
