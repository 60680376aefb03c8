// A shell that prints 100 MB, read straight from its pseudo-terminal (the reference); the same
// output as a phone session's console outbox receives it (through the agent's reader, the
// console pipe, the broker, the shell session and its history, all in this process); and as a
// phone receives it over TCP from the real helper, whose shells run in a real
// `lumenvale-host tray` of this account.
//
//   scripts/bench console
//
// ShellOutputToPhone reads the pseudo-terminal directly in each of its rounds too, right after
// the phone's shell, so the two alternate A B A B in one run: of_terminal is the phone's speed as
// a share of reading the terminal directly, bytes_per_message the mean size of the phone's
// consoleOutput messages, and *_cpu_ms_per_MB the processor time the helper, the tray (its shells'
// readers included) and the phone spend per megabyte. LV_BENCH_HOST_PROGRAM runs another build's
// lumenvale-host instead of this build's, to compare two builds on the same cores.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/console/console.h"
#include "host/src/console/console_agent.h"
#include "host/src/console/console_broker.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/console_session.h"
#include "platform/src/local_pipe.h"
#include "platform/src/pseudo_console.h"
#include "platform/src/socket_handover.h"
#include "tools/phone/phone_client.h"

extern "C" char** environ;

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

// Runs the script in a new pseudo-terminal and reads all it prints; the bytes read.
std::uint64_t read_terminal(const Workspace& workspace) {
    auto console = platform::create_pseudo_console({80, 24});
    auto shell = platform::start_shell_process(
        *console, {"/bin/sh", {"/bin/sh", workspace.script.string()}}, "/");
    if (!shell) return 0;
    console->terminal.reset();
    std::uint64_t total = 0;
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
        auto got = console->output.read(buffer);
        if (!got || *got == 0) break;
        total += *got;
    }
    shell->process.wait();
    shell->job.terminate();
    shell->process.reap();
    return total;
}

void RawPseudoTerminal(benchmark::State& state) {
    Workspace workspace;
    std::uint64_t total = 0;
    for (auto _ : state) {
        const std::uint64_t read = read_terminal(workspace);
        if (read == 0) {
            state.SkipWithError("no shell");
            return;
        }
        total += read;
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

// A program run with a pipe as its standard input, its output into `output_file` and the
// descriptors in `inherited` at 3, 4, ...; ended (SIGTERM, then SIGKILL) when dropped.
class Program {
  public:
    Program(std::vector<std::string> argv, const std::vector<std::string>& extra_environment,
            const std::filesystem::path& output_file, std::vector<int> inherited = {}) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int output =
            ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            std::vector<int> moved;
            for (int fd : inherited) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
            for (std::size_t i = 0; i < moved.size(); ++i)
                ::dup2(moved[i], 3 + static_cast<int>(i));
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        ::close(input[0]);
        input_ = input[1];
    }
    ~Program() {
        if (pid_ > 0) end(std::chrono::seconds(3));
        ::close(input_);
    }

    pid_t pid() const { return pid_; }
    void write_input(std::string_view text) { (void)!::write(input_, text.data(), text.size()); }
    // Waits for the program to end by itself; its exit code, or -1.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    void end(std::chrono::seconds patience) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid_ = -1;
    int input_ = -1;
};

// The processor time a process has used so far (all its threads), in seconds.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    // After the command: state and 10 more fields, then utime and stime.
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void ShellOutputToPhone(benchmark::State& state) {
    Workspace workspace;
    const auto roots = platform::PlatformRoots::under(workspace.folder / "root");
    std::filesystem::create_directories(roots.runtime_folder);
    const auto installed = roots.installed_host_program();
    std::filesystem::create_directories(installed.parent_path());
    // LV_BENCH_HOST_PROGRAM names another build's program, to compare two builds in one run.
    const char* program = std::getenv("LV_BENCH_HOST_PROGRAM");
    std::filesystem::copy_file(program != nullptr ? program : LV_HOST_PROGRAM, installed);
    {
        const auto seat = platform::console_seat_file(roots);
        std::filesystem::create_directories(seat.parent_path());
        std::ofstream(seat) << "ACTIVE_UID=" << ::getuid() << "\n";
    }
    const std::string root_variable = "LV_ROOT=" + roots.sandbox.string();
    const auto log = workspace.folder / "programs.log";
    const auto verb = [&](std::vector<std::string> args) {
        args.insert(args.begin(), installed.string());
        return Program(std::move(args), {root_variable}, log).wait() == 0;
    };

    // The service's listening socket, handed over on the helper's standard input.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    Program helper({installed.string(), "helper"}, {root_variable, "COMPUTERNAME=BENCH"}, log,
                   {listener});
    const auto info = platform::duplicate_socket(listener, helper.pid(), 3);
    ::close(listener);
    if (!info) {
        state.SkipWithError("no hand-over");
        return;
    }
    helper.write_input("listen " + host::lower_hex(*info) + "\nstart\n");
    Program tray({installed.string(), "tray"},
                 {root_variable, "LV_CONSOLE_SHELL=/bin/sh " + workspace.script.string()}, log);

    // A phone, paired by an administrator's `lumenvale-host pair`.
    std::optional<phone::PhoneClient> client;
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
        if (auto connected = phone::PhoneClient::connect("127.0.0.1", ntohs(address.sin_port)))
            client.emplace(std::move(*connected));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The helper answers its control pipe once it has started.
    bool console_on = false;
    for (int attempt = 0; attempt < 100 && !console_on; ++attempt) {
        console_on = verb({"console", "on"});
        if (!console_on) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The phone confirms the code first: `pair` answers once the pairing is complete.
    if (!console_on || !client ||
        !client->handshake(phone::new_phone_identity("Bench phone"), proto::HandshakeMode::Plain) ||
        !client->send_message(cases::PairingConfirmed{}) || !verb({"pair", client->code()})) {
        state.SkipWithError("the phone did not pair");
        return;
    }
    for (;;) {
        auto message = client->receive_message();
        if (!message) {
            state.SkipWithError("no welcome");
            return;
        }
        if (message->holds<cases::Welcome>()) break;
    }

    using BenchClock = std::chrono::steady_clock;
    BenchClock::duration phone_time{}, terminal_time{};
    // Processor time of the helper, the tray (with its shells' readers) and the phone while the
    // phone receives.
    double helper_cpu = 0.0, tray_cpu = 0.0, phone_cpu = 0.0;
    std::uint64_t total = 0, terminal_total = 0, messages = 0;
    int shell = 0;
    for (auto _ : state) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++shell);
        auto started = BenchClock::now();
        const double helper_before = process_cpu_seconds(helper.pid());
        const double tray_before = process_cpu_seconds(tray.pid());
        const double phone_before = thread_cpu_seconds();
        client->send_message(cases::ConsoleOpen{id, 80, 24, 0});
        std::uint64_t bytes = 0;
        for (;;) {
            auto message = client->receive_message();
            if (!message) {
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)), {});
                // "timed out": nothing came for 10 s, the connection is still there; "closed":
                // the host ended the connection.
                state.SkipWithError(("the phone received nothing more (" + client->failure() +
                                     ")\n" + text.substr(text.size() > 600 ? text.size() - 600 : 0))
                                        .c_str());
                return;
            }
            if (const auto* output = message->get_if<cases::ConsoleOutput>()) {
                bytes += output->data.size();
                ++messages;
            } else if (const auto* ended = message->get_if<cases::ConsoleEnded>()) {
                if (ended->reason && bytes == 0) {
                    // The tray's agent is still connecting: try again.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    started = BenchClock::now();
                    client->send_message(cases::ConsoleOpen{id, 80, 24, 0});
                    continue;
                }
                if (ended->reason) {
                    state.SkipWithError(("the shell ended: " + *ended->reason).c_str());
                    return;
                }
                break;
            }
        }
        phone_time += BenchClock::now() - started;
        helper_cpu += process_cpu_seconds(helper.pid()) - helper_before;
        tray_cpu += process_cpu_seconds(tray.pid()) - tray_before;
        phone_cpu += thread_cpu_seconds() - phone_before;
        total += bytes;
        // The reference, in the same round: the same script's output read from its terminal.
        started = BenchClock::now();
        terminal_total += read_terminal(workspace);
        terminal_time += BenchClock::now() - started;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    const auto seconds = [](BenchClock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    state.counters["phone_MB_per_s"] = static_cast<double>(total) / seconds(phone_time) / 1e6;
    state.counters["terminal_MB_per_s"] =
        static_cast<double>(terminal_total) / seconds(terminal_time) / 1e6;
    const double megabytes = static_cast<double>(total) / 1e6;
    state.counters["helper_cpu_ms_per_MB"] = helper_cpu * 1e3 / megabytes;
    state.counters["tray_cpu_ms_per_MB"] = tray_cpu * 1e3 / megabytes;
    state.counters["phone_cpu_ms_per_MB"] = phone_cpu * 1e3 / megabytes;
    state.counters["bytes_per_message"] =
        messages == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(messages);
    state.counters["of_terminal"] = (static_cast<double>(total) / seconds(phone_time)) /
                                    (static_cast<double>(terminal_total) / seconds(terminal_time));
    if (total != printed_bytes * state.iterations()) state.SkipWithError("output was lost");
    if (terminal_total != printed_bytes * state.iterations())
        state.SkipWithError("the terminal gave less than was printed");
}
BENCHMARK(ShellOutputToPhone)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
