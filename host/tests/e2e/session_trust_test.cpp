// The handshake and the trust decision over real TCP: refusals during the handshake, pairing
// requests and their answers, probes and invites.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/session/session.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/session_doubles.h"
#include "lumenvale-proto/src/handshake_message.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;
using proto::HandshakeMode;

const std::vector<std::string> greeting = {
    R"({"captureStatus":{"_0":"preparing"}})",
    R"({"welcome":{"displays":[{"id":1,"isVirtual":false,"name":"Display 1","pixelHeight":720,"pixelWidth":1280}],"macName":"DESK","protocolVersion":1}})",
    R"({"captureStatus":{"_0":"ready"}})",
    R"({"devicePermissions":{"_0":{"audio":true,"clipboard":true,"console":false,"control":true,"files":false,"privateNetwork":false,"screen":true}}})",
    R"({"privateNetworkRevoked":{}})",
    R"({"hostFeatures":{"_0":["sessions.perChannel","sources.perChannel","platform.windows"]}})",
};
const std::string goodbye = R"({"goodbye":{}})";
const std::string ping_answer = R"({"pong":{"_0":9}})";

// What the phone saw, and the server's log with "{peer}" for the phone's address.
struct Seen {
    std::vector<std::string> messages;
    bool closed = false;
    std::string peer;
    bool trusted_after = false;
};

struct TrustCase {
    std::string name;
    std::function<void(ServerOptions&)> configure;
    std::function<Seen(ServerUnderTest&, const proto::Identity&)> act;
    std::vector<std::string> messages;
    std::vector<std::string> log;  // "{peer}" stands for the phone's address
    bool trusted_after = false;
};

std::string with_peer(std::string line, const std::string& peer) {
    if (auto at = line.find("{peer}"); at != std::string::npos) line.replace(at, 6, peer);
    return line;
}

// Runs the handshake up to the commit, sending `first` instead of a proper commit.
Seen send_first_frame(ServerUnderTest& server, const base::Bytes& frame) {
    auto client = server.connect();
    Seen seen;
    seen.peer = address_of(client);
    client.send_bytes(frame);
    for (;;) {
        auto answer = client.read_frame(5s);
        if (!answer) break;
        if (answer->kind != proto::handshake_frame_kind) {
            seen.messages.push_back("a sealed record");
            continue;
        }
        auto message = proto::decode_handshake_message(answer->payload);
        const auto* rejected = message ? std::get_if<proto::Rejected>(&*message) : nullptr;
        seen.messages.push_back(rejected ? "rejected " + rejected->reason : "handshake message");
    }
    seen.closed = !client.timed_out();
    return seen;
}

base::Bytes commit_with_version(const proto::Identity& phone, std::uint16_t version) {
    proto::ClientStart start = proto::start_client_handshake(phone, HandshakeMode::Plain);
    std::get<proto::ClientCommit>(start.commit).version = version;
    return proto::build_frame(proto::handshake_frame_kind,
                              proto::encode_handshake_message(start.commit));
}

// A phone that completes the handshake, runs `during` and reads until the host closes.
Seen session(ServerUnderTest& server, const proto::Identity& phone, HandshakeMode mode,
             const std::function<void(phone::PhoneClient&)>& during) {
    auto client = server.connect_and_handshake(phone, mode);
    Seen seen;
    seen.peer = address_of(client);
    if (during) during(client);
    Received received = receive_until_closed(client);
    seen.messages.insert(seen.messages.end(), received.messages.begin(), received.messages.end());
    seen.closed = received.closed;
    seen.trusted_after = server.server->is_trusted_device(phone.public_key());
    return seen;
}

// Waits for the phone to be on the waiting list.
bool wait_until_waiting(ServerUnderTest& server, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (list_waiting_phones(*server.waiting).size() >= count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A paired phone's script after pairing: it pings, reads the answer and says goodbye.
void ping_and_leave(phone::PhoneClient& client, std::vector<std::string>& seen) {
    auto got = receive_messages(client, greeting.size());
    seen.insert(seen.end(), got.begin(), got.end());
    client.send_message(cases::Ping{9});
    auto pong = receive_messages(client, 1);
    seen.insert(seen.end(), pong.begin(), pong.end());
    client.send_message(cases::Goodbye{});
}

std::vector<std::string> greeting_then_pong() {
    auto all = greeting;
    all.push_back(ping_answer);
    return all;
}

// Fills in the trusted-device book with the phone before the server starts.
std::function<void(ServerOptions&)> trusting(const proto::Identity& phone) {
    return [&phone](ServerOptions& options) { options.trusted = {trusted_entry(phone)}; };
}

const proto::Identity& test_phone() {
    static const proto::Identity phone = phone::new_phone_identity("Ann's phone");
    return phone;
}

const std::string connected_untrusted = "Ann's phone (" +
                                        device_id_text(test_phone().public_key()) +
                                        ") connected from {peer}, trusted: false";
const std::string connected_trusted = "Ann's phone (" + device_id_text(test_phone().public_key()) +
                                      ") connected from {peer}, trusted: true";
const std::string waiting_line =
    "Ann's phone is waiting to pair: run lumenvale-host pair <the code the phone shows>";

std::vector<TrustCase> trust_cases() {
    const auto ask = [](ServerOptions& options) { options.ask_desk = true; };
    return {
        {"a commit of protocol version 2 is rejected",
         {},
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return send_first_frame(server, commit_with_version(phone, 2));
         },
         {"rejected VersionMismatch(2)"},
         {"connection from {peer} ended: the other side speaks protocol version 2"}},
        {"a sealed record first gets no answer",
         {},
         [](ServerUnderTest& server, const proto::Identity&) {
             return send_first_frame(
                 server, proto::build_frame(proto::sealed_frame_kind, base::Bytes(40, 7)));
         },
         {},
         {"connection from {peer} ended: a sealed record before the handshake"}},
        {"a record of 20000 bytes during the handshake is malformed",
         {},
         [](ServerUnderTest& server, const proto::Identity&) {
             return send_first_frame(server, base::Bytes{0x00, 0x00, 0x4E, 0x20, 0x00});
         },
         {},
         {"connection from {peer} ended: the other side sent a malformed record"}},
        {"a record of 20000 bytes before pairing is malformed",
         ask,
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Plain, [](phone::PhoneClient& client) {
                 client.send_record(3, base::Bytes(20000 - 22, 1));
             });
         },
         {},
         {connected_untrusted, "pairing request from Ann's phone", waiting_line,
          "connection from {peer} ended: the other side sent a malformed record"}},
        {"a phone outside the PC's networks is refused",
         [](ServerOptions& options) {
             options.ask_desk = true;
             options.local_network_test = [](const boost::asio::ip::address&) { return false; };
         },
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Plain, nullptr);
         },
         {goodbye},
         {connected_untrusted,
          "refused pairing from Ann's phone ({peer}): not on this computer's network"}},
        {"a server that refuses pairing declines",
         {},
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Plain, nullptr);
         },
         {goodbye},
         {connected_untrusted, "pairing request from Ann's phone", "declined Ann's phone",
          "Ann's phone disconnected"}},
        {"a fixed answer pairs for this run once the phone confirms",
         [](ServerOptions& options) { options.pairing = FixedPairingAnswer{0}; },
         [](ServerUnderTest& server, const proto::Identity& phone) {
             std::vector<std::string> seen;
             auto result = session(server, phone, HandshakeMode::Plain, [&](auto& client) {
                 client.send_message(cases::PairingConfirmed{});
                 ping_and_leave(client, seen);
             });
             result.messages.insert(result.messages.begin(), seen.begin(), seen.end());
             return result;
         },
         greeting_then_pong(),
         {connected_untrusted, "pairing request from Ann's phone", "paired with Ann's phone",
          "Ann's phone disconnected"},
         true},
        {"the code typed before the phone confirms",
         ask,
         [](ServerUnderTest& server, const proto::Identity& phone) {
             std::vector<std::string> seen;
             auto result = session(server, phone, HandshakeMode::Plain, [&](auto& client) {
                 EXPECT_TRUE(wait_until_waiting(server));
                 EXPECT_EQ(take_waiting_phone(*server.waiting, client.code()), "Ann's phone");
                 // The delivered answer is kept while the phone takes its time to confirm.
                 std::this_thread::sleep_for(2s);
                 client.send_message(cases::PairingConfirmed{});
                 ping_and_leave(client, seen);
             });
             result.messages.insert(result.messages.begin(), seen.begin(), seen.end());
             return result;
         },
         greeting_then_pong(),
         {connected_untrusted, "pairing request from Ann's phone", waiting_line,
          "paired with Ann's phone", "Ann's phone disconnected"},
         true},
        {"the code typed after the phone confirms",
         ask,
         [](ServerUnderTest& server, const proto::Identity& phone) {
             std::vector<std::string> seen;
             auto result = session(server, phone, HandshakeMode::Plain, [&](auto& client) {
                 client.send_message(cases::PairingConfirmed{});
                 EXPECT_TRUE(wait_until_waiting(server));
                 std::this_thread::sleep_for(50ms);
                 EXPECT_EQ(take_waiting_phone(*server.waiting, " " + client.code() + " "),
                           "Ann's phone");
                 ping_and_leave(client, seen);
             });
             result.messages.insert(result.messages.begin(), seen.begin(), seen.end());
             return result;
         },
         greeting_then_pong(),
         {connected_untrusted, "pairing request from Ann's phone", waiting_line,
          "paired with Ann's phone", "Ann's phone disconnected"},
         true},
        // The answer arrives, the loop goes round again on another record, and only then does
        // the phone confirm: the delivered answer must not read as a decline.
        {"an answer kept across later records until the phone confirms",
         ask,
         [](ServerUnderTest& server, const proto::Identity& phone) {
             std::vector<std::string> seen;
             auto result = session(server, phone, HandshakeMode::Plain, [&](auto& client) {
                 EXPECT_TRUE(wait_until_waiting(server));
                 EXPECT_TRUE(take_waiting_phone(*server.waiting, client.code()));
                 std::this_thread::sleep_for(100ms);
                 client.send_message(cases::Ping{1});
                 client.send_record(3, base::Bytes{1, 2, 3});
                 std::this_thread::sleep_for(200ms);
                 client.send_message(cases::PairingConfirmed{});
                 ping_and_leave(client, seen);
             });
             result.messages.insert(result.messages.begin(), seen.begin(), seen.end());
             return result;
         },
         greeting_then_pong(),
         {connected_untrusted, "pairing request from Ann's phone", waiting_line,
          "paired with Ann's phone", "Ann's phone disconnected"},
         true},
        {"nobody answers before the pairing deadline",
         [](ServerOptions& options) {
             options.ask_desk = true;
             options.limits.pairing = 300ms;
         },
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Plain,
                            [](auto& client) { client.send_message(cases::PairingConfirmed{}); });
         },
         {goodbye},
         {connected_untrusted, "pairing request from Ann's phone", waiting_line,
          "Ann's phone disconnected"}},
        {"a trusted phone's probe gets one health status",
         trusting(test_phone()),
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Probe, nullptr);
         },
         {R"({"healthStatus":{"captureAllowed":true,"local":true}})"},
         {connected_trusted},
         true},
        {"an untrusted phone's probe gets nothing",
         ask,
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Probe, nullptr);
         },
         {},
         {connected_untrusted}},
        {"an invite ends without a message",
         trusting(test_phone()),
         [](ServerUnderTest& server, const proto::Identity& phone) {
             return session(server, phone, HandshakeMode::Invite, nullptr);
         },
         {},
         {connected_trusted},
         true},
    };
}

// Test names and failure messages show the case by its name.
void PrintTo(const TrustCase& c, std::ostream* out) {
    *out << c.name;
}

class TrustTable : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustTable, PhoneAndLogSeeTheDecision) {
    const TrustCase& c = GetParam();
    ServerOptions options;
    if (c.configure) c.configure(options);
    ServerUnderTest server(options);
    const Seen seen = c.act(server, test_phone());
    EXPECT_EQ(seen.messages, c.messages);
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.trusted_after, c.trusted_after);
    ASSERT_TRUE(server.tables_empty_within());
    std::vector<std::string> expected;
    for (const auto& line : c.log) expected.push_back(with_peer(line, seen.peer));
    // The last line may be written just after the phone saw the connection close.
    server.log.wait_for(expected.back(), 2s);
    EXPECT_EQ(server.log.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustTable, ::testing::ValuesIn(trust_cases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(PairingRequests, NinthUntrustedPhoneIsRefused) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    std::vector<phone::PhoneClient> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(
            server.connect_and_handshake(phone::new_phone_identity("phone " + std::to_string(i))));
    }
    ASSERT_TRUE(wait_until_waiting(server, 8));
    auto ninth = server.connect_and_handshake(phone::new_phone_identity("phone 9"));
    const Received refused = receive_until_closed(ninth);
    EXPECT_EQ(refused.messages, std::vector<std::string>{goodbye});
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(server.log.wait_for("refused pairing from phone 9 (" + address_of(ninth) +
                                    "): too many requests waiting"));
    EXPECT_EQ(server.server->table_sizes().pairing_pending, 8u);
    // The eight keep waiting.
    for (auto& phone : waiting) EXPECT_FALSE(phone.receive(100ms)) << phone.failure();
    waiting.clear();
    EXPECT_TRUE(server.tables_empty_within());
}

// The server's own same-network rule, not a replacement: a phone on another loopback address
// (127.0.0.5) is on this computer and may ask to pair.
TEST(PairingRequests, APhoneOnAnotherLoopbackAddressMayAskToPair) {
    ServerOptions options;
    options.ask_desk = true;
    options.real_network_test = true;
    ServerUnderTest server(options);
    auto client =
        phone::PhoneClient::connect("127.0.0.1", server.port(), phone::default_limit, "127.0.0.5");
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(
        client->handshake(phone::new_phone_identity("loop phone"), proto::HandshakeMode::Plain));
    EXPECT_TRUE(server.log.wait_for("pairing request from loop phone"));
    EXPECT_TRUE(wait_until_waiting(server, 1));
}

TEST(PairingRequests, SamePhoneTwiceIsRefusedAndTheFirstKeepsWaiting) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    const auto phone = phone::new_phone_identity("Ann's phone");
    auto first = server.connect_and_handshake(phone);
    ASSERT_TRUE(wait_until_waiting(server));
    auto second = server.connect_and_handshake(phone);
    const Received refused = receive_until_closed(second);
    EXPECT_EQ(refused.messages, std::vector<std::string>{goodbye});
    EXPECT_TRUE(server.log.wait_for("refused pairing from Ann's phone (" + address_of(second) +
                                    "): too many requests waiting"));
    // The first session still pairs.
    ASSERT_TRUE(take_waiting_phone(*server.waiting, first.code()));
    first.send_message(cases::PairingConfirmed{});
    EXPECT_EQ(receive_messages(first, greeting.size()), greeting);
    EXPECT_TRUE(server.server->is_trusted_device(phone.public_key()));
}

TEST(PairingRequests, RememberedPhoneIsTrustedOnItsNextConnection) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    const auto phone = phone::new_phone_identity("Ann's phone");
    {
        auto client = server.connect_and_handshake(phone);
        ASSERT_TRUE(wait_until_waiting(server));
        ASSERT_TRUE(take_waiting_phone(*server.waiting, client.code()));
        client.send_message(cases::PairingConfirmed{});
        ASSERT_EQ(receive_messages(client, greeting.size()), greeting);
    }
    {
        auto devices = server.server->lock_devices();
        ASSERT_EQ(devices.book.entries.size(), 1u);
        EXPECT_EQ(devices.book.entries[0].name, "Ann's phone");
        EXPECT_EQ(devices.book.entries[0].public_key, lower_hex(phone.public_key()));
    }
    auto again = server.connect_and_handshake(phone);
    EXPECT_EQ(receive_messages(again, greeting.size()), greeting);
}

// A pairing whose save fails is no pairing: the administrator's accept says so, the phone is
// told goodbye, and it is not trusted, not even in memory until the next start.
TEST(PairingRequests, APairingThatIsNotSavedIsReportedAndNotTrusted) {
    Sandbox folder;
    // A folder where the book's file goes: every save of the book fails.
    std::filesystem::create_directory(folder / "trusted.json");
    ServerOptions options;
    options.ask_desk = true;
    options.book_path = folder / "trusted.json";
    ServerUnderTest server(options);
    const auto phone = phone::new_phone_identity("Ann's phone");
    auto client = server.connect_and_handshake(phone);
    client.send_message(cases::PairingConfirmed{});
    ASSERT_TRUE(wait_until_waiting(server));

    // The accept as the control pipe runs it.
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io,
                                        handle_control_request(*server.server, *server.waiting,
                                                               47020, AcceptRequest{client.code()}),
                                        boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    const std::string answer_text = base::json::write(base::json::Value(answer.get()));
    runner.join();
    EXPECT_EQ(
        answer_text,
        R"({"error":"Ann's phone isn't paired: couldn't save the device list: Is a directory )"
        R"x((os error 21)"})x");

    const Received received = receive_until_closed(client);
    EXPECT_EQ(received.messages, std::vector<std::string>{goodbye});
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(server.log.contains("couldn't remember Ann's phone: Is a directory (os error 21)"))
        << ::testing::PrintToString(server.log.lines());
    EXPECT_FALSE(server.server->is_trusted_device(phone.public_key()));
    EXPECT_TRUE(server.server->lock_devices().book.entries.empty());
    // The next connection asks to pair again.
    auto again = server.connect_and_handshake(phone);
    ASSERT_TRUE(wait_until_waiting(server));
    EXPECT_FALSE(again.receive(100ms)) << "no greeting for a phone that is not paired";
}

}  // namespace
}  // namespace lumenvale::host::testing
