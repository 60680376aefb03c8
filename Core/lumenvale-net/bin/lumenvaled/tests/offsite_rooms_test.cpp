// The offsite relay rooms against the test relay: the rooms' tokens and roles, which peers get
// one, datagrams both ways through a room, the back-off against a relay that never says
// "ready", a ping before "ready", a silent relay, oversized messages, restarts, and the STUN
// job that a release never waits for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/offsite_rooms.h"
#include "lumenvale-net/bin/lumenvaled/tests/relay_fixture.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::daemon::testing {
namespace {

struct Device {
    base::Secret<32> secret = base::system_random().secret32();
    net::PeerKey key() const { return base::crypto::x25519_public_key(secret); }
    std::string hex() const { return base::key_to_hex(key()); }
};

net::PeerEntry offsite_peer(const std::string& name, const std::string& key, bool offsite = true) {
    net::PeerEntry entry;
    entry.name = name;
    entry.public_key = key;
    entry.offsite = offsite;
    return entry;
}

TEST(OffsitePlan, TokenAndRoleSymmetricAndSkipRules) {
    Device a, b, c;
    const auto from_a = plan_rooms({offsite_peer("b", b.hex())}, a.secret);
    const auto from_b = plan_rooms({offsite_peer("a", a.hex())}, b.secret);
    ASSERT_EQ(from_a.size(), 1u);
    ASSERT_EQ(from_b.size(), 1u);
    EXPECT_EQ(from_a[0].token, from_b[0].token);
    EXPECT_EQ(from_a[0].token.size(), 43u);
    EXPECT_EQ(from_a[0].key, b.key());
    const bool a_smaller = a.key() < b.key();
    EXPECT_EQ(from_a[0].role, a_smaller ? "host" : "client");
    EXPECT_EQ(from_b[0].role, a_smaller ? "client" : "host");
    // Another pair meets in another room.
    EXPECT_NE(plan_rooms({offsite_peer("c", c.hex())}, a.secret)[0].token, from_a[0].token);

    const std::string zero_key(64, '0');  // agreement with it is all zero
    const auto plans = plan_rooms(
        {offsite_peer("short", b.hex().substr(2)), offsite_peer("not hex", std::string(64, 'x')),
         offsite_peer("self", a.hex()), offsite_peer("zero", zero_key),
         offsite_peer("not offsite", c.hex(), false), offsite_peer("b", b.hex()),
         offsite_peer("upper c", base::key_to_hex(c.key()).insert(0, " "))},
        a.secret);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].key, b.key());
    EXPECT_EQ(plans[1].key, c.key());
}

// Takes the events of one `OffsiteRooms` as they come. A room's thread may still be inside the
// notifier when the notifier is replaced, so what it touches is shared with it and outlives
// this object.
class Events {
  public:
    explicit Events(net::OffsiteRooms& rooms) : rooms_(rooms) {
        rooms_.channel.set_notifier([pushes = pushes_] {
            std::lock_guard lock(pushes->mutex);
            ++pushes->count;
            pushes->wake.notify_all();
        });
    }
    ~Events() { rooms_.channel.set_notifier(nullptr); }

    // The next event (waiting for it).
    net::OffsiteEvent next() {
        for (;;) {
            if (!pending_.empty()) {
                auto event = std::move(pending_.front());
                pending_.erase(pending_.begin());
                return event;
            }
            for (auto& event : rooms_.channel.take(net::offsite_events_per_pass)) {
                pending_.push_back(std::move(event));
            }
            if (!pending_.empty()) continue;
            std::unique_lock lock(pushes_->mutex);
            const auto seen = pushes_->count;
            pushes_->wake.wait_for(lock, std::chrono::milliseconds(50),
                                   [&] { return pushes_->count != seen; });
        }
    }
    // The next event of kind T, skipping others (STUN lists, packets).
    template <class T>
    T next_of() {
        for (;;) {
            auto event = next();
            if (auto* wanted = std::get_if<T>(&event)) return std::move(*wanted);
        }
    }

  private:
    struct Pushes {
        std::mutex mutex;
        std::condition_variable wake;
        std::uint64_t count = 0;
    };
    net::OffsiteRooms& rooms_;
    std::vector<net::OffsiteEvent> pending_;
    std::shared_ptr<Pushes> pushes_ = std::make_shared<Pushes>();
};

OffsiteSettings settings_for(const TestRelay& relay, double scale = 1) {
    OffsiteSettings settings;
    settings.trust = relay.trust();
    settings.timings = RoomTimings{}.scaled(scale);
    settings.resolve = [](const std::string&) { return std::vector<net::SocketAddress>{}; };
    return settings;
}

TEST(OffsiteRooms, DatagramsBothWays) {
    TestRelay relay({});
    Device a, b;
    auto rooms_a = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings_for(relay));
    auto rooms_b = start_offsite({offsite_peer("a", a.hex())}, b.secret, settings_for(relay));
    auto events_a = std::make_unique<Events>(*rooms_a);
    Events events_b(*rooms_b);
    auto up_a = events_a->next_of<net::RoomUp>();
    auto up_b = events_b.next_of<net::RoomUp>();
    EXPECT_EQ(up_a.key, b.key());
    EXPECT_EQ(up_b.key, a.key());
    ASSERT_TRUE(up_a.sender->try_send(base::Bytes{1, 2, 3}));
    auto packet = events_b.next_of<net::RoomPacket>();
    EXPECT_EQ(packet.key, a.key());
    EXPECT_EQ(packet.datagram, (base::Bytes{1, 2, 3}));
    const base::Bytes big(65535, 9);
    ASSERT_TRUE(up_b.sender->try_send(big));
    EXPECT_EQ(events_a->next_of<net::RoomPacket>().datagram, big);

    // A's rooms are released (a reload): B's room goes down, and comes back once A's new rooms
    // reach the relay again; the old sender finds its room gone.
    events_a.reset();
    rooms_a.reset();
    EXPECT_FALSE(up_a.sender->try_send(base::Bytes{4}));
    EXPECT_EQ(events_b.next_of<net::RoomDown>().key, a.key());
    rooms_a = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings_for(relay));
    Events again(*rooms_a);
    EXPECT_EQ(again.next_of<net::RoomUp>().key, b.key());
    EXPECT_EQ(events_b.next_of<net::RoomUp>().key, a.key());
}

// Records the rooms' waits.
struct Waits {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> list;

    RoomEvents hooks() {
        RoomEvents events;
        events.waiting = [this](const net::PeerKey&, int backoff, const std::string& why) {
            std::lock_guard lock(mutex);
            list.emplace_back(backoff, why);
            changed.notify_all();
        };
        return events;
    }
    std::vector<std::pair<int, std::string>> first(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return list.size() >= count; });
        return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count)};
    }
};

TEST(OffsiteRooms, BackoffAgainstANeverReadyRelay) {
    TestRelay relay({"--silent"});
    Device a, b;
    Waits waits;
    auto settings = settings_for(relay, 0.002);  // 120 s for "ready" become 240 ms
    // Connecting keeps its full limit: each attempt is to end at the limit for "ready".
    settings.timings.connect_limit = RoomTimings{}.connect_limit;
    settings.events = waits.hooks();
    auto rooms = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings);
    const auto seen = waits.first(8);
    std::vector<int> backoffs;
    for (const auto& [backoff, why] : seen) {
        backoffs.push_back(backoff);
        EXPECT_EQ(why, "Operation canceled") << "each attempt ends at the limit for \"ready\"";
    }
    EXPECT_EQ(backoffs, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(OffsiteRooms, FirstMessageOtherThanReady) {
    struct Case {
        std::string script;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"ping,ready", "the relay said Ping([])"},
        {"text:Ready", "the relay said Text(\"Ready\")"},
        {"binary:00", "the relay said Binary([0])"},
        {"close", "the relay said Close(1000, \"bye\")"},
        {"end", "the relay said End"},
    };
    for (const Case& c : cases) {
        TestRelay relay({"--script", c.script});
        Device a, b;
        Waits waits;
        auto settings = settings_for(relay);
        settings.events = waits.hooks();
        auto rooms = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings);
        const auto seen = waits.first(1);
        EXPECT_EQ(seen[0], (std::pair<int, std::string>{1, c.why})) << c.script;
        for (const auto& event : rooms->channel.take(10)) {
            EXPECT_FALSE(std::holds_alternative<net::RoomUp>(event)) << c.script;
        }
    }
}

TEST(OffsiteRooms, SessionEnds) {
    struct Case {
        std::string script;
        std::optional<std::string> why;  // none: the WebSocket client's own error text
    };
    const std::vector<Case> cases = {
        {"ready,mute", "the relay was silent"},
        {"ready,binary-size:65536", std::nullopt},  // one byte above the rooms' largest message
        {"ready,text:hello", "the relay said Text(\"hello\")"},
    };
    for (const Case& c : cases) {
        TestRelay relay({"--script", c.script});
        Device a, b;
        Waits waits;
        auto settings = settings_for(relay);
        if (c.script == "ready,mute") {
            // Silence above 600 ms with ticks every 200 ms. Only this case waits on silence;
            // connecting and "ready" keep their full limits everywhere, so a slow start on a
            // loaded machine cannot end an attempt before the relay's script has played.
            settings.timings.keep_alive_tick = std::chrono::milliseconds(200);
            settings.timings.silence_limit = std::chrono::milliseconds(600);
        }
        settings.events = waits.hooks();
        auto rooms = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings);
        Events events(*rooms);
        EXPECT_EQ(events.next_of<net::RoomUp>().key, b.key()) << c.script;
        // Nothing of the session reaches the loop: the next event of the room is its end.
        for (;;) {
            auto event = events.next();
            if (std::holds_alternative<net::StunServers>(event)) continue;
            ASSERT_TRUE(std::holds_alternative<net::RoomDown>(event)) << c.script;
            EXPECT_EQ(std::get<net::RoomDown>(event).key, b.key());
            break;
        }
        const auto seen = waits.first(1);
        EXPECT_EQ(seen[0].first, 1) << c.script;
        if (c.why) {
            EXPECT_EQ(seen[0].second, *c.why) << c.script;
        } else {
            EXPECT_FALSE(seen[0].second.empty());
            EXPECT_NE(seen[0].second, "the relay was silent");
        }
    }
}

TEST(OffsiteRooms, NoOffsitePeerNoRoomNoLookup) {
    TestRelay relay({});
    Device a, b;
    auto settings = settings_for(relay);
    std::atomic<int> lookups = 0;
    settings.resolve = [&](const std::string&) {
        ++lookups;
        return std::vector<net::SocketAddress>{};
    };
    settings.stun_names = {"stun.test:3478"};
    auto rooms = start_offsite({offsite_peer("b", b.hex(), false)}, a.secret, settings);
    EXPECT_FALSE(rooms->channel.push(net::RoomDown{}));  // closed from the start
    rooms.reset();
    EXPECT_EQ(lookups, 0);
}

TEST(OffsiteRooms, StunServersAndAReleaseThatNeverWaitsForThem) {
    TestRelay relay({});
    Device a, b;
    auto settings = settings_for(relay);
    settings.stun_names = {"one.test:3478", "gone.test:19302", "two.test:19302"};
    settings.resolve = [](const std::string& name) {
        if (name == "one.test:3478") {
            return std::vector<net::SocketAddress>{net::SocketAddress::v4({192, 0, 2, 1}, 3478)};
        }
        if (name == "two.test:19302") {
            return std::vector<net::SocketAddress>{net::SocketAddress::v4({192, 0, 2, 2}, 19302),
                                                   net::SocketAddress::v4({192, 0, 2, 3}, 19302)};
        }
        return std::vector<net::SocketAddress>{};
    };
    {
        auto rooms = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings);
        Events events(*rooms);
        const auto stun = events.next_of<net::StunServers>();
        ASSERT_EQ(stun.servers.size(), 3u);
        EXPECT_EQ(net::to_string(stun.servers[0]), "192.0.2.1:3478");
        EXPECT_EQ(net::to_string(stun.servers[2]), "192.0.2.3:19302");
    }
    // A lookup that hangs: releasing the rooms does not wait for it.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    settings.resolve = [released, entered](const std::string&) {
        entered->set_value();
        released.wait();
        return std::vector<net::SocketAddress>{net::SocketAddress::v4({192, 0, 2, 9}, 1)};
    };
    settings.stun_names = {"slow.test:3478"};
    auto rooms = start_offsite({offsite_peer("b", b.hex())}, a.secret, settings);
    entered->get_future().wait();
    rooms.reset();  // returns while the lookup still hangs
    release->set_value();
}

}  // namespace
}  // namespace lumenvale::daemon::testing
