// Control requests against a stand-in for the session server: the answers' members and texts,
// forgetting by name or key start, accepting by code, and the console switch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/pairing/control.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/fake_control_target.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;
using testing::FailingFileOps;
using testing::FakeControlTarget;
using testing::read_file;
using testing::Sandbox;

base::ByteArray<32> key_of(std::uint8_t fill) {
    base::ByteArray<32> key;
    key.fill(fill);
    return key;
}

// Starts the request on a runtime of its own; the answer comes in the future.
struct RunningRequest {
    boost::asio::io_context io;
    std::future<json::Object> answer;
    std::thread thread;

    RunningRequest(FakeControlTarget& target, WaitingList& list, const Request& request,
                   std::uint16_t port = 47020)
        : answer(boost::asio::co_spawn(io, handle_control_request(target, list, port, request),
                                       boost::asio::use_future)),
          thread([this] { io.run(); }) {}
    ~RunningRequest() {
        io.stop();
        thread.join();
    }
    std::string text() { return json::write(json::Value(answer.get())); }
};

// Requests that need no session answer by themselves.
std::string answer_text(FakeControlTarget& target, WaitingList& list, const Request& request,
                        std::uint16_t port = 47020) {
    return RunningRequest(target, list, request, port).text();
}

struct Fixture {
    FakeControlTarget target;
    std::shared_ptr<WaitingList> list = std::make_shared<WaitingList>(500);
    PairingDesk desk{[](std::string_view) {}, list};

    void add_device(std::uint8_t fill, std::string name, std::uint64_t paired_at) {
        target.book.entries.push_back({lower_hex(key_of(fill)), std::move(name), paired_at});
    }
};

TEST(ControlRequests, StatusOnAnEmptyBookAndList) {
    Fixture f;
    const std::string fingerprint = lower_hex(base::crypto::sha256(f.target.public_key));
    EXPECT_EQ(answer_text(f.target, *f.list, StatusRequest{}, 0),
              R"({"console":false,"devices":[],"fingerprint":")" + fingerprint +
                  R"(","name":"DESK","port":0,"waiting":[]})");
}

TEST(ControlRequests, StatusListsDevicesAndWaitingPhonesInOrder) {
    Fixture f;
    f.add_device(0xbb, "Bo", 7);
    f.add_device(0xaa, "Ann", 3);
    f.target.console_on = true;
    auto phone = f.desk.add_waiting_phone({"Cy\n", "123456"});
    // SHA-256 of 32 zero bytes.
    EXPECT_EQ(
        answer_text(f.target, *f.list, StatusRequest{}),
        R"({"console":true,"devices":[{"key":")" + lower_hex(key_of(0xbb)) +
            R"(","name":"Bo","pairedAt":7},{"key":")" + lower_hex(key_of(0xaa)) +
            R"(","name":"Ann","pairedAt":3}],)"
            R"("fingerprint":"66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925",)"
            R"("name":"DESK","port":47020,"waiting":[{"name":"Cy\n"}]})");
}

TEST(ControlRequests, ConsoleIsOffWithoutConsoles) {
    Fixture f;
    f.target.has_console = false;
    f.target.console_on = true;
    EXPECT_EQ(answer_text(f.target, *f.list, WaitingRequest{}),
              R"({"console":false,"name":"DESK","waiting":[]})");
}

TEST(ControlRequests, WaitingListsIdsAndNames) {
    Fixture f;
    auto a = f.desk.add_waiting_phone({"A", "1"});
    auto b = f.desk.add_waiting_phone({"B", "2"});
    EXPECT_EQ(
        answer_text(f.target, *f.list, WaitingRequest{}),
        R"({"console":false,"name":"DESK","waiting":[{"id":501,"name":"A"},{"id":502,"name":"B"}]})");
}

TEST(ControlRequests, AcceptAnswersAsTheTableSays) {
    struct Case {
        std::vector<std::string> waiting_codes;
        std::string typed;
        std::string answer;
    };
    const std::vector<Case> cases{
        {{},
         "123456",
         R"({"error":"no phone is waiting to pair: start pairing on the phone first","reason":"noneWaiting"})"},
        {{"111111"},
         "123456",
         R"({"error":"no phone waiting to pair shows that code","reason":"noMatch"})"},
        {{"111111", "111111"},
         "111 111",
         R"({"error":"more than one phone shows that code: cancel pairing on them and start again","reason":"several"})"},
        {{"222222", "111111"}, " 111111\n", R"({"paired":"phone 1"})"},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::vector<PairingReceiver> receivers;
        for (std::size_t i = 0; i < c.waiting_codes.size(); ++i) {
            receivers.push_back(
                f.desk.add_waiting_phone({"phone " + std::to_string(i), c.waiting_codes[i]}));
        }
        // The session of the phone that is taken pairs it as soon as the answer comes.
        for (auto& receiver : receivers) {
            receiver.on_change([&receiver] {
                if (receiver.try_receive()) receiver.take_reporter().paired();
            });
        }
        EXPECT_EQ(answer_text(f.target, *f.list, AcceptRequest{c.typed}), c.answer) << c.typed;
    }
    EXPECT_EQ(take_failure_word(TakeFailure::gone), "gone");
}

// The accept wakes the session without touching the book, and answers when the session has
// settled the pairing: paired only when it is paired (and saved).
TEST(ControlRequests, AcceptAnswersHowTheSessionSettledThePairing) {
    struct Case {
        const char* what;
        std::function<void(PairingReceiver&)> session;
        std::string answer;
    };
    const Case cases[] = {
        {"paired", [](PairingReceiver& r) { r.take_reporter().paired(); }, R"({"paired":"Ann"})"},
        {"its save failed",
         [](PairingReceiver& r) {
             r.take_reporter().not_saved("No space left on device (os error 28)");
         },
         R"({"error":"Ann isn't paired: couldn't save the device list: No space left on device )"
         R"x((os error 28)"})x"},
        {"the session ended after taking the answer",
         [](PairingReceiver& r) { (void)r.take_reporter(); },
         R"({"error":"that phone stopped waiting","reason":"gone"})"},
        {"the session ended before taking the answer", [](PairingReceiver& r) { r = {}; },
         R"({"error":"that phone stopped waiting","reason":"gone"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto receiver = f.desk.add_waiting_phone({"Ann", "123456"});
        RunningRequest request(f.target, *f.list, AcceptRequest{"123456"});
        EXPECT_EQ(receiver.wait(), pairing_answer_trust);
        EXPECT_EQ(request.answer.wait_for(std::chrono::milliseconds(50)),
                  std::future_status::timeout)
            << "answered before the session settled";
        c.session(receiver);
        EXPECT_EQ(request.text(), c.answer);
        EXPECT_TRUE(f.target.book.entries.empty());
    }
}

TEST(ControlRequests, ForgetFindsByNameOrKeyStart) {
    const std::string key_a = lower_hex(key_of(0xa1));
    struct Case {
        std::string typed;
        std::string answer;
        std::size_t left;  // entries left in the book
    };
    const std::vector<Case> cases{
        {"  ANN'S PHONE \t", R"({"ended":0,"forgot":"Ann's Phone"})", 2},
        {"a1a1a1a", R"({"error":"no paired device is called a1a1a1a"})", 3},
        {"a1a1a1a1", R"({"ended":0,"forgot":"Ann's Phone"})", 2},
        {"A1A1A1A1", R"({"ended":0,"forgot":"Ann's Phone"})", 2},
        {"twin", R"({"error":"2 devices are called twin: give the start of its key instead"})", 3},
        {" Twin", R"({"error":"2 devices are called  Twin: give the start of its key instead"})",
         3},
        {"b2b2b2b2b2", R"({"ended":0,"forgot":"Twin"})", 2},
        {"nobody", R"({"error":"no paired device is called nobody"})", 3},
        {"", R"({"error":"no paired device is called "})", 3},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.add_device(0xa1, "Ann's Phone", 1);
        f.add_device(0xb2, "Twin", 2);
        f.add_device(0xc3, "twin", 3);
        EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{c.typed}), c.answer) << c.typed;
        EXPECT_EQ(f.target.book.entries.size(), c.left) << c.typed;
    }
}

TEST(ControlRequests, ForgetCountsANameMatchAndAKeyMatchOfDifferentDevices) {
    Fixture f;
    f.add_device(0xa1, "Ann", 1);
    f.add_device(0xb2, lower_hex(key_of(0xa1)).substr(0, 10), 2);  // named like Ann's key start
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{lower_hex(key_of(0xa1)).substr(0, 10)}),
              R"({"error":"2 devices are called a1a1a1a1a1: give the start of its key instead"})");
}

TEST(ControlRequests, ForgetLowerCasesBeyondAscii) {
    Fixture f;
    f.add_device(0xa1, "ΣΟΦΙΑ's Phone", 1);
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"σοφια's phone"}),
              R"({"ended":0,"forgot":"ΣΟΦΙΑ's Phone"})");
}

TEST(ControlRequests, ForgetEndsLiveSessionsAndThePairedNowMark) {
    Fixture f;
    f.add_device(0xa1, "Ann", 1);
    f.target.paired_now = {key_of(0xa1), key_of(0xb2)};
    f.target.live_sessions[key_of(0xa1)] = 1;
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"ann"}),
              R"({"ended":1,"forgot":"Ann"})");
    EXPECT_EQ(f.target.paired_now, (std::set{key_of(0xb2)}));
    EXPECT_EQ(f.target.forgotten, (std::vector{key_of(0xa1)}));
    EXPECT_TRUE(f.target.devices_locked) << "the devices lock is held while forgetting";
}

TEST(ControlRequests, ForgetOfADuplicatedKeyIsSeveral) {
    Fixture f;
    f.add_device(0xa1, "Ann", 1);
    f.add_device(0xa1, "Ann again", 2);
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"a1a1a1a1"}),
              R"({"error":"2 devices are called a1a1a1a1: give the start of its key instead"})");
}

TEST(ControlRequests, ForgetSavesTheBook) {
    Sandbox sandbox;
    Fixture f;
    f.target.book.path = sandbox / "trusted.json";
    f.add_device(0xa1, "Ann", 1);
    f.add_device(0xb2, "Bo", 2);
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"Ann"}),
              R"({"ended":0,"forgot":"Ann"})");
    EXPECT_EQ(read_file(sandbox / "trusted.json"),
              write_trusted_devices({{lower_hex(key_of(0xb2)), "Bo", 2}}));
}

TEST(ControlRequests, ForgetWhoseSaveFailsKeepsTheDevicePairedAndEndsNothing) {
    Sandbox sandbox;
    Fixture f;
    f.target.book.path = sandbox / "trusted.json";
    f.add_device(0xa1, "Ann", 1);
    f.target.live_sessions[key_of(0xa1)] = 1;
    f.target.paired_now = {key_of(0xa1)};
    FailingFileOps ops(FailingFileOps::Step::rename, EROFS);
    f.target.ops = &ops;
    EXPECT_EQ(
        answer_text(f.target, *f.list, ForgetRequest{"Ann"}),
        R"j({"error":"couldn't save the device list: Read-only file system (os error 30)"})j");
    // The entry is back, so the device is as paired as the error says, and still trusted.
    ASSERT_EQ(f.target.book.entries.size(), 1u);
    EXPECT_EQ(f.target.book.entries.front().name, "Ann");
    EXPECT_TRUE(is_device_trusted(f.target.book, key_of(0xa1)));
    EXPECT_TRUE(f.target.forgotten.empty());
    EXPECT_EQ(f.target.paired_now.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(sandbox / "trusted.json"));
}

TEST(ControlRequests, ForgetOfAHandEditedKeyRemovesItByItsText) {
    Fixture f;
    f.target.book.entries.push_back({"abc", "Odd", 1});
    f.target.book.entries.push_back({std::string(64, 'A'), "Upper", 2});
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"odd"}),
              R"({"ended":0,"forgot":"Odd"})");
    EXPECT_TRUE(f.target.forgotten.empty()) << "a key of one byte is no device key";
    EXPECT_EQ(answer_text(f.target, *f.list, ForgetRequest{"upper"}),
              R"({"ended":0,"forgot":"Upper"})");
    EXPECT_TRUE(f.target.book.entries.empty());
    EXPECT_EQ(f.target.forgotten, (std::vector{key_of(0xaa)}));
}

TEST(ControlRequests, ConsoleAnswersAsTheTableSays) {
    {
        Fixture f;
        EXPECT_EQ(answer_text(f.target, *f.list, ConsoleRequest{true}), R"({"console":true})");
        EXPECT_TRUE(f.target.console_on);
        EXPECT_EQ(answer_text(f.target, *f.list, ConsoleRequest{false}), R"({"console":false})");
        EXPECT_EQ(f.target.console_saves, (std::vector{true, false}));
    }
    {
        Fixture f;
        f.target.has_console = false;
        EXPECT_EQ(answer_text(f.target, *f.list, ConsoleRequest{false}),
                  R"({"error":"This computer has no Console."})");
        EXPECT_TRUE(f.target.console_saves.empty());
    }
    {
        Fixture f;
        f.target.console_save_failure = "can't save it: Permission denied (os error 13)";
        EXPECT_EQ(answer_text(f.target, *f.list, ConsoleRequest{true}),
                  R"j({"error":"can't save it: Permission denied (os error 13)"})j");
        EXPECT_FALSE(f.target.console_on);
    }
}

TEST(ControlRequests, RequestLinesPutTheCommandFirst) {
    EXPECT_EQ(write_request(StatusRequest{}), R"({"command":"status"})");
    EXPECT_EQ(write_request(WaitingRequest{}), R"({"command":"waiting"})");
    EXPECT_EQ(write_request(AcceptRequest{"12 \"3\""}),
              R"({"command":"accept","code":"12 \"3\""})");
    EXPECT_EQ(write_request(ForgetRequest{"Ann\\"}), R"({"command":"forget","device":"Ann\\"})");
    EXPECT_EQ(write_request(ConsoleRequest{true}), R"({"command":"console","on":true})");
    EXPECT_EQ(write_request(ConsoleRequest{false}), R"({"command":"console","on":false})");
}

}  // namespace
}  // namespace lumenvale::host
