// The phone listener over real TCP: the bound on connections in their handshake, the handshake's
// time limit, the connection line, the log of what strangers cause (a few lines and summaries
// that count them), a desktop-mode handshake on the phone port, and that every registration is
// gone after each kind of end.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "host/src/session/session.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;

// "127.0.0.<n>": one of several sources on the loopback.
std::string source(int n) {
    return "127.0.0." + std::to_string(n);
}

// What the quiet log wrote about connections from `from` (any address when empty): the lines
// it wrote one by one, its summaries, and the events they held back, per reason.
struct Tally {
    std::size_t verbatim = 0;
    std::vector<std::string> summaries;
    std::map<std::string, std::uint64_t> held;

    std::uint64_t events() const {
        std::uint64_t sum = verbatim;
        for (const auto& [reason, count] : held) sum += count;
        return sum;
    }
};

Tally tally(const std::vector<std::string>& lines, const std::string& from) {
    static const std::regex counted(R"re((\d+) "([^"]*)")re");
    Tally seen;
    for (const auto& line : lines) {
        if (line.starts_with("held back ")) {
            seen.summaries.push_back(line);
            const std::string reasons = line.substr(0, line.find("; most from "));
            for (auto it = std::sregex_iterator(reasons.begin(), reasons.end(), counted);
                 it != std::sregex_iterator(); ++it) {
                seen.held[(*it)[2]] += std::stoull((*it)[1]);
            }
        } else if (!from.empty() && line.starts_with("connection from " + from + ":")) {
            ++seen.verbatim;
        }
    }
    return seen;
}

std::string gave_way_line(const phone::PhoneClient& client) {
    return "connection from " + address_of(client) +
           " ended: its handshake place went to a newer connection";
}

TEST(PhoneListener, OneSourceHoldsAQuarterOfTheHandshakePlaces) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    // Eight stalled connections from one address, one from another.
    std::vector<phone::PhoneClient> stalled;
    for (std::size_t i = 0; i < handshake_slots_per_source; ++i)
        stalled.push_back(server.connect_from(source(2)));
    auto elsewhere = server.connect_from(source(3));
    // A ninth from the first address: its own oldest gives way, nobody else's.
    auto ninth = server.connect_from(source(2));
    EXPECT_TRUE(stalled.front().closed_within(5s));
    EXPECT_TRUE(server.log.wait_for(gave_way_line(stalled.front())));
    for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i].closed_within(5ms));
    EXPECT_FALSE(elsewhere.closed_within(5ms));
    EXPECT_FALSE(ninth.closed_within(5ms));
    // A phone from another address is served while the first one keeps its share.
    auto phone = server.connect_from(source(4));
    auto done = phone.handshake(phone::new_phone_identity("phone"), proto::HandshakeMode::Plain);
    EXPECT_TRUE(done) << done.error();
}

TEST(PhoneListener, WhenEveryPlaceIsTakenTheLongestWaitingGivesWay) {
    ServerOptions options;
    options.ask_desk = true;
    ServerUnderTest server(options);
    // 32 stalled connections from four addresses: every place is taken, no source holds more
    // than its share. (Which of them waits longest after a handshake step is the unit test's.)
    std::vector<phone::PhoneClient> stalled;
    for (std::size_t i = 0; i < handshake_slot_count; ++i)
        stalled.push_back(server.connect_from(source(2 + static_cast<int>(i % 4))));

    // The 33rd takes the place of the one that has waited longest: the first.
    auto newcomer = server.connect_from(source(9));
    EXPECT_TRUE(stalled[0].closed_within(5s));
    EXPECT_TRUE(server.log.wait_for(gave_way_line(stalled[0])));
    EXPECT_FALSE(stalled[1].closed_within(5ms));
    EXPECT_FALSE(newcomer.closed_within(5ms));
    // A phone gets in the same way, and its handshake completes.
    auto phone = server.connect_from(source(10));
    auto done = phone.handshake(phone::new_phone_identity("phone"), proto::HandshakeMode::Plain);
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(stalled[1].closed_within(5s));
}

TEST(PhoneListener, ALengthThatCannotBeIsMalformedAsSoonAsItArrives) {
    // Four length bytes and nothing more: refused at once, not when the handshake's time runs
    // out.
    const struct {
        const char* name;
        base::Bytes header;
    } cases[] = {
        {"length 0", {0, 0, 0, 0}},
        {"length above the limit", {0, 0, 0x40, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.limits.handshake = 120s;
        ServerUnderTest server(options);
        auto client = server.connect();
        ASSERT_TRUE(client.send_bytes(c.header));
        EXPECT_TRUE(server.log.wait_for("connection from " + address_of(client) +
                                            " ended: the other side sent a malformed record",
                                        30s));
        EXPECT_TRUE(client.closed_within(5s));
    }
}

TEST(PhoneListener, ConnectionsResetBeforeTheyAreServedAreDroppedQuietly) {
    ServerOptions options;
    options.deferred_start = true;
    options.limits.accept_pause = 10s;
    options.quiet_period = 300ms;
    options.quiet_lines = quiet_log_verbatim_lines;
    ServerUnderTest server(options);
    // Connections that wait to be accepted and are reset meanwhile.
    constexpr int resets = 20;
    for (int i = 0; i < resets; ++i) {
        auto client = server.connect_from(source(7));
        const linger abort{1, 0};
        ::setsockopt(client.handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    auto phone = server.connect_from(source(8));
    server.start();
    // The phone behind them is served at once: nobody pauses accepting for them.
    auto done = phone.handshake(phone::new_phone_identity("phone"), proto::HandshakeMode::Plain);
    EXPECT_TRUE(done) << done.error();
    // Each reset is counted once, whether it failed as it was accepted or as it was first read.
    ASSERT_TRUE(server.log.wait_until(
        [&](const auto& lines) { return tally(lines, source(7)).events() >= resets; }));
    const Tally seen = tally(server.log.lines(), source(7));
    EXPECT_EQ(seen.events(), static_cast<std::uint64_t>(resets));
    for (const auto& line : server.log.lines())
        EXPECT_FALSE(line.starts_with("couldn't accept a connection")) << line;
    for (const auto& [reason, count] : seen.held) {
        EXPECT_TRUE(reason.starts_with("failed before it could be served: ") ||
                    reason.starts_with("ended: "))
            << reason;
    }
}

// The log of thousands of connections that end before their handshake, from one address: a few
// lines as they are and a summary per period, which together count every one of them and name
// the address; a trusted phone is served meanwhile and its lines are written as they are.
TEST(PhoneListener, ThousandsOfEndsBeforeTheHandshakeLeaveAFewLinesThatCountThemAll) {
    const auto phone = phone::new_phone_identity("Ann's phone");
    ServerOptions options;
    options.trusted = {trusted_entry(phone)};
    options.quiet_period = 500ms;
    options.quiet_lines = quiet_log_verbatim_lines;
    ServerUnderTest server(options);
    const auto started = std::chrono::steady_clock::now();
    constexpr std::uint64_t ends = 3000;
    const auto wave = [&](std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) (void)server.connect_from(source(7));
    };
    wave(ends / 2);
    auto client = server.connect_and_handshake(phone);
    EXPECT_EQ(receive_messages(client, 6).size(), 6u);
    wave(ends - ends / 2);

    ASSERT_TRUE(server.log.wait_until(
        [&](const auto& lines) { return tally(lines, source(7)).events() >= ends; }));
    const auto periods = (std::chrono::steady_clock::now() - started) / options.quiet_period + 2;
    const auto lines = server.log.lines();
    const Tally seen = tally(lines, source(7));
    EXPECT_EQ(seen.events(), ends);
    for (const auto& [reason, count] : seen.held)
        EXPECT_TRUE(reason.starts_with("ended: ")) << reason;
    // At most the verbatim lines and one summary per period, however many connections came.
    EXPECT_LE(seen.verbatim + seen.summaries.size(),
              static_cast<std::size_t>(periods) * (quiet_log_verbatim_lines + 1))
        << seen.verbatim << " lines one by one, " << seen.summaries.size() << " summaries";
    for (const auto& summary : seen.summaries) {
        EXPECT_TRUE(summary.find("; most from " + source(7) + " (") != std::string::npos)
            << summary;
    }
    EXPECT_TRUE(server.log.contains("Ann's phone (" + device_id_text(phone.public_key()) +
                                    ") connected from " + address_of(client) + ", trusted: true"));
}

// Which lines are written as they are: those of trusted devices, also after a device was paired
// during its session; every line a device nobody trusts can cause is counted instead (here no
// line of a period is written one by one).
TEST(PhoneListener, OnlyTrustedDevicesLinesAreWrittenAsTheyAre) {
    const auto trusted = phone::new_phone_identity("Ann's phone");
    const auto paired = phone::new_phone_identity("Bob's phone");
    const auto refused = phone::new_phone_identity("Eve's phone");
    ServerOptions options;
    options.trusted = {trusted_entry(trusted)};
    options.pairing = FixedPairingAnswer{pairing_answer_this_run};
    options.local_network_test = [](const boost::asio::ip::address& address) {
        return address.to_string() != "127.0.0.9";
    };
    options.quiet_period = 200ms;
    options.quiet_lines = 0;
    ServerUnderTest server(options);

    // Before the handshake: a connection that closes at once.
    { auto stranger = server.connect_from(source(5)); }
    // A device that is refused pairing.
    auto eve = server.connect_from(source(9));
    ASSERT_TRUE(eve.handshake(refused, proto::HandshakeMode::Plain));
    EXPECT_TRUE(eve.closed_within(5s));
    // A device that is paired for this run, then leaves.
    auto bob = server.connect_from(source(6));
    ASSERT_TRUE(bob.handshake(paired, proto::HandshakeMode::Plain));
    ASSERT_TRUE(bob.send_message(cases::PairingConfirmed{}));
    EXPECT_TRUE(server.log.wait_for("paired with Bob's phone"));
    EXPECT_EQ(receive_messages(bob, 6).size(), 6u);
    bob.send_message(cases::Goodbye{});
    EXPECT_TRUE(bob.closed_within(5s));
    // A trusted device whose session ends with an error.
    auto ann = server.connect_from(source(4));
    ASSERT_TRUE(ann.handshake(trusted, proto::HandshakeMode::Plain));
    EXPECT_EQ(receive_messages(ann, 6).size(), 6u);
    ann.send_frame(proto::sealed_frame_kind, base::Bytes(40));
    EXPECT_TRUE(ann.closed_within(5s));

    const std::map<std::string, std::uint64_t> held{
        {"ended: closed during the handshake", 1},
        {"connected, not trusted", 2},
        {"refused pairing: not on this computer's network", 1},
        {"asked to pair", 1},
    };
    ASSERT_TRUE(server.log.wait_until([&](const auto& lines) {
        return tally(lines, "").events() >= 5 &&
               std::ranges::find(lines, "connection from " + address_of(ann) +
                                            " ended: a record didn't authenticate") != lines.end();
    }));
    const auto lines = server.log.lines();
    EXPECT_EQ(tally(lines, "").held, held);
    const std::vector<std::string> written{
        "paired with Bob's phone",
        "Bob's phone disconnected",
        "Ann's phone (" + device_id_text(trusted.public_key()) + ") connected from " +
            address_of(ann) + ", trusted: true",
        "connection from " + address_of(ann) + " ended: a record didn't authenticate",
    };
    std::vector<std::string> others;
    for (const auto& line : lines)
        if (!line.starts_with("held back ")) others.push_back(line);
    EXPECT_EQ(others, written);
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
