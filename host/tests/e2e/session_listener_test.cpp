// The phone listener over real TCP: the bound on connections in their handshake, the handshake's
// time limit, the connection line, a desktop-mode handshake on the phone port, and that every
// registration is gone after each kind of end.
#include <gtest/gtest.h>

#include "host/src/session/session.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;

TEST(PhoneListener, ThirtyThirdStalledHandshakeIsClosedUntilASlotFrees) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    std::vector<phone::PhoneClient> stalled;
    for (std::size_t i = 0; i < handshake_slot_count; ++i) stalled.push_back(server.connect());
    // Each of the 32 is held open by the server: none is closed.
    for (auto& client : stalled) EXPECT_FALSE(client.closed_within(5ms));

    auto thirty_third = server.connect();
    EXPECT_TRUE(thirty_third.closed_within(2s));

    // One of the 32 finishes its handshake (and waits to pair): its slot serves a new phone.
    ASSERT_TRUE(
        stalled.front().handshake(phone::new_phone_identity("first"), proto::HandshakeMode::Plain));
    // The slot is free once the session is set up, which its connection line shows.
    ASSERT_TRUE(server.log.wait_for_prefix("first ("));
    auto next = server.connect();
    auto next_done = next.handshake(phone::new_phone_identity("next"), proto::HandshakeMode::Plain);
    EXPECT_TRUE(next_done) << next_done.error();
    ASSERT_TRUE(server.log.wait_for_prefix("next ("));
    // With 31 still stalled and one free slot used by a finished handshake, one more fits.
    auto one_more = server.connect();
    EXPECT_FALSE(one_more.closed_within(50ms));
    auto over = server.connect();
    EXPECT_TRUE(over.closed_within(2s));
}

TEST(PhoneListener, SilentClientEndsWhenTheHandshakeTakesTooLong) {
    ServerOptions options;
    options.limits.handshake = 200ms;
    ServerUnderTest server(options);
    auto client = server.connect();
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_TRUE(server.log.wait_for("connection from " + address_of(client) +
                                    " ended: the handshake took too long"));
    EXPECT_TRUE(server.tables_empty_within());
}

TEST(PhoneListener, HandshakeTimeLimitCoversAPhoneThatStopsHalfway) {
    ServerOptions options;
    options.limits.handshake = 300ms;
    ServerUnderTest server(options);
    auto client = server.connect();
    // A commit and nothing after it: the server's hello is written, then the time runs out.
    proto::ClientStart start = proto::start_client_handshake(phone::new_phone_identity("slow"),
                                                             proto::HandshakeMode::Plain);
    client.send_frame(proto::handshake_frame_kind, proto::encode_handshake_message(start.commit));
    auto hello = client.read_frame(2s);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_TRUE(server.log.wait_for("connection from " + address_of(client) +
                                    " ended: the handshake took too long"));
}

TEST(PhoneListener, ConnectionLineCarriesTheCleanedName) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    // 70 letters with a tab and a line feed among them.
    const std::string name =
        std::string(30, 'A') + "\t" + std::string(30, 'B') + "\n" + std::string(10, 'C');
    const auto phone = phone::new_phone_identity(name);
    auto client = server.connect_and_handshake(phone);
    const std::string cleaned = std::string(30, 'A') + std::string(30, 'B') + "CCCC";
    EXPECT_TRUE(server.log.wait_for(cleaned + " (" + device_id_text(phone.public_key()) +
                                    ") connected from " + address_of(client) + ", trusted: false"))
        << server.log.lines().front();
    EXPECT_TRUE(server.log.wait_for("pairing request from " + cleaned));
}

TEST(PhoneListener, CleanedNamesTable) {
    const struct {
        std::string in;
        std::string out;
    } names[] = {
        {"Ann", "Ann"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"tab\tand\nline", "tabandline"},
        {"del\x7f and c1 \xc2\x85 gone", "del and c1  gone"},
        {std::string(63, 'x') + "\xc3\xa9\xc3\xa9", std::string(63, 'x') + "\xc3\xa9"},
        {"\xe2\x80\xa8 kept", "\xe2\x80\xa8 kept"},
    };
    for (const auto& c : names) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}

TEST(PhoneListener, DesktopModeOnThePhonePortClosesWithoutALogLine) {
    ServerUnderTest server;
    auto client = server.connect_and_handshake(phone::new_phone_identity("PC"),
                                               proto::HandshakeMode::Desktop);
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_TRUE(server.tables_empty_within());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.log.lines(), std::vector<std::string>{});
}

TEST(PhoneListener, TwoSessionsOfOnePhoneGetTwoNumbersFromOne) {
    const auto phone = phone::new_phone_identity("Ann's phone");
    ServerOptions options;
    options.trusted = {trusted_entry(phone)};
    ServerUnderTest server(options);
    EXPECT_EQ(server.server->take_session_number(), 1u);
    auto a = server.connect_and_handshake(phone);
    auto b = server.connect_and_handshake(phone);
    receive_messages(a, 6);
    receive_messages(b, 6);
    EXPECT_EQ(server.server->table_sizes().live_sessions, 2u);
    EXPECT_EQ(server.server->take_session_number(), 4u);
}

// Every kind of end leaves no registration behind: forget watches, pending pairings and live
// sessions are all gone, and held input is let go.
TEST(PhoneListener, RegistrationsAreGoneAfterEveryKindOfEnd) {
    const auto trusted = phone::new_phone_identity("trusted");
    const struct {
        std::string name;
        bool trusted;
        std::function<void(phone::PhoneClient&, ServerUnderTest&)> end;
    } ends[] = {
        {"the phone closes", true, [](auto& client, auto&) { client.end_sending(); }},
        {"goodbye", true, [](auto& client, auto&) { client.send_message(cases::Goodbye{}); }},
        {"a record that does not open", true,
         [](auto& client, auto&) { client.send_frame(proto::sealed_frame_kind, base::Bytes(40)); }},
        {"a plain record after the handshake", true,
         [](auto& client, auto&) {
             client.send_frame(proto::handshake_frame_kind, base::Bytes{1});
         }},
        {"forgotten", true,
         [&](auto&, ServerUnderTest& server) {
             server.server->forget_device(trusted.public_key());
         }},
        {"untrusted phone waiting, then closing", false,
         [](auto& client, auto&) { client.end_sending(); }},
        {"untrusted phone waiting past the deadline", false,
         [](auto& client, ServerUnderTest& server) {
             std::this_thread::sleep_for(50ms);
             EXPECT_EQ(server.server->table_sizes().pairing_pending, 1u);
             (void)client;
         }},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.ask_desk = true;
        options.limits.pairing = 400ms;
        if (c.trusted) options.trusted = {trusted_entry(trusted)};
        ServerUnderTest server(options);
        const auto other = phone::new_phone_identity("other");
        auto client = server.connect_and_handshake(c.trusted ? trusted : other);
        if (c.trusted) {
            ASSERT_EQ(receive_messages(client, 6).size(), 6u);
        }
        c.end(client, server);
        EXPECT_TRUE(client.closed_within(3s));
        EXPECT_TRUE(server.tables_empty_within());
        EXPECT_GE(server.input->releases(), 1);
        EXPECT_EQ(server.screen->running(), 0);
    }
}

}  // namespace
}  // namespace lumenvale::host::testing
