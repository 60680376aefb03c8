// File transfer through a real phone session (TCP, handshake, sealed records) with a recording
// store in place of the files agent: uploads reach the store through the session's file worker,
// a phone that takes files becomes its device's connection for the send engine, its replies go
// to the send, the phones are listed and found by session, and forgetting a device fails its
// sends.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/session/session.h"
#include "host/src/session/session_files.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/recording_store.h"
#include "host/tests/support/session_doubles.h"
#include "lumenvale-base/src/crypto.h"
#include "tools/phone/phone_files.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;
using namespace std::chrono_literals;

const proto::Identity& ann() {
    static const proto::Identity phone = phone::new_phone_identity("Ann's phone");
    return phone;
}

// A server whose sessions save received files into a recording store (or none: transfers off).
struct FilesServer {
    explicit FilesServer(bool files_on = true) {
        ServerOptions options;
        options.trusted = {trusted_entry(ann())};
        options.displays = {};
        options.sound = false;
        server = std::make_unique<ServerUnderTest>(options);
        if (files_on) {
            enable_files_to_phone(*server->server, store);
            enable_files_to_phone(*server->server, store);  // a second time adds no feature
        }
    }
    // A greeted phone; the greeting's messages are skipped.
    phone::PhoneClient connect() {
        auto client = server->connect_and_handshake(ann());
        for (int i = 0; i < 10; ++i) {
            auto message = client.receive_message(5s);
            if (!message) {
                greeting.push_back("(" + client.failure() + ")");
                break;
            }
            greeting.push_back(json_of(*message));
            if (const auto* host = message->get_if<cases::HostFeatures>()) {
                features = host->value;
                break;
            }
        }
        return client;
    }

    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::unique_ptr<ServerUnderTest> server;
    std::vector<std::string> features;
    std::vector<std::string> greeting;
};

// The next message of case `C` the phone receives, skipping others.
template <class C>
std::optional<C> next_of(phone::PhoneClient& client, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client.receive_message(200ms);
        if (!message) {
            if (client.timed_out()) continue;
            return std::nullopt;
        }
        if (const C* found = message->get_if<C>()) return *found;
    }
    return std::nullopt;
}

base::Bytes digest_of(std::string_view text) {
    const auto digest = base::crypto::sha256(base::as_bytes(text));
    return base::Bytes(digest.begin(), digest.end());
}

TEST(SessionFileTransfer, AnUploadReachesTheStoreThroughTheSessionsWorker) {
    FilesServer files;
    auto client = files.connect();
    EXPECT_EQ(files.features,
              (std::vector<std::string>{"sessions.perChannel", "sources.perChannel",
                                        "platform.windows", "files.toPhone", "files.resume"}))
        << ::testing::PrintToString(files.greeting);
    const std::string id = "00112233445566778899aabbccddeeff";
    const auto id_bytes = *phone::file_id_bytes(id);
    // Bytes and an end before any announcement are dropped unanswered (no worker yet).
    client.send_record(phone::file_record_kind,
                       phone::file_chunk(id_bytes, 0, base::as_bytes("x")));
    client.send_message(cases::FileEnd{id, digest_of("x")});

    const std::string content = std::string(100000, 'a') + "tail";
    client.send_message(cases::FileStart{id, "notes.txt", content.size()});
    for (std::size_t at = 0; at < content.size(); at += 65536) {
        const auto piece = std::string_view(content).substr(at, 65536);
        client.send_record(phone::file_record_kind,
                           phone::file_chunk(id_bytes, at, base::as_bytes(piece)));
    }
    client.send_message(cases::FileEnd{id, digest_of(content)});
    auto result = next_of<cases::FileResult>(client);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (cases::FileResult{id, "saved notes.txt", std::nullopt}));
    const auto stored = files.store->files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes, content);
    EXPECT_TRUE(stored[0].kept);
}

TEST(SessionFileTransfer, WithTransfersOffAnnouncementsAreRefused) {
    FilesServer files(false);
    auto client = files.connect();
    EXPECT_EQ(files.features, (std::vector<std::string>{"sessions.perChannel", "sources.perChannel",
                                                        "platform.windows"}));
    for (const proto::WireMessage& announcement :
         {proto::WireMessage(cases::FileStart{"a-b", "x", 1}),
          proto::WireMessage(cases::FileOffer{"c-d", "y", 2})}) {
        client.send_message(announcement);
        auto result = next_of<cases::FileResult>(client);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, "File transfers are turned off for this device.");
        EXPECT_FALSE(result->saved_as);
    }
    // A phone that takes files is not attached: no phone is listed.
    client.send_message(cases::PhoneFeatures{{"files.receive", "files.resume"}});
    client.send_message(cases::Ping{1});
    ASSERT_TRUE(next_of<cases::Pong>(client));
    EXPECT_TRUE(files.server->server->files->list_phone_sessions().empty());
}

TEST(SessionFileTransfer, APhoneThatTakesFilesGetsASendAndItsRepliesReachIt) {
    // The runtime of the sends outlives the server: the server's threads wake the sends' signals,
    // which wait on this runtime, until the server has stopped.
    Runtime runtime;
    FilesServer files;
    auto client = files.connect();
    ServerFiles& table = *files.server->server->files;
    // Features without "files.receive" attach nothing; with it the phone is listed.
    client.send_message(cases::PhoneFeatures{{"files.resume"}});
    client.send_message(cases::Ping{1});
    ASSERT_TRUE(next_of<cases::Pong>(client));
    EXPECT_TRUE(table.list_phone_sessions().empty());
    client.send_message(cases::PhoneFeatures{{"files.receive"}});
    ASSERT_TRUE(eventually([&] { return !table.list_phone_sessions().empty(); }));
    const std::vector<Listed> listed = table.list_phone_sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Ann's phone");
    auto sender = table.find_phone_session(listed[0].session);
    ASSERT_TRUE(sender);
    EXPECT_FALSE(table.find_phone_session(listed[0].session + 1));

    // A send of 70000 bytes: fileStart (no resume), two chunks, fileEnd; the phone's fileResult
    // goes to the send, not to the upload side.
    const std::string content(70000, 'z');
    const auto send_it = [&]() -> boost::asio::awaitable<std::string> {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto send = co_await start_send(*sender, "z.bin", content.size(), deadline);
        if (!send) co_return "start: " + send.error();
        auto sent = co_await (*send)->send_file_data(base::as_bytes(content), deadline);
        if (!sent) co_return "data: " + sent.error();
        auto finished = co_await (*send)->finish_send_in_time(deadline);
        if (!finished) co_return "finish: " + finished.error();
        co_return "saved " + std::get<FinishSaved>(*finished).name;
    };
    auto sending = runtime.start(send_it());
    auto start = next_of<cases::FileStart>(client);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->name, "z.bin");
    std::string received;
    const auto id_bytes = *phone::file_id_bytes(start->id);
    std::optional<cases::FileEnd> end;
    while (!end) {
        auto record = client.receive(5s);
        ASSERT_TRUE(record) << client.failure();
        if (record->inner_kind == phone::file_record_kind) {
            ASSERT_TRUE(std::equal(id_bytes.begin(), id_bytes.end(), record->content.begin()));
            received.append(record->content.begin() + 24, record->content.end());
        } else if (auto message = proto::decode_message(base::ByteView(record->content))) {
            if (const auto* got = message->get_if<cases::FileEnd>()) end = *got;
        }
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(end->sha256, digest_of(content));
    client.send_message(cases::FileResult{start->id, "z (2).bin", std::nullopt});
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sending.get(), "saved z (2).bin");
    // The upload side never saw it: nothing was opened in the store.
    EXPECT_TRUE(files.store->files().empty());
}

TEST(SessionFileTransfer, ListingAndForgetting) {
    // The runtime of the sends outlives the server: the server's threads wake the sends' signals,
    // which wait on this runtime, until the server has stopped.
    Runtime runtime;
    FilesServer files;
    ServerFiles& table = *files.server->server->files;
    auto first = files.connect();
    first.send_message(cases::PhoneFeatures{{"files.receive", "files.resume"}});
    ASSERT_TRUE(eventually([&] { return table.list_phone_sessions().size() == 1; }));
    const std::uint64_t first_session = table.list_phone_sessions()[0].session;
    // The same phone again: one entry, the newer session; the older one is no longer found.
    auto second = files.connect();
    second.send_message(cases::PhoneFeatures{{"files.receive", "files.resume"}});
    ASSERT_TRUE(eventually([&] {
        auto listed = table.list_phone_sessions();
        return listed.size() == 1 && listed[0].session != first_session;
    }));
    EXPECT_FALSE(table.find_phone_session(first_session));
    auto sender = table.find_phone_session(table.list_phone_sessions()[0].session);
    ASSERT_TRUE(sender);

    // The phone goes away while a send waits for it to come back (it could resume); forgetting
    // the device ends the send with the forgotten text.
    second.end_sending();
    ASSERT_TRUE(eventually([&] { return table.list_phone_sessions().empty(); }));
    const auto send_it = [&]() -> boost::asio::awaitable<std::string> {
        auto send =
            co_await start_send(*sender, "late.bin", 10, std::chrono::steady_clock::now() + 10s);
        co_return send ? std::string("started") : send.error();
    };
    auto sending = runtime.start(send_it());
    EXPECT_EQ(sending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(files.server->server->forget_device(ann().public_key()), 1u);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sending.get(), "This device was forgotten on this computer.");
}

}  // namespace
}  // namespace lumenvale::host::testing
