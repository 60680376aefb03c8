// The control and pairing pipe servers over real sockets: one request and one answer per
// connection, the line limits, the pairing pipe's refusals, the client limit, and a name held by
// another process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/pairing/control_pipe.h"
#include "host/tests/support/fake_control_target.h"
#include "host/tests/support/processes.h"
#include "lumenvale-base/src/crypto.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlTarget;
using testing::RawClient;
using testing::RootSandbox;
using Clock = std::chrono::steady_clock;

constexpr std::string_view not_a_request = "{\"error\":\"not a request\"}\n";

// A pipe server on a runtime of two threads, with a recorded log.
class PipeServerFixture {
  public:
    explicit PipeServerFixture(bool restricted) {
        target->name = "DESK";
        auto pipe = restricted ? pairing_control_pipe(target, list, 47020)
                               : host_control_pipe(target, list, 47020);
        socket_path = sandbox.roots.pipe_path(pipe.name);
        boost::asio::co_spawn(runtime,
                              serve_control_pipe(sandbox.roots, std::move(pipe),
                                                 [this](std::string_view line) {
                                                     std::lock_guard lock(log_mutex);
                                                     log.emplace_back(line);
                                                 }),
                              boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
        EXPECT_TRUE(testing::wait_for_socket(socket_path));
    }
    ~PipeServerFixture() {
        runtime.stop();
        for (auto& thread : threads) thread.join();
    }

    // Sends `bytes`, ends sending when asked, and reads the whole answer.
    std::string exchange(std::string_view bytes, bool end_sending = false) {
        RawClient client(socket_path);
        EXPECT_TRUE(client.connected());
        client.send(bytes);
        if (end_sending) client.end_sending();
        return client.read_to_end();
    }

    RootSandbox sandbox;
    std::shared_ptr<FakeControlTarget> target = std::make_shared<FakeControlTarget>();
    std::shared_ptr<WaitingList> list = std::make_shared<WaitingList>(10);
    PairingDesk desk{[](std::string_view) {}, list};
    std::filesystem::path socket_path;
    boost::asio::io_context runtime;
    std::vector<std::thread> threads;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

std::string status_answer() {
    base::ByteArray<32> zero{};
    return R"({"console":false,"devices":[],"fingerprint":")" +
           lower_hex(base::crypto::sha256(zero)) + R"(","name":"DESK","port":47020,"waiting":[]})" +
           "\n";
}

// A status line padded with blanks to `length` bytes, line feed included.
std::string padded_status_line(std::size_t length) {
    std::string line = R"({"command":"status"})";
    line.append(length - line.size() - 1, ' ');
    line += '\n';
    return line;
}

TEST(ControlPipeServer, AnswersOneLineThenEnds) {
    PipeServerFixture server(false);
    EXPECT_EQ(server.exchange("{\"command\":\"status\"}\n"), status_answer());
    // The server reads one request only: a second line on the same connection is not answered.
    EXPECT_EQ(server.exchange("{\"command\":\"status\"}\n{\"command\":\"status\"}\n"),
              status_answer());
}

TEST(ControlPipeServer, ReadsTheLineAsTheTableSays) {
    PipeServerFixture server(false);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"   {\"command\":\"status\"}\n", status_answer()},
        {"{\"command\":\"status\"}\r\n", status_answer()},
        {"{\"x\":1, \"command\" : \"status\"}\n", status_answer()},
        {padded_status_line(4095), status_answer()},
        {padded_status_line(4096), std::string(not_a_request)},
        {padded_status_line(9000), std::string(not_a_request)},
        {std::string(5000, ' '), std::string(not_a_request)},
        {"{\"command\":\"Status\"}\n", std::string(not_a_request)},
        {"{\"command\":\"status\",\"command\":\"status\"}\n", std::string(not_a_request)},
        {"{\"command\":\"accept\",\"code\":\"1\",\"code\":\"1\"}\n", std::string(not_a_request)},
        {"{\"command\":\"console\",\"on\":1}\n", std::string(not_a_request)},
        {"[\"status\"]\n", std::string(not_a_request)},
        {"\n", std::string(not_a_request)},
        {"{\"command\":\"status\"\xff}\n", std::string(not_a_request)},
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(server.exchange(line), answer) << line.substr(0, 60);
    }
}

TEST(ControlPipeServer, LineEndedByClosingIsRead) {
    PipeServerFixture server(false);
    EXPECT_EQ(server.exchange("{\"command\":\"status\"}", true), status_answer());
    EXPECT_EQ(server.exchange("", true), not_a_request);
}

TEST(ControlPipeServer, LineWithoutFeedTimesOut) {
    for (const bool restricted : {true, false}) {
        PipeServerFixture server(restricted);
        const auto started = Clock::now();
        const std::string answer = server.exchange("{\"command\":\"waiting\"}");
        const auto waited = Clock::now() - started;
        EXPECT_EQ(answer, not_a_request);
        const auto limit = restricted ? 1s : 5s;
        EXPECT_GE(waited, limit - 50ms);
        EXPECT_LT(waited, limit + 2s);
    }
}

TEST(ControlPipeServer, PairingPipeAnswersOnlyWaiting) {
    PipeServerFixture server(true);
    auto phone = server.desk.add_waiting_phone({"Ann", "123456"});
    EXPECT_EQ(server.exchange("{\"command\":\"waiting\"}\n"),
              "{\"console\":false,\"name\":\"DESK\",\"waiting\":[{\"id\":11,\"name\":\"Ann\"}]}\n");
    const std::string refused = "{\"error\":\"only an administrator may ask that\"}\n";
    EXPECT_EQ(server.exchange("{\"command\":\"accept\",\"code\":\"123456\"}\n"), refused);
    EXPECT_EQ(server.exchange("{\"command\":\"status\"}\n"), refused);
    EXPECT_EQ(server.exchange("{\"command\":\"forget\",\"device\":\"x\"}\n"), refused);
    EXPECT_EQ(server.exchange("{\"command\":\"console\",\"on\":true}\n"), refused);
    EXPECT_EQ(list_waiting_phones(*server.list).size(), 1u);
    EXPECT_EQ(phone.try_receive(), std::nullopt);
    EXPECT_TRUE(server.target->console_saves.empty());
}

TEST(ControlPipeServer, HostPipeRunsEveryRequest) {
    PipeServerFixture server(false);
    auto phone = server.desk.add_waiting_phone({"Ann", "123456"});
    // The phone's session pairs it as soon as the answer comes; the accept answers then.
    phone.on_change([&phone] {
        if (phone.try_receive()) phone.take_reporter().paired();
    });
    EXPECT_EQ(server.exchange("{\"command\":\"accept\",\"code\":\"123 456\"}\n"),
              "{\"paired\":\"Ann\"}\n");
    EXPECT_EQ(phone.try_receive(), pairing_answer_trust);
    EXPECT_EQ(server.exchange("{\"command\":\"console\",\"on\":true}\n"), "{\"console\":true}\n");
}

TEST(ControlPipeServer, FifthConcurrentClientIsDropped) {
    // The control pipe, whose five-second read limit keeps the slow clients' permits out long
    // enough on a busy machine (the pairing pipe's one second does not).
    PipeServerFixture server(false);
    // The probe that found the server listening, and this exchange, give their permits back
    // when the server has finished with them; a client that meets a permit still held is dropped
    // at once, so each of the slow clients below is connected again until the server keeps it.
    EXPECT_EQ(server.exchange("{\"command\":\"waiting\"}\n"),
              "{\"console\":false,\"name\":\"DESK\",\"waiting\":[]}\n");
    // Four clients that take their time over their requests hold every permit.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        for (int attempt = 0;; ++attempt) {
            auto client = std::make_unique<RawClient>(server.socket_path);
            ASSERT_TRUE(client->connected());
            client->send("{\"command\":");
            if (!client->closed_within(100ms)) {
                slow.push_back(std::move(client));
                break;
            }
            ASSERT_LT(attempt, 20) << "the server never kept slow client " << i;
        }
    }
    RawClient fifth(server.socket_path);
    ASSERT_TRUE(fifth.connected());
    fifth.send("{\"command\":\"waiting\"}\n");
    const auto started = Clock::now();
    EXPECT_EQ(fifth.read_to_end(3s), "");
    EXPECT_LT(Clock::now() - started, 900ms) << "dropped at once, not after the time limit";
    for (auto& client : slow) EXPECT_EQ(client->read_to_end(), not_a_request);
    // With the permits back, the next client is answered.
    EXPECT_EQ(server.exchange("{\"command\":\"waiting\"}\n"),
              "{\"console\":false,\"name\":\"DESK\",\"waiting\":[]}\n");
}

TEST(ControlPipeServer, AnAnswerTheClientDoesNotTakeIsDroppedAfterTheTimeLimit) {
    PipeServerFixture server(true);
    // Waiting phones with long names make an answer larger than the socket can hold unread.
    std::vector<PairingReceiver> phones;
    for (int i = 0; i < 8; ++i)
        phones.push_back(server.desk.add_waiting_phone({std::string(100'000, 'a' + i), "1"}));
    RawClient client(server.socket_path);
    ASSERT_TRUE(client.connected());
    client.send("{\"command\":\"waiting\"}\n");
    std::this_thread::sleep_for(2500ms);  // more than the pairing pipe's second, not reading
    const std::string got = client.read_to_end(5s);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 800'000u) << "the server waited for the client to take it all";
    // Its permit is back: the next client is answered in full.
    phones.clear();
    EXPECT_EQ(server.exchange("{\"command\":\"waiting\"}\n"),
              "{\"console\":false,\"name\":\"DESK\",\"waiting\":[]}\n");
}

TEST(ControlPipeServer, NameHeldByAnotherProcessIsRetriedUntilFree) {
    RootSandbox sandbox;
    const auto path = sandbox.roots.pipe_path(platform::host_pipe_name);
    // Another process claims the name first and holds it for a while.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        {
            auto server = platform::PipeServer::create(sandbox.roots, platform::host_pipe_name,
                                                       platform::PipeAccess::administrators);
            (void)!::write(ready[1], server ? "y" : "n", 1);
            ::sleep(2);
        }
        ::_exit(0);
    }
    char claimed = 0;
    ASSERT_EQ(::read(ready[0], &claimed, 1), 1);
    ASSERT_EQ(claimed, 'y');

    auto target = std::make_shared<FakeControlTarget>();
    auto list = std::make_shared<WaitingList>(1);
    std::mutex log_mutex;
    std::vector<std::string> log;
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime,
                          serve_control_pipe(sandbox.roots, host_control_pipe(target, list, 1),
                                             [&](std::string_view line) {
                                                 std::lock_guard lock(log_mutex);
                                                 log.emplace_back(line);
                                             }),
                          boost::asio::detached);
    std::thread thread([&] { runtime.run(); });
    ::waitpid(holder, nullptr, 0);
    // Tried again within 5 seconds of the first attempt, and then serving.
    std::string answer;
    for (auto deadline = Clock::now() + 8s; Clock::now() < deadline && answer.empty();) {
        std::this_thread::sleep_for(100ms);
        RawClient client(path);
        if (!client.connected()) continue;
        client.send("{\"command\":\"waiting\"}\n");
        answer = client.read_to_end();
    }
    runtime.stop();
    thread.join();
    EXPECT_EQ(answer, "{\"console\":false,\"name\":\"DESK\",\"waiting\":[]}\n");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("can't open " + path.string() + " (")) << log[0];
    EXPECT_TRUE(log[0].ends_with("): another program has its name. Trying again")) << log[0];
    EXPECT_EQ(log[1], path.string() + " is open again");
}

TEST(ControlPipeServer, AnUnsafeRuntimeFolderIsNamedAndRetriedUntilMadeSafe) {
    RootSandbox sandbox;
    ::chmod(sandbox.roots.runtime_folder.c_str(), 01777);
    const auto path = sandbox.roots.pipe_path(platform::pairing_pipe_name);
    auto target = std::make_shared<FakeControlTarget>();
    auto list = std::make_shared<WaitingList>(1);
    std::mutex log_mutex;
    std::vector<std::string> log;
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime,
                          serve_control_pipe(sandbox.roots, pairing_control_pipe(target, list, 1),
                                             [&](std::string_view line) {
                                                 std::lock_guard lock(log_mutex);
                                                 log.emplace_back(line);
                                             }),
                          boost::asio::detached);
    std::thread thread([&] { runtime.run(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(path));
    ::chmod(sandbox.roots.runtime_folder.c_str(), 0755);
    const bool served = testing::wait_for_socket(path, 8s);
    runtime.stop();
    thread.join();
    EXPECT_TRUE(served);
    const std::vector<std::string> expected{
        "can't open " + path.string() +
            ": its folder isn't safe to use (other accounts can write to it). Trying again",
        path.string() + " is open again"};
    EXPECT_EQ(log, expected);
}

TEST(ControlPipeServer, OnlyAdministratorsReachTheHostPipe) {
    PipeServerFixture host(false);
    const auto host_path = host.socket_path;
    EXPECT_EQ(testing::run_as(testing::other_uid,
                              [&] {
                                  RawClient client(host_path);
                                  if (client.connected()) return 1;
                                  return client.connect_error() == EACCES ? 0 : 2;
                              }),
              0);
    PipeServerFixture pairing(true);
    const auto pairing_path = pairing.socket_path;
    EXPECT_EQ(testing::run_as(testing::other_uid,
                              [&] {
                                  RawClient client(pairing_path);
                                  if (!client.connected()) return 1;
                                  client.send("{\"command\":\"waiting\"}\n");
                                  return client.read_to_end() ==
                                                 "{\"console\":false,\"name\":\"DESK\","
                                                 "\"waiting\":[]}\n"
                                             ? 0
                                             : 2;
                              }),
              0);
}

}  // namespace
}  // namespace lumenvale::host
