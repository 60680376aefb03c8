// A shell that prints 100 MB, read straight from its pseudo-terminal (the reference), and the
// same output as a phone session's console outbox receives it: through the agent's reader, the
// console pipe, the broker, the shell session and its history.
//
//   scripts/bench console
//
// ShellOutputToOutbox should stay at half of RawPseudoTerminal's bytes per second or better.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/src/console.h"
#include "host/src/windows_console_agent.h"
#include "host/src/windows_console_broker.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/console_session.h"
#include "platform/src/local_pipe.h"
#include "platform/src/pseudo_console.h"

using namespace lumenvale;
namespace asio = boost::asio;
namespace cases = proto::cases;

namespace {

constexpr std::uint64_t printed_bytes = 100'000'000;

// A folder with the script the shell runs.
struct Workspace {
    Workspace() {
        char pattern[] = "/tmp/lv-bench-console-XXXXXX";
        folder = ::mkdtemp(pattern);
        script = folder / "print.sh";
        std::ofstream(script) << "head -c " << printed_bytes << " /dev/zero | tr '\\0' x\n";
    }
    ~Workspace() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::filesystem::path script;
};

void RawPseudoTerminal(benchmark::State& state) {
    Workspace workspace;
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto console = platform::create_pseudo_console({80, 24});
        auto shell = platform::start_shell_process(
            *console, {"/bin/sh", {"/bin/sh", workspace.script.string()}}, "/");
        if (!shell) {
            state.SkipWithError("no shell");
            return;
        }
        console->terminal.reset();
        std::array<std::uint8_t, 16384> buffer;
        for (;;) {
            auto got = console->output.read(buffer);
            if (!got || *got == 0) break;
            total += *got;
        }
        shell->process.wait();
        shell->job.terminate();
        shell->process.reap();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(RawPseudoTerminal)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A phone session whose outbox the benchmark drains.
class DrainedSession final : public host::ConsoleSessionPort {
  public:
    explicit DrainedSession(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    base::ByteArray<32> device_key() const override { return {}; }
    std::uint64_t session_number() const override { return 1; }
    bool console_permission() const override { return true; }
    bool console_switch_on() const override { return true; }
    void try_queue_message(proto::WireMessage message) override {
        if (message.holds<cases::ConsoleEnded>()) ++refusals;
    }
    std::atomic<int> refusals{0};
    host::ConsoleOutbox console_outbox() override {
        std::lock_guard lock(mutex_);
        if (!sender_) {
            auto [sender, receiver] = host::make_console_outbox(executor_);
            sender_ = std::move(sender);
            receiver_ = std::move(receiver);
        }
        return *sender_;
    }
    host::AsyncReceiver<proto::WireMessage>& outbox() { return *receiver_; }

  private:
    asio::any_io_executor executor_;
    std::mutex mutex_;
    std::optional<host::ConsoleOutbox> sender_;
    std::optional<host::AsyncReceiver<proto::WireMessage>> receiver_;
};

void ShellOutputToOutbox(benchmark::State& state) {
    Workspace workspace;
    const auto roots = platform::PlatformRoots::under(workspace.folder / "root");
    std::filesystem::create_directories(roots.runtime_folder);
    {
        const auto seat = platform::console_seat_file(roots);
        std::filesystem::create_directories(seat.parent_path());
        std::ofstream(seat) << "ACTIVE_UID=" << ::getuid() << "\n";
    }
    ::setenv("LV_CONSOLE_SHELL", ("/bin/sh " + workspace.script.string()).c_str(), 1);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    auto broker = host::start_console_broker(io.get_executor(), roots, nullptr);
    auto manager = std::make_shared<host::ConsoleManager>(io.get_executor(), broker, nullptr,
                                                          base::system_clock());
    host::ConsoleAgentEnvironment environment = host::console_agent_environment(roots);
    std::atomic<bool> stop{false};
    environment.pause = [&](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !stop.load();
    };
    std::thread agent([&] { host::run_console_agent(environment); });

    std::uint64_t total = 0;
    int shell = 0;
    for (auto _ : state) {
        DrainedSession session(io.get_executor());
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++shell);
        const proto::WireMessage open = cases::ConsoleOpen{id, 80, 24, 0};
        auto received = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::uint64_t> {
                // The agent may still be connecting: try again until the open is not refused.
                for (;;) {
                    const int before = session.refusals.load();
                    co_await host::handle_console_request(manager.get(), session, open);
                    if (session.refusals.load() == before) break;
                    asio::steady_timer pause(io, std::chrono::milliseconds(50));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                std::uint64_t bytes = 0;
                for (;;) {
                    auto message = co_await session.outbox().receive();
                    if (!message) break;
                    if (auto* output = message->get_if<cases::ConsoleOutput>())
                        bytes += output->data.size();
                    if (message->holds<cases::ConsoleEnded>()) break;
                }
                co_return bytes;
            },
            asio::use_future);
        total += received.get();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (total != printed_bytes * state.iterations()) state.SkipWithError("output was lost");

    stop = true;
    manager.reset();
    broker.reset();  // drops the agent's pipe; the agent stops at its next pause
    agent.join();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    ::unsetenv("LV_CONSOLE_SHELL");
}
BENCHMARK(ShellOutputToOutbox)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
