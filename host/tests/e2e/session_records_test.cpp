// The record loop of an accepted session over real TCP: what each kind of record does, and how a
// session ends when its writer cannot write or its queue overflows.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/src/session/session.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;

constexpr std::size_t greeting_messages = 6;
const std::string pong_9 = R"({"pong":{"_0":9}})";

const proto::Identity& ann() {
    static const proto::Identity phone = phone::new_phone_identity("Ann's phone");
    return phone;
}

struct RecordCase {
    std::string name;
    std::function<void(phone::PhoneClient&, ServerUnderTest&)> send;
    // After `send` the session goes on: a ping is answered and goodbye ends it in order.
    bool goes_on = true;
    std::vector<std::string> messages;  // received after the greeting (the pong included)
    std::string last_log;               // "{peer}" stands for the phone's address
};

std::vector<RecordCase> record_cases() {
    return {
        {"a record of 20000 bytes is fine once paired",
         [](auto& client, auto&) { client.send_record(3, base::Bytes(20000, 5)); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"a sealed record of inner kind 3 is ignored",
         [](auto& client, auto&) { client.send_record(3, {}); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"file bytes without a file transfer are dropped",
         [](auto& client, auto&) { client.send_record(2, base::Bytes(40, 1)); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"a message whose JSON does not decode is dropped",
         [](auto& client, auto&) { client.send_record(0, base::as_bytes("{\"ping\":")); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"a message of an unknown case is ignored",
         [](auto& client, auto&) { client.send_record(0, base::as_bytes(R"({"fly":{"to":1}})")); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"pairingConfirmed after acceptance is ignored",
         [](auto& client, auto&) { client.send_message(cases::PairingConfirmed{}); },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"a console request without consoles is consumed unanswered",
         [](auto& client, auto&) {
             client.send_message(cases::ConsoleOpen{"0123456789abcdef0123456789abcdef", 80, 24, 0});
             client.send_message(cases::ConsoleList{});
         },
         true,
         {pong_9},
         "Ann's phone disconnected"},
        {"a file offer while file transfers are off is refused",
         [](auto& client, auto&) {
             client.send_message(cases::FileStart{"f1", "a.txt", 3});
         },
         true,
         {R"({"fileResult":{"error":"File transfers are turned off for this device.","id":"f1"}})",
          pong_9},
         "Ann's phone disconnected"},
        {"a plain record after the handshake ends the session",
         [](auto& client, auto&) {
             client.send_frame(proto::handshake_frame_kind, base::Bytes{7});
         },
         false,
         {},
         "connection from {peer} ended: an unexpected record"},
        {"a record that does not authenticate ends the session",
         [](auto& client, auto&) {
             client.send_frame(proto::sealed_frame_kind, base::Bytes(30, 9));
         },
         false,
         {},
         "connection from {peer} ended: a record didn't authenticate"},
        {"a frame of length 0 ends the session",
         [](auto& client, auto&) {
             client.send_bytes(base::Bytes{0, 0, 0, 0, 1});
         },
         false,
         {},
         "connection from {peer} ended: the other side sent a malformed record"},
        {"a frame above 8 MiB ends the session",
         [](auto& client, auto&) {
             client.send_bytes(base::Bytes{0, 0x80, 0, 1, 1});
         },
         false,
         {},
         "connection from {peer} ended: the other side sent a malformed record"},
        {"the phone closing its side ends the session in order",
         [](auto& client, auto&) { client.end_sending(); },
         false,
         {},
         "Ann's phone disconnected"},
        {"goodbye ends the session in order",
         [](auto& client, auto&) { client.send_message(cases::Goodbye{}); },
         false,
         {},
         "Ann's phone disconnected"},
        {"forgetting the device ends the session after goodbye",
         [](auto&, ServerUnderTest& server) {
             EXPECT_EQ(server.server->forget_device(ann().public_key()), 1u);
         },
         false,
         {R"({"goodbye":{}})"},
         "Ann's phone disconnected"},
    };
}

// Test names and failure messages show the case by its name.
void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTable, SessionHandlesTheRecord) {
    const RecordCase& c = GetParam();
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    ServerUnderTest server(options);
    auto client = server.connect_and_handshake(ann());
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    c.send(client, server);
    if (c.goes_on) {
        client.send_message(cases::Ping{9});
        auto answers = receive_messages(client, c.messages.size());
        EXPECT_EQ(answers, c.messages);
        client.send_message(cases::Goodbye{});
        EXPECT_TRUE(client.closed_within(3s));
    } else {
        const Received rest = receive_until_closed(client);
        EXPECT_EQ(rest.messages, c.messages);
        EXPECT_TRUE(rest.closed);
    }
    std::string last = c.last_log;
    if (auto at = last.find("{peer}"); at != std::string::npos) {
        last.replace(at, 6, address_of(client));
    }
    EXPECT_TRUE(server.log.wait_for(last)) << server.log.lines().back();
    EXPECT_EQ(server.log.lines().back(), last);
    EXPECT_TRUE(server.tables_empty_within());
    // Ended sessions let go of held input and stop their streams.
    EXPECT_GE(server.input->releases(), 1);
    EXPECT_EQ(server.screen->running(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordTable, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Sealed records of the phone, built ahead and sent in one burst as a streaming phone sends them.
class Burst {
  public:
    explicit Burst(phone::PhoneClient& client) : client_(client) {}
    Burst& record(std::uint8_t inner_kind, std::size_t size) {
        frames_.push_back(
            *proto::seal_record(client_.cipher(), inner_kind, base::Bytes(size, 0x33)));
        return *this;
    }
    Burst& message(const proto::WireMessage& message) {
        const std::string text = proto::encode_message(message);
        frames_.push_back(*proto::seal_record(client_.cipher(), proto::message_record_type,
                                              base::as_bytes(text)));
        return *this;
    }
    Burst& frame(base::Bytes bytes) {
        frames_.push_back(std::move(bytes));
        return *this;
    }
    bool send() { return client_.send_frames(frames_); }

  private:
    phone::PhoneClient& client_;
    std::vector<base::Bytes> frames_;
};

// Records of every size from a few bytes to 1 MiB in one burst, pings among them: each is opened
// in order (a record lost, cut wrong or taken twice would not authenticate) and each ping is
// answered in turn, whichever buffer its record fell into.
TEST(SessionStream, RecordsOfMixedSizesInOneBurstAreOpenedInOrder) {
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    ServerUnderTest server(options);
    auto client = server.connect_and_handshake(ann());
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    const std::size_t sizes[] = {0, 1, 100, 5000, 65536, 70000, 300000, 1024 * 1024, 17};
    Burst burst(client);
    std::vector<std::string> pongs;
    for (std::uint64_t ping = 1; ping <= 30; ++ping) {
        for (std::size_t i = 0; i < ping % 5 + 1; ++i) burst.record(3, sizes[(ping + i) % 9]);
        burst.record(2, sizes[ping % 9]);
        burst.message(cases::Ping{ping});
        pongs.push_back(R"({"pong":{"_0":)" + std::to_string(ping) + "}}");
    }
    ASSERT_TRUE(burst.send());
    EXPECT_EQ(receive_messages(client, pongs.size()), pongs);
    client.send_message(cases::Goodbye{});
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_TRUE(server.log.wait_for("Ann's phone disconnected"));
    EXPECT_TRUE(server.tables_empty_within());
}

// A record that does not open, in the middle of a burst the session has partly read ahead: the
// records before it are handled, the session ends with the same text as ever, and nothing after
// it is handled.
TEST(SessionStream, ARecordThatDoesNotOpenEndsTheSessionAndNothingAfterItIsHandled) {
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    ServerUnderTest server(options);
    auto client = server.connect_and_handshake(ann());
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    Burst burst(client);
    for (int i = 0; i < 40; ++i) burst.record(3, 65536);
    burst.message(cases::Ping{1});
    for (int i = 0; i < 40; ++i) burst.record(3, 65536);
    burst.frame(proto::build_frame(proto::sealed_frame_kind, base::Bytes(30, 9)));
    burst.message(cases::Ping{2});
    for (int i = 0; i < 40; ++i) burst.record(3, 65536);
    burst.message(cases::Ping{3});
    // The host may close while the burst is still on its way.
    (void)burst.send();
    const Received rest = receive_until_closed(client);
    EXPECT_EQ(rest.messages, std::vector<std::string>{R"({"pong":{"_0":1}})"});
    EXPECT_TRUE(rest.closed);
    const std::string last =
        "connection from " + address_of(client) + " ended: a record didn't authenticate";
    EXPECT_TRUE(server.log.wait_for(last)) << server.log.lines().back();
    EXPECT_EQ(server.log.lines().back(), last);
    EXPECT_TRUE(server.tables_empty_within());
}

// Feeds the session's video stream with large frames until the stream's channel closes.
std::thread feed_video(ServerUnderTest& server, std::size_t frame_bytes) {
    FrameSender frames = server.screen->latest_sender();
    return std::thread([frames = std::move(frames), frame_bytes]() mutable {
        while (!frames.is_closed()) {
            (void)frames.try_send(base::Bytes(frame_bytes, 0x42));
            std::this_thread::sleep_for(1ms);
        }
    });
}

TEST(SessionWriter, PeerThatStopsReadingEndsTheSessionAfterTheWriteLimit) {
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    options.limits.write = 300ms;
    ServerUnderTest server(options);
    auto client = server.connect();
    client.set_receive_buffer(4096);
    ASSERT_TRUE(client.handshake(ann(), proto::HandshakeMode::Plain));
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    std::thread feeder = feed_video(server, 512 * 1024);
    // The phone reads nothing more; the writer's next write cannot finish.
    EXPECT_TRUE(server.log.wait_for("Ann's phone disconnected", 20s));
    feeder.join();
    EXPECT_TRUE(server.tables_empty_within());
}

TEST(SessionWriter, FullQueueEndsTheSessionInOrder) {
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    options.limits.write = 30s;
    options.limits.writer_stop = 300ms;
    ServerUnderTest server(options);
    auto client = server.connect();
    client.set_receive_buffer(4096);
    ASSERT_TRUE(client.handshake(ann(), proto::HandshakeMode::Plain));
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    std::thread feeder = feed_video(server, 512 * 1024);
    // Once the writer is stuck in a write, every ping's pong waits in the queue until it is full.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 2 * static_cast<int>(outgoing_queue_items); ++i) {
        if (!client.send_message(cases::Ping{static_cast<std::uint64_t>(i)})) break;
    }
    EXPECT_TRUE(server.log.wait_for("Ann's phone disconnected", 10s));
    feeder.join();
    EXPECT_TRUE(server.tables_empty_within());
}

TEST(SessionWriter, PhoneClosingEndsTheWriterWithinItsStopLimit) {
    ServerOptions options;
    options.trusted = {trusted_entry(ann())};
    ServerUnderTest server(options);
    auto client = server.connect_and_handshake(ann());
    ASSERT_EQ(receive_messages(client, greeting_messages).size(), greeting_messages);
    std::thread feeder = feed_video(server, 1024);
    client.end_sending();
    EXPECT_TRUE(server.log.wait_for("Ann's phone disconnected"));
    // The writer dropped the video channel: the feeder sees it closed and ends.
    feeder.join();
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_EQ(server.screen->running(), 0);
}

}  // namespace
}  // namespace lumenvale::host::testing
