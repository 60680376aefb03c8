// The send pipe server over the real pipe, with phones played by the send engine's test double:
// the request kinds and their answers, a whole file, reread, the four-client limit, idle and
// departing clients, and accounts the pipe does not admit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "host/src/files/sending_server.h"
#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/files_support.h"
#include "host/tests/support/phone_double.h"
#include "host/tests/support/processes.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Server {
    testing::RootSandbox sandbox;
    testing::Runtime runtime;
    std::shared_ptr<testing::FixedDirectory> phones = std::make_shared<testing::FixedDirectory>();

    explicit Server(SendPipeLimits limits = {}) {
        testing::sign_in(sandbox.roots, ::geteuid());
        start_send_pipe_server(runtime.executor(), sandbox.roots, phones, nullptr, limits);
        // The name is bound before it is listened on: connecting in between fails.
        EXPECT_TRUE(testing::wait_for_listening(sandbox.roots.pipe_path(platform::send_pipe_name)));
    }
    platform::PipeStream connect() {
        auto stream = platform::open_pipe(sandbox.roots, platform::send_pipe_name);
        if (!stream) throw std::runtime_error("the send pipe can't be opened");
        return std::move(*stream);
    }
};

// "ok <text>" or "failed <text>" or "io <error>".
std::string ask(platform::PipeStream& pipe, std::uint8_t kind, std::string_view payload = {}) {
    auto answer = exchange_pipe_request(pipe, kind, 0, base::as_bytes(payload));
    if (!answer) return "io " + answer.error();
    return (answer->failed ? "failed " : "ok ") + answer->text;
}

std::string offer(std::uint64_t session, std::string name, std::uint64_t size) {
    return write_to_send(ToSend{session, std::move(name), size});
}

TEST(SendPipe, ListingAndRequestsWithoutAFile) {
    Server server;
    auto pipe = server.connect();
    EXPECT_EQ(ask(pipe, send_kind::list), "ok []");
    auto sender = new_device_sender("Ann \"work\" phone");
    testing::PhoneDouble phone(sender, 7, true);
    server.phones->add(7, sender->name, sender);
    EXPECT_EQ(ask(pipe, send_kind::list), R"(ok [{"session":7,"name":"Ann \"work\" phone"}])");
    EXPECT_EQ(ask(pipe, send_kind::data, "bytes"), "failed No file is being sent.");
    EXPECT_EQ(ask(pipe, send_kind::finish), "failed No file is being sent.");
    EXPECT_EQ(ask(pipe, send_kind::finish_plain), "failed No file is being sent.");
    EXPECT_EQ(ask(pipe, 99), "failed The request wasn't understood.");
    EXPECT_EQ(ask(pipe, send_kind::offer, R"({"name":"a","size":1})"),
              "failed The request wasn't understood.");
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(8, "a", 1)),
              "failed That phone isn't connected any more.");
}

TEST(SendPipe, AFileGoesToThePhoneAndARereadIsAccepted) {
    Server server;
    auto sender = new_device_sender("Ann's iPhone");
    auto phone = std::make_unique<testing::PhoneDouble>(sender, 3, true);
    server.phones->add(3, sender->name, sender);
    auto pipe = server.connect();
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(3, "a.txt", 5)), "ok ");
    EXPECT_EQ(ask(pipe, send_kind::data, "hel"), "ok 3");
    EXPECT_EQ(ask(pipe, send_kind::data, "lo"), "ok 5");
    EXPECT_EQ(ask(pipe, send_kind::finish), R"(ok {"Saved":"saved a.txt"})");
    EXPECT_EQ(phone->files()["a.txt"], "hello");
    EXPECT_EQ(ask(pipe, send_kind::data, "x"), "failed No file is being sent.");

    // The phone's connection changes during the finish: the client is asked to reread.
    phone->stay_silent();
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(3, "b.txt", 4)), "ok ");
    EXPECT_EQ(ask(pipe, send_kind::data, "abcd"), "ok 4");
    auto finish = std::async(std::launch::async, [&] { return ask(pipe, send_kind::finish); });
    ASSERT_TRUE(phone->wait_for("fileEnd", 2));
    phone = std::make_unique<testing::PhoneDouble>(sender, 4, true, 2);
    EXPECT_EQ(finish.get(), R"(ok {"Reread":0})");
    EXPECT_EQ(ask(pipe, send_kind::data, "abcd"), "ok 4");
    EXPECT_EQ(ask(pipe, send_kind::finish), R"(ok {"Saved":"saved b.txt"})");
    // Only the bytes from the new position travelled on the new connection.
    EXPECT_EQ(phone->received(), (std::vector<std::string>{"fileOffer", "chunk", "fileEnd"}));
    EXPECT_EQ(phone->files()["b.txt"], "cd");  // this double keeps only what it was sent anew
}

TEST(SendPipe, PlainFinishAnswersTheNameAndGivesTheSendUp) {
    Server server;
    auto sender = new_device_sender("P");
    testing::PhoneDouble phone(sender, 1, false);
    server.phones->add(1, "P", sender);
    auto pipe = server.connect();
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(1, "c", 1)), "ok ");
    EXPECT_EQ(ask(pipe, send_kind::data, "c"), "ok 1");
    EXPECT_EQ(ask(pipe, send_kind::finish_plain), "ok saved c");
    EXPECT_EQ(ask(pipe, send_kind::finish_plain), "failed No file is being sent.");
}

TEST(SendPipe, ANewOfferGivesUpTheFirstAndTheSamePhoneIsNotLookedUpAgain) {
    Server server;
    auto sender = new_device_sender("P");
    testing::PhoneDouble phone(sender, 1, false);
    server.phones->add(1, "P", sender);
    auto pipe = server.connect();
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(1, "first", 10)), "ok ");
    EXPECT_EQ(ask(pipe, send_kind::offer, "not json"), "failed The request wasn't understood.");
    EXPECT_EQ(ask(pipe, send_kind::data, "12345"), "ok 5");  // the first is still active
    EXPECT_EQ(ask(pipe, send_kind::offer, offer(1, "second", 1)), "ok ");
    EXPECT_TRUE(phone.wait_for("fileCancel"));
    EXPECT_EQ(server.phones->lookups(), 1);
}

TEST(SendPipe, AFifthClientIsRefused) {
    Server server;
    std::vector<platform::PipeStream> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(server.connect());
        EXPECT_EQ(ask(clients.back(), send_kind::list), "ok []");
    }
    auto fifth = server.connect();
    EXPECT_EQ(ask(fifth, send_kind::list),
              "failed Other files are being sent from this PC. Try again when they're done.");
    char byte;
    EXPECT_EQ(fifth.read_some(std::span<char>(&byte, 1), Clock::now() + 60s).value_or(99), 0u);
    // A place that frees up is taken again, once the server has seen the client leave: until
    // then a newcomer is refused as the fifth was.
    clients.pop_back();
    std::string answer;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        auto again = server.connect();
        answer = ask(again, send_kind::list);
        if (answer == "ok []") break;
        EXPECT_EQ(answer,
                  "failed Other files are being sent from this PC. Try again when they're done.");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, "ok []");
}

TEST(SendPipe, AQuietClientWithAFileIsDisconnectedAndThePhoneTold) {
    SendPipeLimits limits;
    limits.request = 300ms;
    Server server(limits);
    auto sender = new_device_sender("P");
    testing::PhoneDouble phone(sender, 1, false);
    server.phones->add(1, "P", sender);
    auto idle = server.connect();
    EXPECT_EQ(ask(idle, send_kind::list), "ok [{\"session\":1,\"name\":\"P\"}]");
    auto busy = server.connect();
    EXPECT_EQ(ask(busy, send_kind::offer, offer(1, "f", 3)), "ok ");
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(phone.wait_for("fileCancel"));
    char byte;
    EXPECT_EQ(busy.read_some(std::span<char>(&byte, 1), Clock::now() + 2s).value_or(99), 0u);
    // Without a file, a client keeps its place however long it waits.
    EXPECT_EQ(ask(idle, send_kind::list), "ok [{\"session\":1,\"name\":\"P\"}]");
}

TEST(SendPipe, AClientThatLeavesDuringARequestCancelsTheSend) {
    Server server;
    auto sender = new_device_sender("P");
    testing::PhoneDouble phone(sender, 1, true);
    phone.ignore_offers();  // the data request waits for the phone's position
    server.phones->add(1, "P", sender);
    {
        auto pipe = server.connect();
        EXPECT_EQ(ask(pipe, send_kind::offer, offer(1, "f", 3)), "ok ");
        const auto frame = build_pipe_request(send_kind::data, 0, base::as_bytes("abc"));
        ASSERT_TRUE(pipe.write_all(base::as_text(*frame)).has_value());
        ASSERT_TRUE(phone.wait_for("fileOffer"));
        std::this_thread::sleep_for(100ms);
    }  // the client closes the pipe while its request waits
    EXPECT_TRUE(phone.wait_for("fileCancel"));
    EXPECT_EQ(phone.received(), (std::vector<std::string>{"fileOffer", "fileCancel"}));
    std::lock_guard lock(sender->mutex);
    EXPECT_TRUE(sender->sends.empty());
}

TEST(SendPipe, OtherAccountsAreRefused) {
    Server server;
    const fs::path pipe_path = server.sandbox.roots.pipe_path(platform::send_pipe_name);
    const int result = testing::run_as(testing::other_uid, [&] {
        testing::RawClient client(pipe_path);
        if (!client.connected()) return 2;
        return client.closed_within(5s) ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace lumenvale::host
