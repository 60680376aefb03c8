#include "lumenvale-net/src/wireguard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_wire.h"
#include "lumenvale-net/tests/support/wireguard_fixture.h"

namespace lumenvale::net::wireguard {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testing::datagram_of;
using testing::ipv4_packet;
using testing::receive;
using testing::SessionPair;

std::uint32_t type_of(const Bytes& message) {
    return wire::get_u32_le(message.data());
}

Bytes must_datagram(const TunnelResult& result) {
    auto datagram = datagram_of(result);
    if (!datagram)
        ADD_FAILURE() << "expected a datagram, answer " << static_cast<int>(result.answer);
    return datagram.value_or(Bytes{});
}

TEST(WireGuardTimestamp, Tai64nIsBigEndianSecondsFromTwoToTheSixtySecondPlusTenAndNanoseconds) {
    const base::UtcTime time{std::chrono::seconds{1'700'000'000} + std::chrono::nanoseconds{5}};
    const ByteArray<12> expected{0x40, 0x00, 0x00, 0x00, 0x65, 0x53,
                                 0xF1, 0x0A, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(tai64n(std::chrono::time_point_cast<base::UtcTime::duration>(time)), expected);
}

// ---- handshake and data, each side initiating

struct InitiatorCase {
    const char* name;
    bool a_initiates;
};

class WireGuardHandshake : public ::testing::TestWithParam<InitiatorCase> {};

TEST_P(WireGuardHandshake, HeldPacketFlowsAfterHandshakeAndDataGoesBothWays) {
    SessionPair pair;
    Session& initiator = GetParam().a_initiates ? *pair.a : *pair.b;
    Session& responder = GetParam().a_initiates ? *pair.b : *pair.a;
    const bool initiator_is_a = &initiator == pair.a.get();

    const Bytes first = ipv4_packet(100, 1);
    Bytes buffer(first.size() + 148);
    const Bytes initiation = must_datagram(initiator.encapsulate(first, buffer));
    ASSERT_EQ(initiation.size(), handshake_initiation_size);
    EXPECT_EQ(type_of(initiation), message_handshake_initiation);
    EXPECT_EQ(wire::get_u32_le(initiation.data() + 4) >> 8, initiator_is_a ? 1u : 2u);

    // Initiation -> response -> the held packet, which also confirms the keys.
    auto delivered = pair.deliver(responder, initiation);
    EXPECT_TRUE(delivered.errors.empty());
    const auto& at_responder = initiator_is_a ? delivered.at_b : delivered.at_a;
    ASSERT_EQ(at_responder.size(), 1u);
    EXPECT_EQ(at_responder[0], first);

    for (std::uint32_t i = 0; i < 20; ++i) {
        Session& from = i % 2 ? initiator : responder;
        const Bytes packet = ipv4_packet(60 + i * 37, 100 + i);
        auto sent = pair.send(from, packet);
        const bool to_a = &from == pair.b.get();
        ASSERT_EQ((to_a ? sent.at_a : sent.at_b), std::vector<Bytes>{packet}) << i;
        EXPECT_TRUE(sent.errors.empty());
    }

    const SessionStats a = pair.a->stats(), b = pair.b->stats();
    ASSERT_TRUE(a.time_since_last_handshake && b.time_since_last_handshake);
    EXPECT_EQ(*a.time_since_last_handshake, 0ns);
    EXPECT_EQ(a.tx_bytes, b.rx_bytes);
    EXPECT_EQ(b.tx_bytes, a.rx_bytes);
    EXPECT_GT(a.tx_bytes, 148u + 20 * 32);
}

INSTANTIATE_TEST_SUITE_P(EachSide, WireGuardHandshake,
                         ::testing::Values(InitiatorCase{"A", true}, InitiatorCase{"B", false}),
                         [](const auto& info) {
                             return std::string(info.param.name) + "Initiates";
                         });

TEST(WireGuardSession, InnerPacketsAreTrimmedToTheirIpLengthAndNonIpPayloadIsRefused) {
    SessionPair pair;
    pair.handshake(*pair.a);
    // 21 bytes travel padded to 32 and come out at 21.
    const Bytes v4 = ipv4_packet(21, 9);
    EXPECT_EQ(pair.send(*pair.a, v4).at_b, std::vector<Bytes>{v4});

    Bytes v6(40 + 3, 0);
    v6[0] = 0x60;
    v6[5] = 3;
    v6[42] = 0xAB;
    EXPECT_EQ(pair.send(*pair.a, v6).at_b, std::vector<Bytes>{v6});

    struct Case {
        const char* name;
        Bytes payload;
    };
    Bytes long_claim = ipv4_packet(40, 1);
    long_claim[3] = 200;  // claims 200 bytes in 40
    const Case cases[] = {{"version 5", Bytes(30, 0x50)},
                          {"IPv4 claiming more than it holds", long_claim},
                          {"IPv4 shorter than its header", Bytes{0x45, 0, 0, 10}}};
    for (const auto& c : cases) {
        auto sent = pair.send(*pair.a, c.payload);
        EXPECT_TRUE(sent.at_b.empty()) << c.name;
        EXPECT_EQ(sent.errors, std::vector<WireGuardError>{WireGuardError::invalid_packet})
            << c.name;
    }
}

// ---- refusals of malformed, replayed, reordered and altered messages

TEST(WireGuardSession, MalformedAndMisaddressedMessagesAreRefused) {
    SessionPair pair;
    Bytes buffer(256);
    Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));

    Bytes odd_type = initiation;
    odd_type[3] = 1;  // bytes 1 0 0 1
    Bytes longer = initiation;
    longer.push_back(0);
    Bytes unknown_index(32, 0);
    unknown_index[0] = 4;
    unknown_index[4] = 0x77;
    Bytes stray_response(92, 0);
    stray_response[0] = 2;
    struct Case {
        const char* name;
        Bytes message;
        WireGuardError error;
    };
    const Case cases[] = {
        {"reserved bytes not zero", odd_type, WireGuardError::invalid_message},
        {"initiation of 149 bytes", longer, WireGuardError::invalid_message},
        {"three bytes", Bytes{1, 0, 0}, WireGuardError::invalid_message},
        {"type 5", Bytes{5, 0, 0, 0, 1, 2, 3, 4}, WireGuardError::invalid_message},
        {"transport for no key pair", unknown_index, WireGuardError::wrong_index},
        {"transport of 31 bytes", Bytes(31, 0) = {4, 0, 0, 0}, WireGuardError::invalid_message},
        {"response with no initiation", stray_response, WireGuardError::wrong_index},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receive(*pair.b, c.message).error, c.error) << c.name;
    }
    // None of them disturbed the handshake in progress.
    auto delivered = pair.deliver(*pair.b, initiation);
    EXPECT_TRUE(delivered.errors.empty());
    EXPECT_TRUE(pair.a->stats().time_since_last_handshake.has_value());
}

TEST(WireGuardSession, ReplayedReorderedAndAlteredTransportMessagesAreRefused) {
    SessionPair pair;
    pair.handshake(*pair.a);
    std::vector<Bytes> messages;
    Bytes buffer(200);
    for (std::uint32_t i = 0; i < replay_window_bits + 300; ++i) {
        messages.push_back(must_datagram(pair.a->encapsulate(ipv4_packet(40, i), buffer)));
    }
    auto accepted = [&](const Bytes& message) { return !receive(*pair.b, message).inner.empty(); };

    // Altered messages: every field of the message matters, and none of them moves the window.
    struct Flip {
        const char* name;
        std::size_t offset;
        WireGuardError error;
    };
    const Flip flips[] = {{"type", 0, WireGuardError::invalid_message},
                          {"reserved", 2, WireGuardError::invalid_message},
                          {"receiver index", 5, WireGuardError::wrong_index},
                          {"counter high byte", 15, WireGuardError::invalid_aead_tag},
                          {"counter low byte", 8, WireGuardError::invalid_aead_tag},
                          {"ciphertext", 20, WireGuardError::invalid_aead_tag},
                          {"tag", 16 + 48 + 3, WireGuardError::invalid_aead_tag}};
    for (const auto& flip : flips) {
        Bytes altered = messages[10];
        altered[flip.offset] ^= 0x04;
        EXPECT_EQ(receive(*pair.b, altered).error, flip.error) << flip.name;
    }
    Bytes truncated(messages[10].begin(), messages[10].end() - 1);
    EXPECT_EQ(receive(*pair.b, truncated).error, WireGuardError::invalid_aead_tag);

    // Reordered within the window: all arrive once, replays are refused.
    for (int i = 20; i >= 0; --i) EXPECT_TRUE(accepted(messages[i])) << i;
    for (int i = 0; i <= 20; ++i) {
        EXPECT_EQ(receive(*pair.b, messages[i]).error, WireGuardError::invalid_counter) << i;
    }
    // Far ahead, then back: still inside the window passes, behind it is refused.
    const std::size_t last = messages.size() - 1;
    EXPECT_TRUE(accepted(messages[last]));
    EXPECT_TRUE(accepted(messages[last - (replay_window_bits - 1)]));
    EXPECT_EQ(receive(*pair.b, messages[last - replay_window_bits]).error,
              WireGuardError::invalid_counter);
    EXPECT_EQ(receive(*pair.b, messages[25]).error, WireGuardError::invalid_counter);
    EXPECT_EQ(receive(*pair.b, messages[last]).error, WireGuardError::invalid_counter);
}

TEST(WireGuardReplayWindow, CountersAtTheMessageLimitAreRefused) {
    ReplayWindow window;
    EXPECT_FALSE(window.check(reject_after_messages));
    EXPECT_FALSE(window.check(~std::uint64_t{0}));
    EXPECT_TRUE(window.accept(reject_after_messages - 1));
    EXPECT_FALSE(window.accept(reject_after_messages - 1));
    EXPECT_TRUE(window.accept(reject_after_messages - 2));
    EXPECT_FALSE(window.accept(0));
}

TEST(WireGuardSession, ReplayedInitiationIsRefusedByItsTimestamp) {
    SessionPair pair;
    Bytes buffer(256);
    const Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));
    EXPECT_FALSE(receive(*pair.b, initiation).error);
    EXPECT_EQ(receive(*pair.b, initiation).error, WireGuardError::invalid_timestamp);
    // A fresh initiation in the same instant still passes: timestamps grow strictly.
    const Bytes again = must_datagram(pair.a->initiate_handshake(buffer, true));
    EXPECT_FALSE(receive(*pair.b, again).error);
}

TEST(WireGuardSession, InitiationFromAnotherKeyOrWithBadMac1IsRefused) {
    SessionPair pair;
    base::FixedRandom other_random(99);
    Session stranger(SessionConfig{other_random.secret32(), pair.b_public, std::nullopt,
                                   std::nullopt, 0x300, nullptr},
                     pair.clock, other_random);
    Bytes buffer(256);
    const Bytes from_stranger = must_datagram(stranger.initiate_handshake(buffer, true));
    EXPECT_EQ(receive(*pair.b, from_stranger).error, WireGuardError::wrong_key);

    Bytes bad_mac = must_datagram(pair.a->initiate_handshake(buffer, true));
    bad_mac[116] ^= 1;
    EXPECT_EQ(receive(*pair.b, bad_mac).error, WireGuardError::invalid_mac);
}

// ---- the responder's first steps as a lookup

TEST(WireGuardPeek, NamesTheInitiatorOnlyForAGenuineInitiationToUs) {
    SessionPair pair;
    Bytes buffer(256);
    const Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));
    EXPECT_EQ(peek_initiator(pair.b_private, initiation), pair.a_public);

    Bytes bad_mac1 = initiation;
    bad_mac1[120] ^= 0x80;
    Bytes bad_static = initiation;
    bad_static[50] ^= 0x01;
    // A changed static field with mac1 recomputed gets past the cheap check and fails the open.
    MacSigner signer(pair.b_public);
    signer.sign(bad_static, pair.clock.now());
    base::FixedRandom other(5);
    struct Case {
        const char* name;
        const base::Secret<32>& key;
        Bytes message;
    };
    const base::Secret<32> someone_else = other.secret32();
    const Case cases[] = {
        {"mac1 changed", pair.b_private, bad_mac1},
        {"static field changed", pair.b_private, bad_static},
        {"addressed to someone else", someone_else, initiation},
        {"one byte short", pair.b_private, Bytes(initiation.begin(), initiation.end() - 1)},
        {"a response", pair.b_private, Bytes(92, 2)}};
    for (const auto& c : cases) EXPECT_FALSE(peek_initiator(c.key, c.message)) << c.name;
    // The lookup changed nothing: the session still answers the initiation.
    EXPECT_FALSE(receive(*pair.b, initiation).error);
}

TEST(WireGuardSession, LocalIndexKeepsItsUpperBitsAndChangesItsLowByteWithEveryHandshake) {
    SessionPair pair;
    Bytes buffer(256);
    std::vector<std::uint32_t> initiator_indices, responder_indices;
    for (int i = 0; i < 300; ++i) {
        pair.clock.advance(1s);
        const Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));
        const testing::Received answer = receive(*pair.b, initiation);
        ASSERT_EQ(answer.datagrams.size(), 1u);
        initiator_indices.push_back(wire::get_u32_le(initiation.data() + 4));
        responder_indices.push_back(wire::get_u32_le(answer.datagrams[0].data() + 4));
        ASSERT_FALSE(receive(*pair.a, answer.datagrams[0]).error);
    }
    for (std::size_t i = 0; i < initiator_indices.size(); ++i) {
        EXPECT_EQ(initiator_indices[i] >> 8, 1u);
        EXPECT_EQ(responder_indices[i] >> 8, 2u);
        if (i > 0) {
            EXPECT_NE(initiator_indices[i], initiator_indices[i - 1]);
        }
    }
    // Data still flows on the last keys, addressed to the index of the last handshake.
    const Bytes packet = ipv4_packet(80, 5);
    const Bytes message = must_datagram(pair.a->encapsulate(packet, buffer));
    EXPECT_EQ(wire::get_u32_le(message.data() + 4), responder_indices.back());
    EXPECT_EQ(receive(*pair.b, message).inner, std::vector<Bytes>{packet});
}

TEST(WireGuardSession, CrossingInitiationsSettleAndDeliverEveryHeldPacketOnce) {
    SessionPair pair;
    Bytes buffer(2048);
    std::deque<std::pair<Session*, Bytes>> wire_queue;
    const Bytes from_a = ipv4_packet(70, 1), from_b = ipv4_packet(90, 2);
    wire_queue.emplace_back(pair.b.get(), must_datagram(pair.a->encapsulate(from_a, buffer)));
    wire_queue.emplace_back(pair.a.get(), must_datagram(pair.b->encapsulate(from_b, buffer)));
    std::vector<Bytes> at_a, at_b;
    for (int tick = 0; tick < 3000 && (at_a.empty() || at_b.empty()); ++tick) {
        pair.clock.advance(10ms);
        for (Session* session : {pair.a.get(), pair.b.get()}) {
            Session* other = session == pair.a.get() ? pair.b.get() : pair.a.get();
            if (auto timer = datagram_of(session->update_timers(buffer)))
                wire_queue.emplace_back(other, *timer);
        }
        std::deque<std::pair<Session*, Bytes>> now_in_flight;
        std::swap(now_in_flight, wire_queue);
        for (auto& [to, message] : now_in_flight) {
            testing::Received got = receive(*to, message);
            Session* back = to == pair.a.get() ? pair.b.get() : pair.a.get();
            for (auto& d : got.datagrams) wire_queue.emplace_back(back, std::move(d));
            auto& inbox = to == pair.a.get() ? at_a : at_b;
            for (auto& p : got.inner) inbox.push_back(std::move(p));
        }
    }
    EXPECT_EQ(at_a, std::vector<Bytes>{from_b});
    EXPECT_EQ(at_b, std::vector<Bytes>{from_a});
}

// ---- key rotation

TEST(WireGuardSession, RekeyRotatesKeysWithoutLosingPacketsInFlight) {
    SessionPair pair;
    pair.handshake(*pair.a);
    Bytes buffer(2000);
    // Each tick both sides send one packet; packets reach the other side one tick late, so
    // some of them cross a key rotation on the way.
    std::deque<std::pair<Session*, Bytes>> in_flight;
    std::uint32_t sent = 0, received = 0, handshakes = 0;
    std::uint32_t first_index = 0, last_index = 0;
    for (int tick = 0; tick < 400; ++tick) {
        pair.clock.advance(500ms);
        std::deque<std::pair<Session*, Bytes>> next;
        for (Session* from : {pair.a.get(), pair.b.get()}) {
            Session* to = from == pair.a.get() ? pair.b.get() : pair.a.get();
            if (auto timer = datagram_of(from->update_timers(buffer)))
                next.emplace_back(to, *timer);
            auto datagram = datagram_of(from->encapsulate(ipv4_packet(1000, sent), buffer));
            ++sent;
            ASSERT_TRUE(datagram) << "tick " << tick;
            if (type_of(*datagram) == message_transport_data && from == pair.a.get()) {
                last_index = wire::get_u32_le(datagram->data() + 4);
                if (!first_index) first_index = last_index;
            }
            next.emplace_back(to, *datagram);
        }
        while (!in_flight.empty()) {
            auto [to, message] = std::move(in_flight.front());
            in_flight.pop_front();
            if (type_of(message) == message_handshake_initiation) ++handshakes;
            testing::Received got = receive(*to, message);
            EXPECT_FALSE(got.error) << "tick " << tick << ": " << to_string(*got.error);
            received += got.inner.size();
            Session* back = to == pair.a.get() ? pair.b.get() : pair.a.get();
            for (auto& d : got.datagrams) next.emplace_back(back, std::move(d));
        }
        in_flight = std::move(next);
    }
    EXPECT_EQ(received + 2, sent);  // the last tick's two packets are still on their way
    EXPECT_EQ(handshakes, 1u);      // 200 s: one rekey after 120 s
    EXPECT_NE(first_index, last_index);
    EXPECT_LT(*pair.a->stats().time_since_last_handshake, 90s);
}

// ---- cookies under load

TEST(WireGuardSession, ResponderUnderLoadAnswersWithCookieAndAcceptsTheRetryCarryingIt) {
    SessionPair pair;
    pair.b->rate_limiter().force_under_load(true);
    const ByteArray<4> a_ip{10, 0, 0, 1};
    Bytes buffer(256);
    Bytes packet = ipv4_packet(50, 3);

    const Bytes initiation = must_datagram(pair.a->encapsulate(packet, buffer));
    testing::Received answer = receive(*pair.b, initiation, a_ip);
    ASSERT_EQ(answer.datagrams.size(), 1u);
    ASSERT_EQ(answer.datagrams[0].size(), cookie_reply_size);
    EXPECT_EQ(type_of(answer.datagrams[0]), message_cookie_reply);
    EXPECT_EQ(wire::get_u32_le(answer.datagrams[0].data() + 4),
              wire::get_u32_le(initiation.data() + 4));
    EXPECT_FALSE(pair.b->has_key_material());

    // The cookie does not open for a message other than the one it answers.
    EXPECT_TRUE(receive(*pair.a, answer.datagrams[0]).datagrams.empty());
    EXPECT_EQ(pair.a->update_timers(buffer).answer, TunnelAnswer::done);

    // The retry after the rekey timeout carries mac2 and gets through.
    pair.clock.advance(rekey_timeout + rekey_timeout_jitter_max);
    const Bytes retry = must_datagram(pair.a->update_timers(buffer));
    ASSERT_EQ(type_of(retry), message_handshake_initiation);
    EXPECT_NE(std::vector(retry.end() - 16, retry.end()), std::vector<std::uint8_t>(16, 0));

    // The cookie is bound to the address: from another one it earns only another cookie.
    const ByteArray<4> elsewhere{10, 0, 0, 2};
    testing::Received moved = receive(*pair.b, retry, elsewhere);
    ASSERT_EQ(moved.datagrams.size(), 1u);
    EXPECT_EQ(moved.datagrams[0].size(), cookie_reply_size);

    testing::Received accepted = receive(*pair.b, retry, a_ip);
    ASSERT_FALSE(accepted.error) << to_string(*accepted.error);
    ASSERT_EQ(accepted.datagrams.size(), 1u);
    EXPECT_EQ(type_of(accepted.datagrams[0]), message_handshake_response);
    auto delivered = pair.deliver(*pair.a, accepted.datagrams[0]);
    EXPECT_EQ(delivered.at_b, std::vector<Bytes>{packet});
}

TEST(WireGuardCookie, CookieServesForTwoMinutesOnlyAndOnlyFromItsAddress) {
    base::ManualClock clock;
    base::FixedRandom random(21);
    const ByteArray<32> responder_public = base::crypto::x25519_public_key(random.secret32());
    MacSigner signer(responder_public);
    HandshakeRateLimiter limiter(responder_public, clock, random);
    limiter.force_under_load(true);
    const ByteArray<4> ip{198, 51, 100, 7};
    ByteArray<64> reply;
    auto message = [&](std::uint8_t fill) {
        Bytes m(handshake_initiation_size, fill);
        m[0] = 1, m[1] = m[2] = m[3] = 0;
        signer.sign(m, clock.now());
        return m;
    };
    using Verdict = HandshakeRateLimiter::Verdict;

    Bytes first = message(0x11);
    ASSERT_EQ(limiter.verify(first, ip, reply), Verdict::cookie_reply_written);
    ASSERT_TRUE(signer.consume_cookie_reply(reply, clock.now()));
    // A cookie reply opens only against the mac1 of the message it answers.
    const Bytes second = message(0x22);
    EXPECT_EQ(signer.consume_cookie_reply(reply, clock.now()).error(),
              WireGuardError::invalid_aead_tag);

    clock.advance(119s);
    EXPECT_EQ(limiter.verify(message(0x33), ip, reply), Verdict::accept);
    const ByteArray<4> other_ip{198, 51, 100, 8};
    EXPECT_EQ(limiter.verify(message(0x44), other_ip, reply), Verdict::cookie_reply_written);
    Bytes bad_mac1 = message(0x55);
    bad_mac1[handshake_initiation_size - 20] ^= 1;
    EXPECT_EQ(limiter.verify(bad_mac1, ip, reply), Verdict::invalid_mac);

    clock.advance(2s);  // the cookie is 121 s old: no longer used, and the secret has changed
    const Bytes late = message(0x66);
    EXPECT_EQ(std::vector(late.end() - 16, late.end()), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(limiter.verify(late, ip, reply), Verdict::cookie_reply_written);
}

TEST(WireGuardRateLimiter, FloodOfInitiationsPutsTheResponderUnderLoad) {
    SessionPair pair;
    Bytes buffer(256);
    const ByteArray<4> ip{10, 0, 0, 1};
    int cookies = 0;
    for (std::uint32_t i = 0; i < handshakes_per_second_under_load + 5; ++i) {
        const Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));
        auto answer = receive(*pair.b, initiation, ip);
        if (!answer.datagrams.empty() && answer.datagrams[0].size() == cookie_reply_size) ++cookies;
    }
    EXPECT_EQ(cookies, 5);
    pair.clock.advance(1s);
    EXPECT_FALSE(pair.b->rate_limiter().under_load());
}

// ---- timers

struct TimerEvent {
    std::chrono::nanoseconds at;
    std::uint32_t type;
    std::size_t size;
};

// Runs `session`'s timers every 10 ms for `span` and records each datagram it produces.
std::vector<TimerEvent> run_timers(SessionPair& pair, Session& session,
                                   std::chrono::nanoseconds span) {
    std::vector<TimerEvent> events;
    Bytes buffer(256);
    const auto start = pair.clock.now();
    while (pair.clock.now() - start < span) {
        pair.clock.advance(10ms);
        auto datagram = datagram_of(session.update_timers(buffer));
        if (datagram)
            events.push_back({pair.clock.now() - start, type_of(*datagram), datagram->size()});
    }
    return events;
}

TEST(WireGuardTimers, UnansweredInitiationIsRetriedWithJitterThenAbandonedAndKeysWiped) {
    SessionPair pair;
    Bytes buffer(256);
    ASSERT_EQ(type_of(must_datagram(pair.a->encapsulate(ipv4_packet(40, 1), buffer))),
              message_handshake_initiation);
    // A second packet while the handshake is under way sends nothing new.
    EXPECT_EQ(pair.a->encapsulate(ipv4_packet(40, 2), buffer).answer, TunnelAnswer::done);

    const auto events = run_timers(pair, *pair.a, 200s);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(max_handshake_attempts + 1));
    std::chrono::nanoseconds previous{0};
    std::vector<std::chrono::nanoseconds> gaps;
    for (const auto& event : events) {
        EXPECT_EQ(event.type, message_handshake_initiation);
        gaps.push_back(event.at - previous);
        EXPECT_GE(event.at - previous, rekey_timeout);
        EXPECT_LE(event.at - previous, rekey_timeout + rekey_timeout_jitter_max + 10ms);
        previous = event.at;
    }
    EXPECT_GT(std::ranges::max(gaps) - std::ranges::min(gaps), 50ms) << "no jitter";
    // Abandoned after about 100 s; the key material goes three reject intervals later.
    EXPECT_TRUE(pair.a->has_key_material());
    run_timers(pair, *pair.a, zero_keys_after - 120s);
    EXPECT_TRUE(pair.a->has_key_material());
    run_timers(pair, *pair.a, 30s);
    EXPECT_FALSE(pair.a->has_key_material());
    // The packets held for the abandoned handshake were dropped with it.
    pair.handshake(*pair.b);
    EXPECT_EQ(pair.a->update_timers(buffer).answer, TunnelAnswer::done);
}

TEST(WireGuardTimers, ReceiverOfDataAnswersWithKeepaliveAfterTenSilentSeconds) {
    SessionPair pair;
    pair.handshake(*pair.a);
    pair.send(*pair.a, ipv4_packet(40, 1));
    const auto events = run_timers(pair, *pair.b, 25s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at, keepalive_timeout);
    EXPECT_EQ(events[0].type, message_transport_data);
    EXPECT_EQ(events[0].size, transport_min_size);
}

TEST(WireGuardTimers, SenderHearingNothingBackStartsANewHandshakeAfterFifteenSeconds) {
    SessionPair pair;
    pair.handshake(*pair.a);
    Bytes buffer(256);
    must_datagram(pair.b->encapsulate(ipv4_packet(40, 1), buffer));  // never delivered
    const auto events = run_timers(pair, *pair.b, 16s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, message_handshake_initiation);
    EXPECT_GE(events[0].at, keepalive_timeout + rekey_timeout);
    EXPECT_LE(events[0].at, keepalive_timeout + rekey_timeout + rekey_timeout_jitter_max + 10ms);
}

TEST(WireGuardTimers, PersistentKeepaliveFollowsEveryQuietInterval) {
    SessionPair pair(25s);
    pair.handshake(*pair.a);
    const auto events = run_timers(pair, *pair.a, 80s);
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].at, 25s * (i + 1)) << i;
        EXPECT_EQ(events[i].size, transport_min_size);
    }
}

TEST(WireGuardTimers, PersistentKeepaliveWithExpiredKeysStartsAHandshake) {
    SessionPair pair(25s);
    pair.handshake(*pair.a);
    // The responder never rekeys by itself; its keys expire at three minutes.
    const auto events = run_timers(pair, *pair.b, 201s);
    ASSERT_EQ(events.size(), 8u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(events[i].at, 25s * (i + 1)) << i;
        EXPECT_EQ(events[i].type, message_transport_data) << i;
    }
    EXPECT_EQ(events[7].at, 200s);
    EXPECT_EQ(events[7].type, message_handshake_initiation);
}

TEST(WireGuardTimers, InitiatorRekeysAfterTwoMinutesAndOldKeysAreRejectedAfterThree) {
    SessionPair pair;
    pair.handshake(*pair.a);
    Bytes buffer(256);
    pair.clock.advance(rekey_after_time - 1s);
    EXPECT_EQ(type_of(must_datagram(pair.a->encapsulate(ipv4_packet(40, 1), buffer))),
              message_transport_data);
    EXPECT_EQ(pair.a->update_timers(buffer).answer, TunnelAnswer::done);
    pair.clock.advance(1s);
    EXPECT_EQ(type_of(must_datagram(pair.a->encapsulate(ipv4_packet(40, 2), buffer))),
              message_transport_data);
    EXPECT_EQ(type_of(must_datagram(pair.a->update_timers(buffer))), message_handshake_initiation);

    // Nothing answered: at three minutes the old keys neither send nor receive.
    const Bytes old = must_datagram(pair.b->encapsulate(ipv4_packet(40, 3), buffer));
    pair.clock.advance(reject_after_time - rekey_after_time);
    EXPECT_EQ(receive(*pair.a, old).error, WireGuardError::expired_session);
    EXPECT_EQ(type_of(must_datagram(pair.a->encapsulate(ipv4_packet(40, 4), buffer))),
              message_handshake_initiation);
}

TEST(WireGuardTimers, KeysAreWipedAfterThreeRejectIntervalsWithoutHandshake) {
    SessionPair pair;
    Bytes buffer(256);
    const Bytes initiation = must_datagram(pair.a->initiate_handshake(buffer, true));
    pair.deliver(*pair.b, initiation);
    run_timers(pair, *pair.b, zero_keys_after - 1s);
    EXPECT_TRUE(pair.b->has_key_material());
    run_timers(pair, *pair.b, 1s);
    EXPECT_FALSE(pair.b->has_key_material());
    // The last handshake is still reported.
    EXPECT_GE(*pair.b->stats().time_since_last_handshake, zero_keys_after);
    // Wiping the keys does not open the door to a replay of the old initiation.
    EXPECT_EQ(receive(*pair.b, initiation).error, WireGuardError::invalid_timestamp);
    EXPECT_FALSE(pair.b->has_key_material());
}

}  // namespace
}  // namespace lumenvale::net::wireguard
