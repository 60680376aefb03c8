// The server routine of the per-user pipes over real sockets and real accounts: only a process
// of the person signed in to the console session gets through, everyone else is closed without a
// byte; and a name that another process holds is claimed once it is free.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/tray_process.h"
#include "platform/src/console_session.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view test_pipe_name = "lumenvale-host-test";

// `serve_pipe` on a runtime of two threads; an admitted client is sent "admitted" and closed.
class ServedPipe {
  public:
    explicit ServedPipe(const platform::PlatformRoots& roots) {
        boost::asio::co_spawn(runtime,
                              serve_pipe(
                                  roots, std::string(test_pipe_name),
                                  [this](std::string_view line) {
                                      std::lock_guard lock(mutex);
                                      log.emplace_back(line);
                                  },
                                  [](boost::asio::local::stream_protocol::socket socket) {
                                      (void)!::write(socket.native_handle(), "admitted", 8);
                                  }),
                              boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
    }
    ~ServedPipe() {
        runtime.stop();
        for (auto& thread : threads) thread.join();
        // A client check that is still finishing hands its result back to this runtime.
        wait_for_pipe_check_workers();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }

    boost::asio::io_context runtime;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> log;
};

// A client running as `uid`, forked while the test is still one thread (a child of a process
// with running threads may find the allocator locked); it connects when told to and reports what
// it read before the server closed: 0 "admitted", 1 nothing, 2 something else or no connection.
class ClientProcess {
  public:
    ClientProcess(uid_t uid, std::filesystem::path path) {
        int go[2], result[2];
        if (::pipe(go) != 0 || ::pipe(result) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(result[0]);
            char outcome = 2;
            if (platform::testing::become(uid) && ::read(go[0], &outcome, 1) == 1) {
                testing::RawClient client(path);
                const std::string got = client.connected() ? client.read_to_end(5s) : "?";
                outcome = got == "admitted" ? 0 : got.empty() ? 1 : 2;
            }
            (void)!::write(result[1], &outcome, 1);
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(result[1]);
        go_ = go[1];
        result_ = result[0];
    }
    ~ClientProcess() {
        ::close(go_);
        ::close(result_);
        ::waitpid(pid_, nullptr, 0);
    }

    int connect() {
        char outcome = 3;
        if (::write(go_, "g", 1) != 1 || ::read(result_, &outcome, 1) != 1) return 3;
        return outcome;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    int result_ = -1;
};

TEST(HostPipeServer, OnlyThePersonSignedInToTheConsoleSessionGetsThrough) {
    testing::RootSandbox sandbox;
    const auto path = sandbox.roots.pipe_path(test_pipe_name);
    const auto seat = platform::console_seat_file(sandbox.roots);
    const uid_t user = testing::other_uid;
    const uid_t stranger = testing::other_uid - 1;
    struct Case {
        std::string name;
        std::function<void()> seat_record;
        uid_t client;
        int outcome;  // as ClientProcess::connect
    };
    const std::vector<Case> cases{
        {"the signed-in user", [&] { testing::sign_in(sandbox.roots, user); }, user, 0},
        {"another account", [&] { testing::sign_in(sandbox.roots, user); }, stranger, 1},
        {"LocalSystem itself", [&] { testing::sign_in(sandbox.roots, user); }, ::getuid(), 1},
        {"nobody signed in", [&] { std::filesystem::remove(seat); }, user, 1},
        {"a seat record anyone may write",
         [&] {
             testing::sign_in(sandbox.roots, user);
             ::chmod(seat.c_str(), 0666);
         },
         user, 1},
        {"a seat record of another account",
         [&] {
             testing::sign_in(sandbox.roots, user);
             (void)!::chown(seat.c_str(), user, user);
         },
         user, 1},
        {"the seat record naming the stranger", [&] { testing::sign_in(sandbox.roots, stranger); },
         stranger, 0},
    };
    std::vector<std::unique_ptr<ClientProcess>> clients;
    for (const auto& c : cases) clients.push_back(std::make_unique<ClientProcess>(c.client, path));
    ServedPipe served(sandbox.roots);
    ASSERT_TRUE(testing::wait_for_socket(path));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::filesystem::remove(seat);
        cases[i].seat_record();
        EXPECT_EQ(clients[i]->connect(), cases[i].outcome) << cases[i].name;
    }
    EXPECT_TRUE(served.lines().empty());
}

TEST(HostPipeServer, NameHeldByAnotherProcessIsClaimedOnceFree) {
    testing::RootSandbox sandbox;
    testing::sign_in(sandbox.roots, ::getuid());
    const auto path = sandbox.roots.pipe_path(test_pipe_name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        {
            auto server = platform::PipeServer::create(sandbox.roots, test_pipe_name,
                                                       platform::PipeAccess::authenticated_users);
            (void)!::write(ready[1], server ? "y" : "n", 1);
            ::sleep(1);
        }
        ::_exit(0);
    }
    char claimed = 0;
    ASSERT_EQ(::read(ready[0], &claimed, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(claimed, 'y');

    ServedPipe served(sandbox.roots);
    ::waitpid(holder, nullptr, 0);
    // The next attempt, 5 seconds after the first, claims the name.
    std::string answer;
    for (auto deadline = Clock::now() + 8s; Clock::now() < deadline && answer.empty();) {
        std::this_thread::sleep_for(200ms);
        testing::RawClient client(path);
        if (client.connected()) answer = client.read_to_end(5s);
    }
    EXPECT_EQ(answer, "admitted");
    const auto lines = served.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("can't open " + path.string() + " (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("): another program has its name. Trying again")) << lines[0];
    // Said once, not at every attempt.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].starts_with("can't open ")) << lines[i];
}

}  // namespace
}  // namespace lumenvale::host
