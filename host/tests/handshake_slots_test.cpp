// The handshake places of a phone listener: one source's share, which connection gives way
// when a newcomer finds no place, what counts as a handshake step, and the sources an address
// belongs to.
#include <gtest/gtest.h>

#include <map>

#include "host/src/session/listener.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Places taken one per second on a manual clock, each named; records which were closed.
struct Places {
    Places() : slots(std::make_shared<HandshakeSlots>(32, 8, clock)) {}

    void take(const std::string& name, const std::string& address) {
        clock.advance(1s);
        auto permit = slots->take(ip::make_address(address));
        permit.on_eviction([this, name] { closed.push_back(name); });
        permits.insert_or_assign(name, std::move(permit));
    }
    void step(const std::string& name) {
        clock.advance(1s);
        permits.at(name).progressed();
    }

    base::ManualClock clock;
    std::shared_ptr<HandshakeSlots> slots;
    std::map<std::string, HandshakeSlots::Permit> permits;
    std::vector<std::string> closed;
};

TEST(HandshakeSlots, OneSourceHoldsAQuarterAndItsOwnOldestGivesWay) {
    Places p;
    for (int i = 0; i < 8; ++i) p.take("a" + std::to_string(i), "192.168.1.20");
    p.take("b", "192.168.1.21");
    EXPECT_TRUE(p.closed.empty());
    // A ninth from the same address: that address's longest waiting gives way, not another's.
    p.take("a8", "192.168.1.20");
    EXPECT_EQ(p.closed, std::vector<std::string>{"a0"});
    EXPECT_TRUE(p.permits.at("a0").evicted());
    EXPECT_FALSE(p.permits.at("b").evicted());
    EXPECT_EQ(p.slots->held(), 9u);
    // A step taken counts as waiting from then on: a1 is passed over for a2.
    p.step("a1");
    p.take("a9", "192.168.1.20");
    EXPECT_EQ(p.closed, (std::vector<std::string>{"a0", "a2"}));
}

TEST(HandshakeSlots, WhenEveryPlaceIsTakenTheLongestWaitingOfAnySourceGivesWay) {
    Places p;
    // 32 places from four addresses, eight each, taken in turn.
    for (int i = 0; i < 32; ++i) {
        p.take("c" + std::to_string(i), "10.0.0." + std::to_string(1 + i % 4));
    }
    EXPECT_TRUE(p.closed.empty());
    p.step("c0");
    p.take("phone", "10.0.0.9");
    EXPECT_EQ(p.closed, std::vector<std::string>{"c1"});
    EXPECT_EQ(p.slots->held(), 32u);
    // A place that is let go (a handshake that finished or failed) is free for the next one.
    p.permits.at("c5").release();
    p.take("next", "10.0.0.9");
    EXPECT_EQ(p.closed, std::vector<std::string>{"c1"});
    // Let go after it gave way: nothing changes for the one that took its place.
    p.permits.at("c1").release();
    EXPECT_EQ(p.slots->held(), 32u);
}

TEST(HandshakeSlots, AConnectionThatTookAStepOutlastsOnesThatTookNone) {
    Places p;
    for (int i = 0; i < 31; ++i) p.take("c" + std::to_string(i), "10.0.1." + std::to_string(i));
    for (int i = 0; i < 31; ++i) p.step("c" + std::to_string(i));
    p.take("silent", "10.0.2.1");
    // c0 has waited longest since its step, but "silent" has taken none.
    p.take("newcomer", "10.0.2.2");
    EXPECT_EQ(p.closed, std::vector<std::string>{"silent"});
}

TEST(HandshakeSlots, SourcesThatKeepConnectingPushEachOtherOutNotANewcomerFromElsewhere) {
    // Five addresses fill 31 places and a phone takes the last; then the five open 40 more, as
    // fast as their places go to each other. The phone has taken no step yet, and after 31 of
    // them it is the one of all that has waited longest. Whether the five only sit there or
    // each sends a first handshake message at once (which anyone can make), they push out
    // only each other.
    for (const bool attackers_step : {false, true}) {
        SCOPED_TRACE(attackers_step ? "attackers take a step" : "attackers sit there");
        Places p;
        const auto attacker = [](int i) { return "10.0.0." + std::to_string(1 + i % 5); };
        const auto attack = [&](int i) {
            const std::string name = "c" + std::to_string(i);
            p.take(name, attacker(i));
            if (attackers_step) p.step(name);
        };
        for (int i = 0; i < 31; ++i) attack(i);
        p.take("phone", "10.0.0.9");
        for (int i = 31; i < 71; ++i) attack(i);
        EXPECT_FALSE(p.permits.at("phone").evicted());
        EXPECT_EQ(p.closed.size(), 40u);
        EXPECT_EQ(p.slots->held(), 32u);
    }
}

TEST(HandshakeSlots, AClosingThatComesAfterTheEvictionRunsAtOnce) {
    Places p;
    for (int i = 0; i < 8; ++i) {
        p.clock.advance(1s);
        p.permits.insert_or_assign("late" + std::to_string(i),
                                   p.slots->take(ip::make_address("192.168.1.30")));
    }
    p.take("newer", "192.168.1.30");
    EXPECT_TRUE(p.permits.at("late0").evicted());
    bool closed = false;
    p.permits.at("late0").on_eviction([&] { closed = true; });
    EXPECT_TRUE(closed);
}

TEST(HandshakeSlots, SourcesAreIPv4AddressesAndIPv6Slash64s) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.21", false},
        {"::ffff:192.168.1.20", "192.168.1.20", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(
            connection_source(ip::make_address(c.a)) == connection_source(ip::make_address(c.b)),
            c.same);
    }
}

TEST(AcceptErrors, ConnectionFailuresAreToldFromFailuresOfTheListener) {
    const struct {
        int error;
        bool connection;
    } cases[] = {
        {ECONNABORTED, true}, {ECONNRESET, true},   {ENOTCONN, true}, {EPROTO, true},
        {ENETUNREACH, true},  {EHOSTUNREACH, true}, {EMFILE, false},  {ENFILE, false},
        {ENOBUFS, false},     {ENOMEM, false},      {EBADF, false},   {EINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(is_connection_failure(
                      boost::system::error_code(c.error, boost::system::system_category())),
                  c.connection);
    }
}

}  // namespace
}  // namespace lumenvale::host
