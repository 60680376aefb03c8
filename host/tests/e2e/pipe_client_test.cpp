// The pipe clients over real sockets: what they say when no server, a server of another account
// or another program, or a broken answer is met, and that nothing is sent to a server that fails
// the check.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "host/src/pairing/pipe_client.h"
#include "host/tests/support/processes.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::RootSandbox;

constexpr std::string_view wrong_server =
    "something other than Lumenvale Host is answering on its pipe; restart the Lumenvale Host "
    "service";
constexpr std::string_view wrong_owner =
    "Something other than Lumenvale Host is answering for it. Restart the Lumenvale Host service.";

std::filesystem::path this_program() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// Reads what a client sends until its line feed or its end (at most 3 seconds).
std::string read_request(int fd) {
    std::string received;
    char buffer[4096];
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < deadline;) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (::poll(&poll_fd, 1, 20) <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.find('\n') != std::string::npos) break;
    }
    return received;
}

// A server in this process that answers one client with canned bytes and keeps what it got.
class CannedServer {
  public:
    CannedServer(const platform::PlatformRoots& roots, std::string_view name,
                 platform::PipeAccess access, std::string answer) {
        auto created = platform::PipeServer::create(roots, name, access);
        EXPECT_TRUE(created.has_value());
        if (!created) return;
        server_.emplace(std::move(*created));
        thread_ = std::thread([this, answer = std::move(answer)] {
            auto client = server_->accept();
            if (!client) return;
            received_ = read_request(client->get());
            (void)!::send(client->get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    ~CannedServer() {
        if (thread_.joinable()) thread_.join();
    }
    // What the client sent (after it has finished).
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    std::optional<platform::PipeServer> server_;
    std::thread thread_;
    std::string received_;
};

TEST(HostPipeClient, NoServerMeansNotRunning) {
    RootSandbox sandbox;
    const auto answer = connect_host_pipe(sandbox.roots, StatusRequest{});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "Lumenvale Host isn't running: install it with `lumenvale-host install`, or start "
              "the Lumenvale Host service");
    EXPECT_EQ(query_pairing_pipe(sandbox.roots),
              QueryOutcome(QueryFailure{"The Lumenvale Host service isn't running."}));
}

TEST(HostPipeClient, ReadsTheAnswerAsTheTableSays) {
    struct Case {
        std::string answer;
        std::expected<json::Value, std::string> result;
    };
    json::Object ok;
    ok.insert_or_assign("console", json::Value(true));
    const std::vector<Case> cases{
        {"{\"console\":true}\n", json::Value(ok)},
        {"{\"console\":true}", json::Value(ok)},  // ended by closing, no line feed
        {"  {\"console\" : true}  \r\n{\"ignored\":1}\n", json::Value(ok)},
        {"", std::unexpected(
                 std::string("Lumenvale Host gave an answer this program doesn't understand"))},
        {"not json\n", std::unexpected(std::string(
                           "Lumenvale Host gave an answer this program doesn't understand"))},
        {"{\"name\":\"\xff\"}\n",
         std::unexpected(
             std::string("no answer from Lumenvale Host: stream did not contain valid UTF-8"))},
    };
    for (const Case& c : cases) {
        RootSandbox sandbox;
        CannedServer server(sandbox.roots, platform::host_pipe_name,
                            platform::PipeAccess::administrators, c.answer);
        const auto answer = connect_host_pipe(sandbox.roots, ConsoleRequest{true}, this_program());
        EXPECT_EQ(answer, c.result) << c.answer;
        EXPECT_EQ(server.received(), "{\"command\":\"console\",\"on\":true}\n");
    }
}

TEST(HostPipeClient, AnAnswerThatDoesNotComeIsNotWaitedForForever) {
    for (const auto name : {platform::host_pipe_name, platform::pairing_pipe_name}) {
        SCOPED_TRACE(name);
        RootSandbox sandbox;
        auto server = platform::PipeServer::create(sandbox.roots, name,
                                                   platform::PipeAccess::authenticated_users);
        ASSERT_TRUE(server.has_value());
        // A server that takes the request and then hangs for three seconds.
        std::thread stuck([&] {
            auto client = server->accept();
            if (!client) return;
            (void)read_request(client->get());
            std::this_thread::sleep_for(3s);
        });
        const auto started = std::chrono::steady_clock::now();
        if (name == platform::host_pipe_name) {
            const auto answer =
                connect_host_pipe(sandbox.roots, StatusRequest{}, this_program(), 300ms);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(),
                      "no answer from Lumenvale Host: Connection timed out (os error 110)");
        } else {
            EXPECT_EQ(query_pairing_pipe(sandbox.roots, 300ms), QueryOutcome(NoAnswerYet{}));
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 2s);
        stuck.join();
    }
}

TEST(HostPipeClient, AnotherProgramGetsNothing) {
    RootSandbox sandbox;
    CannedServer server(sandbox.roots, platform::host_pipe_name,
                        platform::PipeAccess::administrators, "{}\n");
    // This test program is not the installed lumenvale-host.
    const auto answer = connect_host_pipe(sandbox.roots, StatusRequest{});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), wrong_server);
    EXPECT_EQ(server.received(), "");
}

// A server run by the unprivileged account in a child process; reports how many bytes its one
// client sent.
class OtherAccountServer {
  public:
    OtherAccountServer(const platform::PlatformRoots& roots, std::string_view name,
                       platform::PipeAccess access) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(result_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!testing::become(testing::other_uid)) ::_exit(3);
            auto server = platform::PipeServer::create(roots, name, access);
            (void)!::write(ready[1], server ? "y" : "n", 1);
            if (!server) ::_exit(4);
            auto client = server->accept();
            const std::string got = client ? read_request(client->get()) : "?";
            const std::string count = std::to_string(got.size());
            (void)!::write(result_[1], count.data(), count.size());
            ::_exit(0);
        }
        ::close(result_[1]);
        char claimed = 0;
        EXPECT_EQ(::read(ready[0], &claimed, 1), 1);
        EXPECT_EQ(claimed, 'y');
    }
    ~OtherAccountServer() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The number of bytes the client sent, as the server counted them.
    std::string bytes_received() {
        char buffer[32];
        const ssize_t got = ::read(result_[0], buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }

  private:
    pid_t pid_ = -1;
    int result_[2]{-1, -1};
};

TEST(HostPipeClient, ServerOfAnotherAccountGetsNothing) {
    RootSandbox sandbox;
    sandbox.hand_runtime_folder_to(testing::other_uid);
    OtherAccountServer server(sandbox.roots, platform::host_pipe_name,
                              platform::PipeAccess::authenticated_users);
    // The right program file, but not running as LocalSystem.
    const auto answer = connect_host_pipe(sandbox.roots, StatusRequest{}, this_program());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), wrong_server);
    EXPECT_EQ(server.bytes_received(), "0");
}

TEST(PairingPipeClient, PipeOfAnotherAccountGetsNothing) {
    RootSandbox sandbox;
    sandbox.hand_runtime_folder_to(testing::other_uid);
    OtherAccountServer server(sandbox.roots, platform::pairing_pipe_name,
                              platform::PipeAccess::authenticated_users);
    EXPECT_EQ(query_pairing_pipe(sandbox.roots),
              QueryOutcome(QueryFailure{std::string(wrong_owner)}));
    EXPECT_EQ(server.bytes_received(), "0");
}

TEST(PairingPipeClient, ReadsTheWaitingAnswer) {
    struct Case {
        std::string answer;
        QueryOutcome outcome;
    };
    const std::vector<Case> cases{
        {"{\"console\":true,\"name\":\"DESK\",\"waiting\":[{\"id\":7,\"name\":\"Ann\"}],\"x\":0}\n",
         Waiting{"DESK", {{7, "Ann"}}, true}},
        {"[\"DESK\",[[7,\"Ann\"],{\"name\":\"Bo\",\"id\":8}],false]\n",
         Waiting{"DESK", {{7, "Ann"}, {8, "Bo"}}, false}},
        {"{\"console\":true,\"name\":\"DESK\"}\n",
         QueryFailure{"Lumenvale Host's answer wasn't understood."}},
        {"{\"console\":true,\"name\":\"DESK\",\"waiting\":[{\"id\":-1,\"name\":\"A\"}]}\n",
         QueryFailure{"Lumenvale Host's answer wasn't understood."}},
        {"{\"error\":\"only an administrator may ask that\"}\n",
         QueryFailure{"Lumenvale Host's answer wasn't understood."}},
        {"", NoAnswerYet{}},  // an exchange that failed: ask again later
        {"half", NoAnswerYet{}},
    };
    for (const Case& c : cases) {
        RootSandbox sandbox;
        CannedServer server(sandbox.roots, platform::pairing_pipe_name,
                            platform::PipeAccess::authenticated_users, c.answer);
        EXPECT_EQ(query_pairing_pipe(sandbox.roots), c.outcome) << c.answer;
        EXPECT_EQ(server.received(), "{\"command\":\"waiting\"}\n");
    }
}

}  // namespace
}  // namespace lumenvale::host
