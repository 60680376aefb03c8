#include "lumenvale-net/src/wireguard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-base/tests/support/memory_scan.h"
#include "lumenvale-net/src/wireguard_refusals.h"
#include "lumenvale-net/src/wireguard_wire.h"
#include "lumenvale-net/tests/support/wireguard_fixture.h"

namespace lumenvale::net::wireguard {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testing::bytes_of;
using testing::first_datagram;
using testing::ipv4_packet;
using testing::receive;
using testing::send_one;
using testing::SessionPair;

std::uint32_t type_of(const Bytes& message) {
    return wire::get_u32_le(message.data());
}

Bytes must(std::optional<Bytes> datagram) {
    if (!datagram) ADD_FAILURE() << "expected a datagram";
    return datagram.value_or(Bytes(4, 0));
}

SourceAddress ipv4_source(std::uint8_t last, std::uint16_t port) {
    const ByteArray<4> address{10, 0, 0, last};
    return SourceAddress::ipv4(address, port);
}

TEST(WireGuardTimestamp, Tai64nIsBigEndianSecondsFromTwoToTheSixtySecondPlusTenAndNanoseconds) {
    const base::UtcTime time{std::chrono::seconds{1'700'000'000} + std::chrono::nanoseconds{5}};
    const ByteArray<12> expected{0x40, 0x00, 0x00, 0x00, 0x65, 0x53,
                                 0xF1, 0x0A, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(tai64n(std::chrono::time_point_cast<base::UtcTime::duration>(time)), expected);
}

TEST(WireGuardTimestamp, InitiationTimestampsAreRoundedDownAndAlwaysGrow) {
    // 2^24 ns = 16777216 ns; 123456789 ns rounds down to 7 steps = 117440512 ns (0x07000000).
    const auto at = [](std::int64_t seconds, std::int64_t nanos) {
        return base::UtcTime{std::chrono::duration_cast<base::UtcTime::duration>(
            std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos})};
    };
    const auto label = [](std::uint64_t seconds, std::uint32_t nanos) {
        ByteArray<12> out;
        wire::put_u64_be(out.data(), (std::uint64_t{1} << 62) + 10 + seconds);
        wire::put_u32_be(out.data() + 8, nanos);
        return out;
    };
    struct Case {
        const char* name;
        base::UtcTime time;
        ByteArray<12> previous;
        ByteArray<12> expected;
    };
    const Case cases[] = {
        {"rounded down", at(1'700'000'000, 123'456'789), {}, label(1'700'000'000, 0x07000000)},
        {"already a multiple", at(1'700'000'000, 0x05000000), {}, label(1'700'000'000, 0x05000000)},
        {"same step as the last: one step on", at(1'700'000'000, 123'456'789),
         label(1'700'000'000, 0x07000000), label(1'700'000'000, 0x08000000)},
        {"clock set back: one step after the last", at(1'600'000'000, 0),
         label(1'700'000'000, 0x05000000), label(1'700'000'000, 0x06000000)},
        {"the last step of a second carries", at(1'600'000'000, 0),
         label(1'700'000'000, 0x3B000000), label(1'700'000'001, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initiation_timestamp(c.time, c.previous), c.expected) << c.name;
    }
}

TEST(WireGuardPadding, InnerPacketsArePaddedToSixteenButNeverPastTheMtu) {
    struct Case {
        std::size_t size, mtu, padded;
    };
    const Case cases[] = {{0, 1420, 0},       {1, 1420, 16},      {100, 1420, 112},
                          {1408, 1420, 1408}, {1409, 1420, 1420}, {1419, 1420, 1420},
                          {1420, 1420, 1420}, {1421, 1420, 1436}, {2840, 1420, 2840},
                          {1419, 0, 1424},    {1279, 1280, 1280}};
    for (const auto& c : cases) {
        EXPECT_EQ(padded_size(c.size, c.mtu), c.padded) << c.size << " at MTU " << c.mtu;
    }
    // Through a session: a 1419-byte packet travels as 16 + 1420 + 16 bytes, not 1456.
    SessionPair pair;
    pair.handshake(*pair.a);
    const Bytes message = must(first_datagram(*pair.a, ipv4_packet(1419, 1), pair.now()));
    EXPECT_EQ(message.size(), 1452u);
    EXPECT_EQ(receive(*pair.b, message, pair.now()).inner,
              std::vector<Bytes>{ipv4_packet(1419, 1)});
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
    Session& responder = pair.other(initiator);
    const bool initiator_is_a = &initiator == pair.a.get();

    const Bytes first = ipv4_packet(100, 1);
    const Bytes initiation = must(first_datagram(initiator, first, pair.now()));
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

    const SessionStats a = pair.a->stats(pair.now()), b = pair.b->stats(pair.now());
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

// ---- the hold queue

struct HoldCase {
    const char* name;
    std::size_t packets;
    bool initiator_holds;  // else the responder: its own initiation crossed by the peer's
};

class WireGuardHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(WireGuardHold, EveryHeldPacketIsFlushedInOrderTheMomentKeysCanSend) {
    const HoldCase& c = GetParam();
    SessionPair pair;
    Session& holder = c.initiator_holds ? *pair.a : *pair.b;
    Session& peer = pair.other(holder);
    std::vector<Bytes> packets;
    for (std::uint32_t i = 0; i < c.packets; ++i) packets.push_back(ipv4_packet(40 + i % 900, i));

    // All held; one initiation went out for the first.
    std::vector<Bytes> initiations;
    for (const auto& packet : packets) {
        for (auto& datagram : send_one(holder, packet, pair.now())) {
            ASSERT_EQ(type_of(datagram), message_handshake_initiation);
            initiations.push_back(std::move(datagram));
        }
    }
    ASSERT_EQ(initiations.size(), 1u);
    EXPECT_EQ(holder.held_packets(), std::min(c.packets, max_held_packets));

    std::vector<Bytes> arrived;
    if (c.initiator_holds) {
        // The response releases everything at once: no further call, no packet left behind.
        const testing::Received response = receive(peer, initiations[0], pair.now());
        ASSERT_EQ(response.datagrams.size(), 1u);
        const testing::Received released = receive(holder, response.datagrams[0], pair.now());
        EXPECT_TRUE(released.authenticated);
        for (const auto& datagram : released.datagrams) {
            const testing::Received got = receive(peer, datagram, pair.now());
            ASSERT_FALSE(got.error) << to_string(*got.error);
            arrived.insert(arrived.end(), got.inner.begin(), got.inner.end());
        }
    } else {
        // The peer initiates too; the holder answers, and the peer's first message under the
        // new keys (its keepalive) releases the holder's packets.
        const Bytes theirs = must(bytes_of(peer.initiate_handshake(pair.now(), true)));
        const testing::Received response = receive(holder, theirs, pair.now());
        ASSERT_EQ(response.datagrams.size(), 1u);
        const testing::Received keepalive = receive(peer, response.datagrams[0], pair.now());
        ASSERT_EQ(keepalive.datagrams.size(), 1u);
        const testing::Received released = receive(holder, keepalive.datagrams[0], pair.now());
        EXPECT_EQ(released.kind, ReceiveKind::keepalive);
        for (const auto& datagram : released.datagrams) {
            const testing::Received got = receive(peer, datagram, pair.now());
            ASSERT_FALSE(got.error) << to_string(*got.error);
            arrived.insert(arrived.end(), got.inner.begin(), got.inner.end());
        }
    }
    // Beyond the bound the oldest went; the rest arrive complete and in order.
    const std::size_t kept = std::min(c.packets, max_held_packets);
    EXPECT_EQ(arrived,
              std::vector<Bytes>(packets.end() - static_cast<std::ptrdiff_t>(kept), packets.end()));
    EXPECT_EQ(holder.held_packets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireGuardHold,
                         ::testing::Values(HoldCase{"ThreeAtTheInitiator", 3, true},
                                           HoldCase{"TheFragmentsOfOneLargestDatagram", 901, true},
                                           HoldCase{"MoreThanTheBound", max_held_packets + 76,
                                                    true},
                                           HoldCase{"FiveAtTheResponder", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireGuardBuffers, TheLargestInnerPacketFitsTheNamedBufferBothWaysAndShortRoomIsRefused) {
    SessionPair pair;
    Bytes largest = ipv4_packet(max_inner_packet_size, 3);
    // Held before the handshake, then flushed: the flushed datagram fits the promise too.
    const auto before = send_one(*pair.a, largest, pair.now());
    ASSERT_EQ(before.size(), 1u);
    const testing::Received response = receive(*pair.b, before[0], pair.now());
    const testing::Received released = receive(*pair.a, response.datagrams.at(0), pair.now());
    ASSERT_EQ(released.datagrams.size(), 1u);
    EXPECT_LE(released.datagrams[0].size(), max_datagram_size);

    // Sealed in place in a buffer of exactly `max_datagram_size`.
    Bytes buffer(max_datagram_size);
    std::copy(largest.begin(), largest.end(), buffer.begin() + send_headroom);
    Packet slot{buffer, send_headroom, largest.size()};
    const SendResult sent = pair.a->encapsulate(pair.now(), std::span<Packet>(&slot, 1));
    ASSERT_EQ(sent.sealed, 1u);
    EXPECT_EQ(slot.offset, 0u);
    EXPECT_LE(slot.size, max_datagram_size);
    // Opened in place in the same buffer.
    Packet message{buffer, slot.offset, slot.size};
    const Received got = pair.b->decapsulate(pair.now(), {}, message);
    ASSERT_EQ(got.kind, ReceiveKind::packet);
    EXPECT_TRUE(
        std::equal(largest.begin(), largest.end(), message.bytes().begin(), message.bytes().end()));

    // Too little room before or after a packet: refused, untouched, nothing sealed.
    struct Case {
        const char* name;
        std::size_t offset, tail;
    };
    const Case cases[] = {{"no headroom", 0, send_tailroom},
                          {"headroom one short", send_headroom - 1, send_tailroom},
                          {"no tailroom", send_headroom, 0},
                          {"tailroom one short", send_headroom, tag_size + 10}};
    for (const auto& c : cases) {
        const Bytes packet = ipv4_packet(101, 9);  // pads to 112: needs 11 + 16 after it
        Bytes storage(c.offset + packet.size() + c.tail);
        std::copy(packet.begin(), packet.end(), storage.begin() + c.offset);
        const Bytes copy = storage;
        Packet p{storage, c.offset, packet.size()};
        const SendResult result = pair.a->encapsulate(pair.now(), std::span<Packet>(&p, 1));
        EXPECT_EQ(result.error, WireGuardError::no_room) << c.name;
        EXPECT_EQ(result.sealed, 0u) << c.name;
        EXPECT_EQ(storage, copy) << c.name;
    }
    // Exactly enough room works.
    const Bytes packet = ipv4_packet(101, 9);
    Bytes storage(send_headroom + packet.size() + tag_size + 11);
    std::copy(packet.begin(), packet.end(), storage.begin() + send_headroom);
    Packet exact{storage, send_headroom, packet.size()};
    EXPECT_EQ(pair.a->encapsulate(pair.now(), std::span<Packet>(&exact, 1)).sealed, 1u);
}

TEST(WireGuardBatch, ABatchIsSealedInPlaceAndOpenedInPlaceInOrder) {
    SessionPair pair;
    pair.handshake(*pair.a);
    constexpr std::size_t count = 64;
    std::vector<Bytes> packets, buffers;
    std::vector<Packet> slots;
    for (std::uint32_t i = 0; i < count; ++i) {
        packets.push_back(ipv4_packet(20 + i * 21, i));
        buffers.emplace_back(send_headroom + packets.back().size() + send_tailroom);
        std::copy(packets.back().begin(), packets.back().end(),
                  buffers.back().begin() + send_headroom);
    }
    for (std::size_t i = 0; i < count; ++i)
        slots.push_back({buffers[i], send_headroom, packets[i].size()});
    const SendResult sent = pair.a->encapsulate(pair.now(), slots);
    ASSERT_EQ(sent.sealed, count);
    EXPECT_FALSE(sent.initiation);
    std::vector<Received> results(count);
    const ReceivedBatch batch = pair.b->decapsulate(pair.now(), {}, slots, results);
    EXPECT_EQ(batch.authenticated, count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(results[i].kind, ReceiveKind::packet) << i;
        EXPECT_EQ(slots[i].storage.data(), buffers[i].data());
        EXPECT_EQ(Bytes(slots[i].bytes().begin(), slots[i].bytes().end()), packets[i]) << i;
    }
}

TEST(WireGuardThreads, OneSessionsSendAndReceivePathsRunOnTwoThreadsAtOnce) {
    SessionPair pair;
    pair.handshake(*pair.a);
    constexpr std::uint32_t count = 3000;
    // Messages from b to a, made beforehand; a's receive path opens them on one thread while
    // its send path seals a stream of its own on another, and b reads that stream afterwards.
    std::vector<Bytes> to_a;
    for (std::uint32_t i = 0; i < count; ++i)
        to_a.push_back(must(first_datagram(*pair.b, ipv4_packet(100 + i % 1000, i), pair.now())));
    std::vector<Bytes> from_a(count);
    std::atomic<std::uint32_t> received{0};
    std::thread receiver([&] {
        for (const auto& message : to_a) {
            if (receive(*pair.a, message, pair.now()).inner.size() == 1) ++received;
            (void)pair.a->update_timers(pair.now());
        }
    });
    for (std::uint32_t i = 0; i < count; ++i)
        from_a[i] = must(first_datagram(*pair.a, ipv4_packet(60 + i % 1300, i), pair.now()));
    receiver.join();
    EXPECT_EQ(received.load(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(receive(*pair.b, from_a[i], pair.now()).inner,
                  std::vector<Bytes>{ipv4_packet(60 + i % 1300, i)})
            << i;
    }
}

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
    Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));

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
        const testing::Received got = receive(*pair.b, c.message, pair.now());
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_FALSE(got.authenticated) << c.name;
    }
    // None of them disturbed the handshake in progress.
    auto delivered = pair.deliver(*pair.b, initiation);
    EXPECT_TRUE(delivered.errors.empty());
    EXPECT_TRUE(pair.a->stats(pair.now()).time_since_last_handshake.has_value());
    EXPECT_EQ(pair.b->stats(pair.now()).rx_bytes, handshake_initiation_size + transport_min_size)
        << "refused messages were counted as received";
}

TEST(WireGuardSession, ReplayedReorderedAndAlteredTransportMessagesAreRefused) {
    SessionPair pair;
    pair.handshake(*pair.a);
    std::vector<Bytes> messages;
    for (std::uint32_t i = 0; i < replay_window_bits + 300; ++i) {
        messages.push_back(must(first_datagram(*pair.a, ipv4_packet(40, i), pair.now())));
    }
    auto accepted = [&](const Bytes& message) {
        return !receive(*pair.b, message, pair.now()).inner.empty();
    };
    auto error_of = [&](const Bytes& message) {
        return receive(*pair.b, message, pair.now()).error;
    };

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
        EXPECT_EQ(error_of(altered), flip.error) << flip.name;
    }
    Bytes truncated(messages[10].begin(), messages[10].end() - 1);
    EXPECT_EQ(error_of(truncated), WireGuardError::invalid_aead_tag);

    // Reordered within the window: all arrive once, replays are refused.
    for (int i = 20; i >= 0; --i) EXPECT_TRUE(accepted(messages[i])) << i;
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(error_of(messages[i]), WireGuardError::invalid_counter);
    // Far ahead, then back: still inside the window passes, behind it is refused.
    const std::size_t last = messages.size() - 1;
    EXPECT_TRUE(accepted(messages[last]));
    EXPECT_TRUE(accepted(messages[last - (replay_window_bits - 1)]));
    EXPECT_EQ(error_of(messages[last - replay_window_bits]), WireGuardError::invalid_counter);
    EXPECT_EQ(error_of(messages[25]), WireGuardError::invalid_counter);
    EXPECT_EQ(error_of(messages[last]), WireGuardError::invalid_counter);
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

// A key pair's keys live in the pair alone: once it is dropped, neither they nor the library
// contexts keyed with them for long packets are anywhere in memory. The test holds the keys in
// masked form only.
TEST(WireGuardKeypair, DroppedPairLeavesNoKeyBehind) {
    constexpr std::uint8_t mask = 0x5C;
    ByteArray<32> send_masked, receive_masked;
    for (std::size_t i = 0; i < 32; ++i) {
        send_masked[i] = static_cast<std::uint8_t>(0x3B + 71 * i);
        receive_masked[i] = static_cast<std::uint8_t>(0xC4 + 53 * i);
    }
    const auto keys = [&](const ByteArray<32>& send, const ByteArray<32>& receive) {
        SessionKeys made;
        for (std::size_t i = 0; i < 32; ++i) {
            made.send.data()[i] = send[i] ^ mask;
            made.receive.data()[i] = receive[i] ^ mask;
        }
        return made;
    };
    constexpr std::size_t size = 1420;  // long enough for the library contexts
    Bytes buffer(send_headroom + size + send_tailroom, 0x45);
    {
        // On the heap: the scan skips the main thread's stack.
        const auto ours =
            std::make_unique<Keypair>(keys(send_masked, receive_masked), base::MonotonicTime{});
        const auto theirs =
            std::make_unique<Keypair>(keys(receive_masked, send_masked), base::MonotonicTime{});
        for (std::uint64_t counter = 0; counter < 2; ++counter) {
            const std::size_t sealed = ours->seal(buffer, send_headroom, size, size, counter);
            Bytes message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sealed));
            ASSERT_EQ(theirs->open(message), size);
            const std::size_t back = theirs->seal(buffer, send_headroom, size, size, counter);
            message.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(back));
            ASSERT_EQ(ours->open(message), size);
        }
        EXPECT_TRUE(base::testing::memory_holds_masked(send_masked, mask));  // the scan works
        EXPECT_TRUE(base::testing::memory_holds_masked(receive_masked, mask));
    }
    EXPECT_FALSE(base::testing::memory_holds_masked(send_masked, mask));
    EXPECT_FALSE(base::testing::memory_holds_masked(receive_masked, mask));
}

TEST(WireGuardSession, ReplayedInitiationIsRefusedAndInitiationsCloserThanTwentyMsAreDropped) {
    SessionPair pair;
    const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    EXPECT_FALSE(receive(*pair.b, initiation, pair.now()).error);
    EXPECT_EQ(receive(*pair.b, initiation, pair.now()).error, WireGuardError::invalid_timestamp);
    // A fresh, genuine initiation 19 ms after the last one accepted is a flood; at 20 ms it
    // passes. Timestamps grow strictly, so neither is a replay.
    pair.clock.advance(19ms);
    const Bytes soon = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    const testing::Received flood = receive(*pair.b, soon, pair.now());
    EXPECT_EQ(flood.error, WireGuardError::handshake_flood);
    EXPECT_FALSE(flood.authenticated);
    pair.clock.advance(1ms);
    const Bytes later = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    EXPECT_FALSE(receive(*pair.b, later, pair.now()).error);
}

TEST(WireGuardSession, InitiationFromAnotherKeyOrWithBadMac1IsRefused) {
    SessionPair pair;
    base::FixedRandom other_random(99);
    Session stranger(SessionConfig{other_random.secret32(),
                                   pair.b_public,
                                   std::nullopt,
                                   std::nullopt,
                                   0x300,
                                   nullptr,
                                   {pair.now(), pair.clock.utc_now()}},
                     other_random, pair.now());
    const Bytes from_stranger = must(bytes_of(stranger.initiate_handshake(pair.now(), true)));
    EXPECT_EQ(receive(*pair.b, from_stranger, pair.now()).error, WireGuardError::wrong_key);

    pair.clock.advance(1s);
    Bytes bad_mac = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    bad_mac[116] ^= 1;
    EXPECT_EQ(receive(*pair.b, bad_mac, pair.now()).error, WireGuardError::invalid_mac);
    EXPECT_EQ(pair.b->stats(pair.now()).rx_bytes, 0u);
}

TEST(WireGuardSession, SendingAResponseCountsAsAHandshakeSentForTheRekeyTimeout) {
    SessionPair pair;
    const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    ASSERT_EQ(receive(*pair.b, initiation, pair.now()).datagrams.size(), 1u);
    // The response is on its way; the responder does not start a handshake of its own on top.
    pair.clock.advance(rekey_timeout - 1ms);
    EXPECT_FALSE(pair.b->initiate_handshake(pair.now(), false));
    EXPECT_TRUE(send_one(*pair.b, ipv4_packet(40, 1), pair.now()).empty());
    pair.clock.advance(1ms);
    EXPECT_TRUE(pair.b->initiate_handshake(pair.now(), false));
}

// A copy starts where its original stood (keys, send counter, replay window, a handshake in
// progress, the gate's load) and from then on the two go their own ways.
TEST(WireGuardSession, ACopyCarriesTheWholeStateAndThenGoesItsOwnWay) {
    SessionPair pair;
    pair.handshake(*pair.a);
    std::vector<Bytes> messages;
    for (std::uint32_t i = 0; i < 4; ++i) {
        messages.push_back(must(first_datagram(*pair.a, ipv4_packet(40, i), pair.now())));
    }
    ASSERT_EQ(receive(*pair.b, messages[0], pair.now()).inner.size(), 1u);
    ASSERT_EQ(receive(*pair.b, messages[1], pair.now()).inner.size(), 1u);

    base::FixedRandom random(99);
    const std::unique_ptr<Session> b_copy = pair.b->copy(random, nullptr);
    EXPECT_EQ(b_copy->stats(pair.now()).rx_bytes, pair.b->stats(pair.now()).rx_bytes);
    // The replay window came along; the keys open what the original could.
    EXPECT_EQ(receive(*b_copy, messages[1], pair.now()).error, WireGuardError::invalid_counter);
    EXPECT_EQ(receive(*b_copy, messages[2], pair.now()).inner,
              std::vector<Bytes>{ipv4_packet(40, 2)});
    // ...and the windows are apart from then on.
    EXPECT_EQ(receive(*pair.b, messages[2], pair.now()).inner,
              std::vector<Bytes>{ipv4_packet(40, 2)});
    EXPECT_EQ(receive(*b_copy, messages[2], pair.now()).error, WireGuardError::invalid_counter);

    // The send counter came along: the copy of the sender goes on after the last message sent,
    // as the original does.
    const auto counter_of = [](const Bytes& message) {
        return wire::get_u64_le(message.data() + transport_counter_offset);
    };
    const std::unique_ptr<Session> a_copy = pair.a->copy(random, nullptr);
    const Bytes from_copy = must(first_datagram(*a_copy, ipv4_packet(40, 9), pair.now()));
    const Bytes from_original = must(first_datagram(*pair.a, ipv4_packet(40, 9), pair.now()));
    EXPECT_EQ(counter_of(from_copy), counter_of(messages.back()) + 1);
    EXPECT_EQ(from_copy, from_original);
    EXPECT_EQ(receive(*pair.b, from_copy, pair.now()).inner.size(), 1u);

    // An initiation in progress came along: the copy completes the handshake with its response.
    pair.clock.advance(handshake_initiation_min_interval);
    const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    const std::unique_ptr<Session> initiator_copy = pair.a->copy(random, nullptr);
    const auto answered = receive(*pair.b, initiation, pair.now());
    ASSERT_EQ(answered.datagrams.size(), 1u);
    const auto completed = receive(*initiator_copy, answered.datagrams[0], pair.now());
    EXPECT_EQ(completed.kind, ReceiveKind::handshake);
    EXPECT_FALSE(completed.error);

    // The gate's state came along, and a gate of the caller's is used as given.
    pair.b->gate().force_under_load(true);
    EXPECT_TRUE(pair.b->copy(random, nullptr)->gate().under_load(pair.now()));
    const auto node_gate = std::make_shared<HandshakeGate>(pair.b_private, random, pair.now());
    EXPECT_EQ(&pair.b->copy(random, node_gate)->gate(), node_gate.get());
    EXPECT_FALSE(node_gate->under_load(pair.now()));
}

// Returning to a saved state undoes what came after it, in the session's own storage: the
// replay window and counters go back, key pairs the saved state lacks are dropped, and key pairs
// it has are taken in, keys and all (long messages too, which go through cipher contexts keyed
// in advance).
TEST(WireGuardSession, ReturningToASavedStateUndoesWhatCameAfterIt) {
    SessionPair pair;
    base::FixedRandom random(99);
    const std::unique_ptr<Session> a_fresh = pair.a->copy(random, nullptr);
    pair.handshake(*pair.a);
    std::vector<Bytes> messages;
    for (std::uint32_t i = 0; i < 3; ++i) {
        messages.push_back(must(first_datagram(*pair.a, ipv4_packet(1000, i), pair.now())));
    }
    ASSERT_EQ(receive(*pair.b, messages[0], pair.now()).inner.size(), 1u);
    const std::unique_ptr<Session> b_saved = pair.b->copy(random, nullptr);
    const std::unique_ptr<Session> a_saved = pair.a->copy(random, nullptr);
    ASSERT_EQ(receive(*pair.b, messages[1], pair.now()).inner.size(), 1u);
    ASSERT_EQ(receive(*pair.b, messages[2], pair.now()).inner.size(), 1u);

    pair.b->copy_state_from(*b_saved);
    EXPECT_EQ(pair.b->stats(pair.now()).rx_bytes, b_saved->stats(pair.now()).rx_bytes);
    EXPECT_EQ(receive(*pair.b, messages[0], pair.now()).error, WireGuardError::invalid_counter);
    EXPECT_EQ(receive(*pair.b, messages[1], pair.now()).inner,
              std::vector<Bytes>{ipv4_packet(1000, 1)});

    // A second handshake gives `a` new keys; back in the saved state it seals under the old
    // ones again, byte for byte as the saved copy does, and `b` opens that with its old keys.
    pair.clock.advance(handshake_initiation_min_interval);
    pair.handshake(*pair.a);
    const Bytes under_new_keys = must(first_datagram(*pair.a, ipv4_packet(1000, 7), pair.now()));
    pair.a->copy_state_from(*a_saved);
    const Bytes restored = must(first_datagram(*pair.a, ipv4_packet(1000, 8), pair.now()));
    EXPECT_EQ(restored, must(first_datagram(*a_saved, ipv4_packet(1000, 8), pair.now())));
    EXPECT_NE(wire::get_u32_le(restored.data() + transport_receiver_offset),
              wire::get_u32_le(under_new_keys.data() + transport_receiver_offset));
    EXPECT_EQ(receive(*pair.b, restored, pair.now()).inner,
              std::vector<Bytes>{ipv4_packet(1000, 8)});

    // Back to before any handshake: no keys are left to send with.
    pair.a->copy_state_from(*a_fresh);
    EXPECT_FALSE(pair.a->has_key_material());
    EXPECT_EQ(pair.a->stats(pair.now()).tx_bytes, 0u);
    const Bytes held = must(first_datagram(*pair.a, ipv4_packet(40, 9), pair.now()));
    EXPECT_EQ(type_of(held), message_handshake_initiation);
}

// ---- the gate before any Diffie-Hellman

TEST(WireGuardGate, ReturningToASavedStateRestoresLoadBucketsAndKeys) {
    base::ManualClock clock;
    base::FixedRandom random(32);
    const base::Secret<32> responder = random.secret32();
    HandshakeGate gate(responder, random, clock.now());
    const std::unique_ptr<HandshakeGate> saved = gate.copy(random);
    MacSigner signer(gate.own_public());
    ByteArray<cookie_reply_size> reply;
    Bytes message(handshake_initiation_size, 7);
    message[0] = 1, message[1] = message[2] = message[3] = 0;
    signer.sign(message, clock.now());

    for (std::uint32_t i = 0; i < handshake_burst_per_source; ++i)
        ASSERT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message, reply), GateVerdict::pass);
    ASSERT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message, reply),
              GateVerdict::rate_limited);
    gate.force_under_load(true);
    gate.copy_state_from(*saved);
    EXPECT_FALSE(gate.under_load(clock.now()));
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message, reply), GateVerdict::pass);
    EXPECT_EQ(gate.counts().rate_limited, 0u);

    // A gate of another key takes this one's keys: it admits what is addressed to this one.
    HandshakeGate other(random.secret32(), random, clock.now());
    ASSERT_EQ(other.admit(clock.now(), ipv4_source(1, 9), message, reply),
              GateVerdict::invalid_mac);
    other.copy_state_from(gate);
    EXPECT_EQ(other.own_public(), gate.own_public());
    EXPECT_EQ(other.admit(clock.now(), ipv4_source(2, 9), message, reply), GateVerdict::pass);
}

TEST(WireGuardGate, NamesTheInitiatorOnlyForAGenuineInitiationToUsAndHandsItToTheSession) {
    SessionPair pair;
    HandshakeGate gate(pair.b_private, pair.random, pair.now());
    const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    ByteArray<cookie_reply_size> cookie;

    Bytes bad_mac1 = initiation;
    bad_mac1[120] ^= 0x80;
    Bytes bad_static = initiation;
    bad_static[50] ^= 0x01;
    // A changed static field with mac1 recomputed gets past the cheap check and fails the open.
    MacSigner signer(pair.b_public);
    signer.sign(bad_static, pair.now());
    base::FixedRandom other(5);
    HandshakeGate someone_else(other.secret32(), other, pair.now());
    struct Case {
        const char* name;
        HandshakeGate& gate;
        Bytes message;
        GateVerdict verdict;
    };
    const Case cases[] = {
        {"mac1 changed", gate, bad_mac1, GateVerdict::invalid_mac},
        {"static field changed", gate, bad_static, GateVerdict::unknown_key},
        {"addressed to someone else", someone_else, initiation, GateVerdict::invalid_mac},
        {"one byte short", gate, Bytes(initiation.begin(), initiation.end() - 1),
         GateVerdict::invalid_mac},
        {"a response", gate, Bytes(92, 2), GateVerdict::invalid_mac}};
    for (const auto& c : cases) {
        const GateResult result = c.gate.admit_initiation(pair.now(), {}, c.message, cookie);
        EXPECT_EQ(result.verdict, c.verdict) << c.name;
        EXPECT_FALSE(result.initiation) << c.name;
    }
    GateResult admitted = gate.admit_initiation(pair.now(), {}, initiation, cookie);
    ASSERT_EQ(admitted.verdict, GateVerdict::pass);
    ASSERT_TRUE(admitted.initiation);
    EXPECT_EQ(admitted.initiation->initiator(), pair.a_public);
    const GateCounts counts = gate.counts();
    EXPECT_EQ(counts.invalid_mac, 3u);
    EXPECT_EQ(counts.unknown_key, 1u);

    // The session answers from the admitted state, and the initiator completes.
    Bytes buffer = initiation;
    Packet message{buffer, 0, buffer.size()};
    const Received answer =
        pair.b->receive_initiation(pair.now(), std::move(*admitted.initiation), message);
    ASSERT_EQ(answer.kind, ReceiveKind::handshake);
    ASSERT_TRUE(answer.reply);
    EXPECT_EQ(type_of(Bytes(message.bytes().begin(), message.bytes().end())),
              message_handshake_response);
    EXPECT_TRUE(receive(*pair.a, message.bytes(), pair.now()).authenticated);
}

TEST(WireGuardGate, ChecksMac1ThenLoadThenCookieThenEachSourcesBucket) {
    base::ManualClock clock;
    base::FixedRandom random(31);
    const base::Secret<32> responder = random.secret32();
    HandshakeGate gate(responder, random, clock.now());
    MacSigner signer(base::crypto::x25519_public_key(responder));
    ByteArray<cookie_reply_size> reply;
    std::uint8_t fill = 0;
    auto message = [&] {
        Bytes m(handshake_initiation_size, ++fill);
        m[0] = 1, m[1] = m[2] = m[3] = 0;
        signer.sign(m, clock.now());
        return m;
    };

    // Junk costs no token and does not count towards the load.
    Bytes junk(handshake_initiation_size, 0x42);
    junk[0] = 1, junk[1] = junk[2] = junk[3] = 0;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), junk, reply),
                  GateVerdict::invalid_mac);
    }
    EXPECT_FALSE(gate.under_load(clock.now()));

    // One source: a burst of five, then one message per 50 ms.
    for (std::uint32_t i = 0; i < handshake_burst_per_source; ++i) {
        EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message(), reply), GateVerdict::pass)
            << i;
    }
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message(), reply),
              GateVerdict::rate_limited);
    // Another port of the same address shares the bucket; another address has its own.
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 10), message(), reply),
              GateVerdict::rate_limited);
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(2, 9), message(), reply), GateVerdict::pass);
    clock.advance(50ms);
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(1, 9), message(), reply), GateVerdict::pass);

    // Load: the 20th genuine-looking message in a second puts the gate under load; from then
    // on a message without a cookie earns a cookie reply, whatever its source.
    while (!gate.under_load(clock.now())) {
        const GateVerdict verdict = gate.admit(clock.now(), ipv4_source(fill, 9), message(), reply);
        ASSERT_EQ(verdict, GateVerdict::pass);
    }
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(200, 9), message(), reply),
              GateVerdict::cookie_reply);
    EXPECT_EQ(type_of(Bytes(reply.begin(), reply.end())), message_cookie_reply);
    // With the cookie, from the address and port it was made for, the message goes on to the
    // bucket (a fresh one: it passes).
    ASSERT_TRUE(signer.consume_cookie_reply(reply, clock.now()));
    const Bytes with_cookie = message();
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(200, 9), with_cookie, reply), GateVerdict::pass);
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(200, 10), with_cookie, reply),
              GateVerdict::cookie_reply)
        << "a cookie serves only the port it was made for";
    // The load lingers a second after the rate last reached the limit.
    clock.advance(999ms);
    EXPECT_TRUE(gate.under_load(clock.now()));
    clock.advance(1ms);
    EXPECT_FALSE(gate.under_load(clock.now()));
    const GateCounts counts = gate.counts();
    EXPECT_EQ(counts.invalid_mac, 1000u);
    EXPECT_EQ(counts.rate_limited, 2u);
    EXPECT_EQ(counts.cookie_replies, 2u);
}

TEST(WireGuardRefusals, AFloodOfRefusalsMakesOneSummaryLinePerInterval) {
    base::ManualClock clock;
    RefusalTally tally(clock.now());
    EXPECT_FALSE(tally.summary(clock.now() + 1h)) << "nothing refused, nothing to say";
    for (int i = 0; i < 900'000; ++i) tally.count(WireGuardError::invalid_mac);
    for (int i = 0; i < 3; ++i) tally.count(WireGuardError::wrong_index);
    tally.count(WireGuardError::under_load);
    clock.advance(refusal_report_interval - 1ns);
    EXPECT_FALSE(tally.summary(clock.now()));
    clock.advance(1ns);
    EXPECT_EQ(tally.summary(clock.now()),
              "refused 900004 datagrams in the last 10 s: 3 wrong receiver index, 900000 invalid "
              "mac, 1 under load, cookie sent");
    // The counts start again, and the next line waits for the next interval.
    tally.count(WireGuardError::invalid_counter);
    clock.advance(5s);
    EXPECT_FALSE(tally.summary(clock.now()));
    clock.advance(7s);
    EXPECT_EQ(tally.summary(clock.now()), "refused 1 datagram in the last 12 s: 1 invalid counter");
    EXPECT_FALSE(tally.summary(clock.now() + 1h));
}

TEST(WireGuardSession, LocalIndexKeepsItsUpperBitsAndChangesItsLowByteWithEveryHandshake) {
    SessionPair pair;
    std::vector<std::uint32_t> initiator_indices, responder_indices;
    for (int i = 0; i < 300; ++i) {
        pair.clock.advance(1s);
        const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
        const testing::Received answer = receive(*pair.b, initiation, pair.now());
        ASSERT_EQ(answer.datagrams.size(), 1u);
        initiator_indices.push_back(wire::get_u32_le(initiation.data() + 4));
        responder_indices.push_back(wire::get_u32_le(answer.datagrams[0].data() + 4));
        ASSERT_FALSE(receive(*pair.a, answer.datagrams[0], pair.now()).error);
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
    const Bytes message = must(first_datagram(*pair.a, packet, pair.now()));
    EXPECT_EQ(wire::get_u32_le(message.data() + 4), responder_indices.back());
    EXPECT_EQ(receive(*pair.b, message, pair.now()).inner, std::vector<Bytes>{packet});
}

TEST(WireGuardSession, CrossingInitiationsSettleAndDeliverEveryHeldPacketOnce) {
    SessionPair pair;
    std::deque<std::pair<Session*, Bytes>> wire_queue;
    const Bytes from_a = ipv4_packet(70, 1), from_b = ipv4_packet(90, 2);
    wire_queue.emplace_back(pair.b.get(), must(first_datagram(*pair.a, from_a, pair.now())));
    wire_queue.emplace_back(pair.a.get(), must(first_datagram(*pair.b, from_b, pair.now())));
    std::vector<Bytes> at_a, at_b;
    for (int tick = 0; tick < 3000 && (at_a.empty() || at_b.empty()); ++tick) {
        pair.clock.advance(10ms);
        for (Session* session : {pair.a.get(), pair.b.get()}) {
            const TimerResult timer = session->update_timers(pair.now());
            if (auto datagram = bytes_of(timer.datagram))
                wire_queue.emplace_back(&pair.other(*session), *datagram);
            if (timer.flush_held) {
                for (auto& d : session->flush_held(pair.now()).datagrams)
                    wire_queue.emplace_back(&pair.other(*session), std::move(d));
            }
        }
        std::deque<std::pair<Session*, Bytes>> now_in_flight;
        std::swap(now_in_flight, wire_queue);
        for (auto& [to, message] : now_in_flight) {
            testing::Received got = receive(*to, message, pair.now());
            for (auto& d : got.datagrams) wire_queue.emplace_back(&pair.other(*to), std::move(d));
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
    // Each tick both sides send one packet; packets reach the other side one tick late, so
    // some of them cross a key rotation on the way.
    std::deque<std::pair<Session*, Bytes>> in_flight;
    std::uint32_t sent = 0, received = 0, handshakes = 0;
    std::uint32_t first_index = 0, last_index = 0;
    for (int tick = 0; tick < 400; ++tick) {
        pair.clock.advance(500ms);
        std::deque<std::pair<Session*, Bytes>> next;
        for (Session* from : {pair.a.get(), pair.b.get()}) {
            Session* to = &pair.other(*from);
            if (auto timer = bytes_of(from->update_timers(pair.now()).datagram))
                next.emplace_back(to, *timer);
            auto datagrams = send_one(*from, ipv4_packet(1000, sent), pair.now());
            ++sent;
            ASSERT_FALSE(datagrams.empty()) << "tick " << tick;
            for (auto& datagram : datagrams) {
                if (type_of(datagram) == message_transport_data && from == pair.a.get()) {
                    last_index = wire::get_u32_le(datagram.data() + 4);
                    if (!first_index) first_index = last_index;
                }
                next.emplace_back(to, std::move(datagram));
            }
        }
        while (!in_flight.empty()) {
            auto [to, message] = std::move(in_flight.front());
            in_flight.pop_front();
            if (type_of(message) == message_handshake_initiation) ++handshakes;
            testing::Received got = receive(*to, message, pair.now());
            EXPECT_FALSE(got.error) << "tick " << tick << ": " << to_string(*got.error);
            received += got.inner.size();
            for (auto& d : got.datagrams) next.emplace_back(&pair.other(*to), std::move(d));
        }
        in_flight = std::move(next);
    }
    EXPECT_EQ(received + 2, sent);  // the last tick's two packets are still on their way
    EXPECT_EQ(handshakes, 1u);      // 200 s: one rekey after 120 s
    EXPECT_NE(first_index, last_index);
    EXPECT_LT(*pair.a->stats(pair.now()).time_since_last_handshake, 90s);
}

// ---- cookies under load

TEST(WireGuardSession, ResponderUnderLoadAnswersWithCookieAndAcceptsTheRetryCarryingIt) {
    SessionPair pair;
    pair.b->gate().force_under_load(true);
    const SourceAddress a_source = ipv4_source(1, 51820);
    Bytes packet = ipv4_packet(50, 3);

    const Bytes initiation = must(first_datagram(*pair.a, packet, pair.now()));
    testing::Received answer = receive(*pair.b, initiation, pair.now(), a_source);
    ASSERT_EQ(answer.kind, ReceiveKind::cookie_reply);
    EXPECT_FALSE(answer.authenticated) << "a cookie reply proves nothing about the sender";
    ASSERT_EQ(answer.datagrams.size(), 1u);
    ASSERT_EQ(answer.datagrams[0].size(), cookie_reply_size);
    EXPECT_EQ(type_of(answer.datagrams[0]), message_cookie_reply);
    EXPECT_EQ(wire::get_u32_le(answer.datagrams[0].data() + 4),
              wire::get_u32_le(initiation.data() + 4));
    EXPECT_FALSE(pair.b->has_key_material());
    EXPECT_EQ(pair.b->stats(pair.now()).rx_bytes, 0u);

    // The initiator takes the cookie; that is no proof of the peer either.
    const testing::Received taken = receive(*pair.a, answer.datagrams[0], pair.now());
    EXPECT_EQ(taken.kind, ReceiveKind::cookie_taken);
    EXPECT_FALSE(taken.authenticated);
    EXPECT_TRUE(taken.datagrams.empty());
    EXPECT_FALSE(pair.a->update_timers(pair.now()).datagram);

    // The retry after the rekey timeout carries mac2 and gets through.
    pair.clock.advance(rekey_timeout + rekey_timeout_jitter_max);
    const Bytes retry = must(bytes_of(pair.a->update_timers(pair.now()).datagram));
    ASSERT_EQ(type_of(retry), message_handshake_initiation);
    EXPECT_NE(std::vector(retry.end() - 16, retry.end()), std::vector<std::uint8_t>(16, 0));

    // The cookie is bound to the address and the port: from either changed, only another
    // cookie.
    for (const SourceAddress& moved : {ipv4_source(2, 51820), ipv4_source(1, 51821)}) {
        testing::Received elsewhere = receive(*pair.b, retry, pair.now(), moved);
        EXPECT_EQ(elsewhere.kind, ReceiveKind::cookie_reply);
    }

    testing::Received accepted = receive(*pair.b, retry, pair.now(), a_source);
    ASSERT_FALSE(accepted.error) << to_string(*accepted.error);
    EXPECT_TRUE(accepted.authenticated);
    ASSERT_EQ(accepted.datagrams.size(), 1u);
    EXPECT_EQ(type_of(accepted.datagrams[0]), message_handshake_response);
    auto delivered = pair.deliver(*pair.a, accepted.datagrams[0]);
    EXPECT_EQ(delivered.at_b, std::vector<Bytes>{packet});
}

TEST(WireGuardCookie, CookieServesForTwoMinutesOnlyAndOnlyFromItsAddress) {
    base::ManualClock clock;
    base::FixedRandom random(21);
    const base::Secret<32> responder_private = random.secret32();
    const ByteArray<32> responder_public = base::crypto::x25519_public_key(responder_private);
    MacSigner signer(responder_public);
    HandshakeGate gate(responder_private, random, clock.now());
    gate.force_under_load(true);
    const SourceAddress source = ipv4_source(7, 4000);
    ByteArray<64> reply;
    auto message = [&](std::uint8_t fill) {
        Bytes m(handshake_initiation_size, fill);
        m[0] = 1, m[1] = m[2] = m[3] = 0;
        signer.sign(m, clock.now());
        return m;
    };

    Bytes first = message(0x11);
    ASSERT_EQ(gate.admit(clock.now(), source, first, reply), GateVerdict::cookie_reply);
    ASSERT_TRUE(signer.consume_cookie_reply(reply, clock.now()));
    // A cookie reply opens only against the mac1 of the message it answers.
    const Bytes second = message(0x22);
    EXPECT_EQ(signer.consume_cookie_reply(reply, clock.now()).error(),
              WireGuardError::invalid_aead_tag);

    clock.advance(119s);
    EXPECT_EQ(gate.admit(clock.now(), source, message(0x33), reply), GateVerdict::pass);
    EXPECT_EQ(gate.admit(clock.now(), ipv4_source(8, 4000), message(0x44), reply),
              GateVerdict::cookie_reply);
    Bytes bad_mac1 = message(0x55);
    bad_mac1[handshake_initiation_size - 20] ^= 1;
    EXPECT_EQ(gate.admit(clock.now(), source, bad_mac1, reply), GateVerdict::invalid_mac);

    clock.advance(2s);  // the cookie is 121 s old: no longer used, and the secret has changed
    const Bytes late = message(0x66);
    EXPECT_EQ(std::vector(late.end() - 16, late.end()), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(gate.admit(clock.now(), source, late, reply), GateVerdict::cookie_reply);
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
    const auto start = pair.now();
    while (pair.now() - start < span) {
        pair.clock.advance(10ms);
        auto datagram = bytes_of(session.update_timers(pair.now()).datagram);
        if (datagram) events.push_back({pair.now() - start, type_of(*datagram), datagram->size()});
    }
    return events;
}

TEST(WireGuardTimers, UnansweredInitiationIsRetriedWithJitterThenAbandonedAndKeysWiped) {
    SessionPair pair;
    ASSERT_EQ(type_of(must(first_datagram(*pair.a, ipv4_packet(40, 1), pair.now()))),
              message_handshake_initiation);
    // A second packet while the handshake is under way sends nothing new.
    EXPECT_FALSE(first_datagram(*pair.a, ipv4_packet(40, 2), pair.now()));
    EXPECT_EQ(pair.a->held_packets(), 2u);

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
    // The packets held for the abandoned handshake were dropped with it.
    EXPECT_EQ(pair.a->held_packets(), 0u);
    // Abandoned after about 100 s; the key material goes three reject intervals later.
    EXPECT_TRUE(pair.a->has_key_material());
    run_timers(pair, *pair.a, zero_keys_after - 120s);
    EXPECT_TRUE(pair.a->has_key_material());
    run_timers(pair, *pair.a, 30s);
    EXPECT_FALSE(pair.a->has_key_material());
}

TEST(WireGuardTimers, ReceiverOfDataAnswersWithKeepaliveAfterTenSilentSeconds) {
    SessionPair pair;
    pair.handshake(*pair.a);
    (void)pair.send(*pair.a, ipv4_packet(40, 1));
    const auto events = run_timers(pair, *pair.b, 25s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at, keepalive_timeout);
    EXPECT_EQ(events[0].type, message_transport_data);
    EXPECT_EQ(events[0].size, transport_min_size);
}

TEST(WireGuardTimers, SenderHearingNothingBackStartsANewHandshakeAfterFifteenSeconds) {
    SessionPair pair;
    pair.handshake(*pair.a);
    must(first_datagram(*pair.b, ipv4_packet(40, 1), pair.now()));  // never delivered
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
    pair.clock.advance(rekey_after_time - 1s);
    auto before = send_one(*pair.a, ipv4_packet(40, 1), pair.now());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(type_of(before[0]), message_transport_data);
    EXPECT_FALSE(pair.a->update_timers(pair.now()).datagram);
    pair.clock.advance(1s);
    // At two minutes the packet still goes, and an initiation goes with it.
    auto at = send_one(*pair.a, ipv4_packet(40, 2), pair.now());
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(type_of(at[0]), message_handshake_initiation);
    EXPECT_EQ(type_of(at[1]), message_transport_data);
    EXPECT_FALSE(pair.a->update_timers(pair.now()).datagram) << "a second initiation at once";

    // Nothing answered: at three minutes the old keys neither send nor receive.
    const Bytes old = must(first_datagram(*pair.b, ipv4_packet(40, 3), pair.now()));
    pair.clock.advance(reject_after_time - rekey_after_time);
    EXPECT_EQ(receive(*pair.a, old, pair.now()).error, WireGuardError::expired_session);
    EXPECT_EQ(type_of(must(first_datagram(*pair.a, ipv4_packet(40, 4), pair.now()))),
              message_handshake_initiation);
}

TEST(WireGuardTimers, KeysAreWipedAfterThreeRejectIntervalsWithoutHandshake) {
    SessionPair pair;
    const Bytes initiation = must(bytes_of(pair.a->initiate_handshake(pair.now(), true)));
    pair.deliver(*pair.b, initiation);
    run_timers(pair, *pair.b, zero_keys_after - 1s);
    EXPECT_TRUE(pair.b->has_key_material());
    run_timers(pair, *pair.b, 1s);
    EXPECT_FALSE(pair.b->has_key_material());
    // The last handshake is still reported.
    EXPECT_GE(*pair.b->stats(pair.now()).time_since_last_handshake, zero_keys_after);
    // Wiping the keys does not open the door to a replay of the old initiation.
    EXPECT_EQ(receive(*pair.b, initiation, pair.now()).error, WireGuardError::invalid_timestamp);
    EXPECT_FALSE(pair.b->has_key_material());
}

}  // namespace
}  // namespace lumenvale::net::wireguard
