// The node tick: its deadlines and housekeeping rhythm, the event queue, handshake pokes, the
// probe cadence, give-up, path watch and death, relay fallback and the lighthouse election.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

TEST(NodeTick, AnIdleNodeWakesEvery100Milliseconds) {
    NodeFixture f;
    const Time created = f.now;
    EXPECT_EQ(next_deadline(f.node, f.now), created + 100ms);
    f.advance(100ms);
    f.tick();
    EXPECT_EQ(f.node.last_housekeeping, f.now);
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 100ms);
    // A tick 50 ms later does no housekeeping.
    f.advance(50ms);
    f.tick();
    EXPECT_EQ(f.node.last_housekeeping, f.now - 50ms);
}

TEST(NodeTick, StunThenPeersThenHousekeeping) {
    NodeFixture f([](NodeConfig& c) { c.stun_servers = {addr("192.0.2.100:3478")}; });
    f.add(1, [](PeerSpec& s) {
        s.lighthouse = true;
        s.endpoint = addr("192.0.2.10:41641");
    });
    f.advance(100ms);
    f.tick();
    // The STUN request, the lighthouse candidate's probe, then the registration of the
    // housekeeping pass (waiting for a handshake, so an initiation goes out in its place).
    const auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].payload.size(), 20u);
    EXPECT_EQ(out[0].destination, addr("192.0.2.100:3478"));
    EXPECT_EQ(out[1].payload.size(), path_probe_size);
    EXPECT_EQ(out[2].payload.size(), 148u);
    EXPECT_EQ(f.node.last_lighthouse_report, f.now);
}

TEST(NodeTick, DeadlinesComeFromCheckingCandidatesPathsRetriesAndStun) {
    NodeFixture f([](NodeConfig& c) { c.stun_servers = {addr("192.0.2.100:3478")}; });
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); });
    EXPECT_EQ(next_deadline(f.node, f.now), f.now) << "the STUN request and the probe are due";
    f.tick();
    f.take_outgoing();
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 100ms);
    PeerRecord& peer = f.peer(key);
    peer.candidates[0].state = CandidateState::valid;
    peer.candidates[0].next_probe = f.now + 10ms;
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 100ms) << "valid rows have no probe deadline";
    peer.candidates[0].state = CandidateState::failed;
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 100ms);
    peer.retry_at = f.now + 30ms;
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 30ms);
    peer.direct_path = addr("198.51.100.1:1");
    peer.next_path_check = f.now + 20ms;
    EXPECT_EQ(next_deadline(f.node, f.now), f.now + 20ms);
}

TEST(NodeTick, EventsKeepTheNewest256) {
    NodeFixture f;
    for (std::uint16_t i = 0; i < 257; ++i) {
        NodeEvent event = NodeEvent::of(NodeEvent::Kind::incoming);
        event.port = i;
        push_node_event(f.node, event);
    }
    ASSERT_EQ(f.node.events.size(), 256u);
    EXPECT_EQ(f.node.events.front().port, 1);
}

TEST(NodeTick, RelayedPeersWithoutAHandshakeArePokedAboutOncePerSecond) {
    NodeFixture f;
    const PeerKey lighthouse = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
    f.peer(lighthouse).direct_path = addr("192.0.2.10:1");
    const PeerKey key = f.add(2);
    f.peer(key).relay = lighthouse;
    int pokes = 0;
    Time last{};
    Duration shortest = Duration::max();
    for (int i = 0; i < 1000; ++i) {  // 10 s of ticks 10 ms apart
        f.advance(10ms);
        f.tick();
        for (const auto& packet : f.take_outgoing()) {
            const bool relayed_initiation =
                packet.payload.size() == 148 + 33 && packet.payload[0] == 0xF3;
            if (!relayed_initiation) continue;
            if (pokes > 0) shortest = std::min(shortest, f.now - last);
            last = f.now;
            ++pokes;
        }
    }
    // One a second plus up to half a second of jitter (so two peers poking each other do not
    // cross their initiations at every poke).
    EXPECT_GE(pokes, 7);
    EXPECT_LE(pokes, 10);
    EXPECT_GE(shortest, 1s);
}

TEST(Punching, ProbeCadenceAndGiveUp) {
    // Without fresh-port rounds, so that the failed candidate stays failed.
    const auto no_fresh_port = [](NodeConfig& c) { c.fresh_port_checks = false; };
    NodeFixture f(no_fresh_port);
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); });
    std::vector<Duration> probes;
    const Time start = f.now;
    for (Duration t{}; t <= 10100ms; t += 10ms) {
        f.now = start + t;
        f.tick();
        for (const auto& packet : f.take_outgoing()) {
            if (packet.payload.size() == path_probe_size) probes.push_back(t);
        }
    }
    ASSERT_GE(probes.size(), 21u);
    EXPECT_EQ(probes[19], 1900ms) << "the 20th probe";
    EXPECT_EQ(probes[20], 2400ms) << "then every 500 ms";
    // Checking that began exactly 10 s ago is still probed when due; a moment later it failed.
    EXPECT_EQ(probes.back(), 9900ms);
    EXPECT_EQ(f.peer(key).candidates[0].state, CandidateState::failed);
    EXPECT_TRUE(f.peer(key).candidates[0].pending_probes.empty());

    NodeFixture g(no_fresh_port);
    const PeerKey other = g.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); });
    g.peer(other).candidates[0].next_probe = g.now + 10s;
    g.now += 10s;
    g.tick();
    EXPECT_EQ(g.take_outgoing().size(), 1u) << "exactly 10 s: probed";
    g.now += 1ns;
    g.tick();
    EXPECT_EQ(g.peer(other).candidates[0].state, CandidateState::failed);
}

TEST(Punching, FreshPortRoundsProbeFromBothSockets) {
    NodeFixture f;
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); });
    upsert_peer_candidate(f.peer(key), addr("198.51.100.2:2"), CandidateKind::reflexive, f.now);
    f.peer(key).fresh_port = 6;
    f.peer(key).candidates[1].state = CandidateState::valid;
    f.peer(key).candidates[1].last_seen = f.now;
    f.peer(key).candidates[1].socket_id = 6;
    f.peer(key).direct_path = addr("198.51.100.2:2");
    f.peer(key).next_path_check = f.now;
    f.tick();
    const auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].socket_id, 0u);
    EXPECT_EQ(out[1].socket_id, 6u);
    EXPECT_EQ(out[1].destination, addr("198.51.100.1:1"));
    EXPECT_EQ(out[2].socket_id, 6u) << "a valid candidate through the socket it answered on";
    EXPECT_EQ(out[2].destination, addr("198.51.100.2:2"));
    EXPECT_EQ(f.peer(key).candidates[0].pending_probes.size(), 2u);
}

// A node with a direct path to a peer that has answered once.
struct Watched {
    Watched() {
        key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); });
        PeerRecord& peer = f.peer(key);
        peer.candidates[0].state = CandidateState::valid;
        peer.candidates[0].last_seen = f.now;
        set_direct_path(f.node, key, addr("198.51.100.1:1"), f.now);
        f.take_outgoing();
        f.take_events();
    }
    // Ticks every 10 ms for `span`; returns the times of path probes.
    std::vector<Duration> run(Duration span, bool sending, bool answering) {
        std::vector<Duration> checks;
        const Time start = f.now;
        for (Duration t{}; t < span; t += 10ms) {
            f.now = start + t;
            if (sending) f.peer(key).last_sent = f.now;
            f.tick();
            for (const auto& packet : f.take_outgoing()) {
                if (packet.payload.size() != path_probe_size) continue;
                checks.push_back(f.now - origin);
                if (answering) {
                    f.peer(key).candidates[0].last_seen = f.now;
                    f.peer(key).last_received = f.now;
                }
            }
        }
        return checks;
    }
    NodeFixture f;
    PeerKey key;
    Time origin = f.now;
};

TEST(PathWatch, AHealthyPathIsCheckedEvery25Seconds) {
    Watched w;
    const auto checks = w.run(80s, false, true);
    EXPECT_EQ(checks, (std::vector<Duration>{25s, 50s, 75s}));
}

TEST(PathWatch, ASilentPathWithTrafficDiesAtTheThirdMissedCheck) {
    Watched w;
    w.f.peer(w.key).last_received = w.f.now;
    const auto checks = w.run(6s, true, false);
    // In doubt a second after the last answer: checked at once, then every second; the third
    // unanswered check kills the path.
    ASSERT_GE(checks.size(), 2u);
    EXPECT_FALSE(w.f.peer(w.key).direct_path);
    const auto events = w.f.take_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, NodeEvent::Kind::path);
    EXPECT_EQ(events[0].path.kind, PeerPath::Kind::none);
    EXPECT_EQ(events[1].kind, NodeEvent::Kind::need_candidates);
    EXPECT_EQ(w.f.peer(w.key).punch_started.has_value(), true);
    EXPECT_EQ(w.f.peer(w.key).candidates[0].state, CandidateState::checking);
}

TEST(PathWatch, ValidCandidatesAgeOutUnlessTheyAreThePath) {
    Watched w;
    upsert_peer_candidate(w.f.peer(w.key), addr("198.51.100.2:2"), CandidateKind::reflexive,
                          w.f.now);
    auto& rows = w.f.peer(w.key).candidates;
    rows[1].state = CandidateState::valid;
    rows[1].last_seen = w.f.now;
    rows[0].last_seen = w.f.now - 1h;  // the path: never fails by age
    w.f.advance(75s);
    w.f.tick();
    EXPECT_EQ(rows[1].state, CandidateState::valid) << "75 s: still valid";
    EXPECT_EQ(rows[0].state, CandidateState::valid);
    w.f.advance(1ms);
    w.f.tick();
    EXPECT_EQ(rows[1].state, CandidateState::failed);
}

TEST(NodeTick, PassingOverQuietPeersChangesNothingTheFullWalkWouldDo) {
    // The tick passes over a peer until the earliest time its check can do anything. Each case
    // runs the same peers on two nodes, one ticking as it does and one checking every peer at
    // every tick (the full walk), at ticks that land on each case's thresholds to the
    // nanosecond and between them; the two must queue the same datagrams (in the same order)
    // and events and leave the same records.
    struct Case {
        const char* name;
        // Sets up the peers; runs on both fixtures.
        std::function<void(NodeFixture&)> set_up;
        // Offsets from the start at which to tick.
        std::vector<Duration> ticks;
        // Runs before the tick at that offset (the same on both), when given.
        std::function<void(NodeFixture&, Duration)> between = {};
    };
    const auto with_path = [](NodeFixture& f, std::uint64_t seed, const char* at) {
        const PeerKey key = f.add(seed, [&](PeerSpec& s) { s.endpoint = addr(at); });
        PeerRecord& peer = f.peer(key);
        peer.candidates[0].state = CandidateState::valid;
        peer.candidates[0].last_seen = f.now;
        set_direct_path(f.node, key, addr(at), f.now);
        return key;
    };
    const auto around = [](std::initializer_list<Duration> marks) {
        std::vector<Duration> out;
        for (const Duration mark : marks) {
            for (const Duration d : {-1ns, 0ns, 1ns}) out.push_back(mark + d);
        }
        return out;
    };
    constexpr std::uint64_t busy_peers = 70;
    const auto busy_address = [](std::uint64_t seed) {
        return "198.51.100." + std::to_string(seed) + ":" + std::to_string(1000 + seed);
    };
    const Case cases[] = {
        {"a checking candidate probes at each due time and gives up after 10 s",
         [](NodeFixture& f) { f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.1:1"); }); },
         [&] {
             auto ticks = around({100ms, 200ms, 2s, 10s});
             for (Duration t = 3ms; t < 11s; t += 37ms) ticks.push_back(t);
             return ticks;
         }()},
        {"a valid candidate that is not the path ages out 75 s after its last answer",
         [&](NodeFixture& f) {
             const PeerKey key = with_path(f, 1, "198.51.100.1:1");
             upsert_peer_candidate(f.peer(key), addr("198.51.100.2:2"), CandidateKind::reflexive,
                                   f.now);
             f.peer(key).candidates[1].state = CandidateState::valid;
             f.peer(key).candidates[1].last_seen = f.now + 5s;
         },
         around({25s, 50s, 80s})},
        {"a path is checked when its check is due",
         [&](NodeFixture& f) { with_path(f, 2, "198.51.100.3:3"); }, around({25s, 50s, 75s})},
        {"a path falls in doubt a second after the last answer to a send",
         [&](NodeFixture& f) {
             const PeerKey key = with_path(f, 3, "198.51.100.4:4");
             f.peer(key).last_received = f.now + 2s;
             f.peer(key).last_sent = f.now + 2s + 10ms;
         },
         [&] {
             auto ticks = around({1s, 3s, 4s, 5s, 6s});
             ticks.push_back(2s + 10ms);
             return ticks;
         }()},
        {"a change made through find_peer between ticks counts at the next tick",
         [&](NodeFixture& f) {
             with_path(f, 4, "198.51.100.5:5");
             with_path(f, 5, "198.51.100.6:6");
         },
         {1s, 2s, 3s, 4s, 5s},
         [](NodeFixture& f, Duration at) {
             if (at != 3s) return;
             // The second peer's check is brought forward; the other stays quiet.
             f.peer(NodeFixture::key(5)).next_path_check = f.now;
         }},
        {"a peer removed and another added between ticks",
         [&](NodeFixture& f) {
             // Relayed peers without candidates: nothing in their records ever comes due.
             for (std::uint64_t seed = 60; seed < 63; ++seed) {
                 f.peer(f.add(seed)).relay = NodeFixture::key(99);
             }
         },
         [&] {
             auto ticks = around({2s, 2s + 100ms, 12s});
             for (Duration t = 520ms; t < 14s; t += 50ms) ticks.push_back(t);
             return ticks;
         }(),
         [&](NodeFixture& f, Duration at) {
             // The new peer's candidate is probed from the tick it was added at on.
             if (at != 2s) return;
             ASSERT_TRUE(remove_peer(f.node, NodeFixture::key(61)));
             f.add(63, [&](PeerSpec& s) { s.endpoint = addr(busy_address(63)); });
         }},
        {"many peers changed between ticks: one at a time, or every one of them",
         [&](NodeFixture& f) {
             // Added out of key order, so their records lie in memory in another order.
             for (std::uint64_t seed = 10; seed < 10 + busy_peers; ++seed) {
                 with_path(f, seed, busy_address(seed).c_str());
             }
         },
         [&] {
             // Every 250 ms for a minute, and around the first path checks.
             auto ticks = around({25s, 26s, 50s});
             for (Duration t = 250ms; t <= 60s; t += 250ms) ticks.push_back(t);
             return ticks;
         }(),
         [&](NodeFixture& f, Duration at) {
             // Each whole second every peer answers (its path row and its record hear from it);
             // in between one peer in turn does. From 20 s on every fifth peer stops answering
             // and is sent to instead: its path falls in doubt, is probed and dies.
             const auto answer = [&](std::uint64_t seed) {
                 PeerRecord& peer = f.peer(NodeFixture::key(seed));
                 if (seed % 5 == 0 && at >= 20s) {
                     peer.last_sent = f.now;
                     return;
                 }
                 peer.last_received = f.now;
                 for (auto& row : peer.candidates) {
                     if (row.state == CandidateState::valid) row.last_seen = f.now;
                 }
             };
             if (at % 1s == 0ns) {
                 for (std::uint64_t seed = 10; seed < 10 + busy_peers; ++seed) answer(seed);
             } else {
                 answer(10 + static_cast<std::uint64_t>(at / 250ms) % busy_peers);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture passing, full;
        full.node.check_every_peer = true;
        c.set_up(passing);
        c.set_up(full);
        passing.take_outgoing();
        full.take_outgoing();
        passing.take_events();
        full.take_events();
        const Time start = passing.now;
        auto ticks = c.ticks;
        std::sort(ticks.begin(), ticks.end());
        std::size_t sent = 0;
        for (const Duration at : ticks) {
            SCOPED_TRACE(at.count());
            for (NodeFixture* f : {&passing, &full}) {
                f->now = start + at;
                if (c.between) c.between(*f, at);
            }
            passing.tick();
            full.tick();
            const auto a = passing.take_outgoing();
            const auto b = full.take_outgoing();
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].destination, b[i].destination);
                EXPECT_EQ(a[i].socket_id, b[i].socket_id);
                EXPECT_EQ(a[i].payload.size(), b[i].payload.size());
            }
            sent += a.size();
            const auto ea = passing.take_events();
            const auto eb = full.take_events();
            ASSERT_EQ(ea.size(), eb.size());
            for (std::size_t i = 0; i < ea.size(); ++i) {
                EXPECT_EQ(ea[i].kind, eb[i].kind);
                EXPECT_EQ(ea[i].peer, eb[i].peer);
            }
            for (const auto& [key, peer] : passing.node.peers) {
                const PeerRecord& other = full.node.peers.at(key);
                EXPECT_EQ(peer.direct_path, other.direct_path);
                EXPECT_EQ(peer.next_path_check, other.next_path_check);
                EXPECT_EQ(peer.missed_checks, other.missed_checks);
                ASSERT_EQ(peer.candidates.size(), other.candidates.size());
                for (std::size_t i = 0; i < peer.candidates.size(); ++i) {
                    EXPECT_EQ(peer.candidates[i].state, other.candidates[i].state) << i;
                    EXPECT_EQ(peer.candidates[i].attempts, other.candidates[i].attempts) << i;
                    EXPECT_EQ(peer.candidates[i].next_probe, other.candidates[i].next_probe) << i;
                }
            }
        }
        // Each case has the tick do something, or there was nothing to compare.
        EXPECT_GT(sent, 0u);
    }
}

TEST(NodeTick, PeersAreCheckedInKeyOrder) {
    // Forty peers added out of key order, their path checks due at the same tick: the probes go
    // out in the order of the peers' keys, whether the peers were marked changed since the last
    // tick or not.
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        NodeFixture f;
        for (std::uint64_t seed = 10; seed < 50; ++seed) {
            const SocketAddress at =
                addr("203.0.113." + std::to_string(seed) + ":" + std::to_string(2000 + seed));
            const PeerKey key = f.add(seed, [&](PeerSpec& s) { s.endpoint = at; });
            f.peer(key).candidates[0].state = CandidateState::valid;
            f.peer(key).candidates[0].last_seen = f.now;
            set_direct_path(f.node, key, at, f.now);
        }
        std::vector<SocketAddress> in_key_order;
        for (const auto& [key, peer] : f.node.peers) in_key_order.push_back(*peer.direct_path);
        ASSERT_FALSE(std::is_sorted(in_key_order.begin(), in_key_order.end(),
                                    [](const SocketAddress& a, const SocketAddress& b) {
                                        return a.port() < b.port();
                                    }))
            << "the keys happen to sort as the peers were added";
        f.advance(1s);
        f.tick();
        f.advance(24s);
        if (marked) {
            for (const auto& [key, peer] : f.node.peers) f.peer(key).last_received = f.now;
        }
        f.take_outgoing();
        f.tick();
        std::vector<SocketAddress> probed;
        for (const auto& packet : f.take_outgoing()) {
            if (packet.payload.size() == path_probe_size) probed.push_back(packet.destination);
        }
        EXPECT_EQ(probed, in_key_order);
    }
}

TEST(RelayFallback, ThroughTheIntroducerEvenWhenAnotherLighthouseHasAPath) {
    NodeFixture f;
    const PeerKey first = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
    const PeerKey introducer = f.add(2, [](PeerSpec& s) { s.lighthouse = true; });
    f.peer(first).direct_path = addr("192.0.2.1:1");
    const PeerKey key = f.add(3);
    f.peer(key).introducer = introducer;
    f.peer(key).punch_started = f.now;
    f.advance(2999ms);
    f.tick();
    EXPECT_FALSE(f.peer(key).relay);
    f.advance(101ms);
    f.tick();
    EXPECT_EQ(f.peer(key).relay, introducer);
    bool relay_event = false;
    for (const auto& event : f.take_events()) {
        if (event.kind == NodeEvent::Kind::path && event.peer == key) {
            relay_event = event.path.kind == PeerPath::Kind::relay;
        }
    }
    EXPECT_TRUE(relay_event);

    // Without an introducer: the first lighthouse with a path; none without one.
    const PeerKey other = f.add(4);
    f.peer(other).punch_started = f.now;
    f.advance(3s);
    f.tick();
    EXPECT_EQ(f.peer(other).relay, first);
}

// A lighthouse whose warm-up is over, with registrations of the given contenders.
struct Election {
    explicit Election(LighthousePolicy own)
        : f([&](NodeConfig& c) {
              c.lighthouse = true;
              c.policy = own;
          }) {}
    PeerKey contender(std::uint64_t seed, std::uint32_t score, LighthouseRole role, bool capable) {
        const PeerKey key = f.add(seed);
        auto& registration = f.node.registrations[key];
        registration.score = score;
        registration.role = role;
        registration.capable = capable;
        registration.registered = f.now;
        registration.address = SocketAddress::v4({192, 0, 2, std::uint8_t(seed)}, 1);
        return key;
    }
    std::vector<PeerKey> elect() {
        f.advance(31s);
        for (auto& [key, registration] : f.node.registrations) registration.registered = f.now;
        f.node.last_election.reset();
        punch_registrations_and_election(f.node, f.now);
        std::vector<PeerKey> lighthouses;
        for (const auto& [key, peer] : f.node.peers) {
            if (peer.lighthouse) lighthouses.push_back(key);
        }
        return lighthouses;
    }
    NodeFixture f;
};

TEST(LighthouseElection, OverseersThenScoresThenKeys) {
    Election e({5, LighthouseRole::automatic, true});
    const PeerKey a = e.contender(1, 1, LighthouseRole::overseer, false);
    const PeerKey b = e.contender(2, 9, LighthouseRole::automatic, true);
    e.contender(3, 50, LighthouseRole::automatic, false);
    e.contender(4, 99, LighthouseRole::never, true);
    // The list is A, B and the node itself: C and D are not eligible.
    auto elected = e.elect();
    std::sort(elected.begin(), elected.end());
    std::vector<PeerKey> expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(elected, expected);
    EXPECT_EQ(e.f.node.last_election, e.f.now);
}

TEST(LighthouseElection, EqualScoresGoByTheSmallerKey) {
    Election e({0, LighthouseRole::never, false});
    e.f.node.lighthouses_wanted = 1;
    const PeerKey x = e.contender(1, 7, LighthouseRole::automatic, true);
    const PeerKey y = e.contender(2, 7, LighthouseRole::automatic, true);
    EXPECT_EQ(e.elect(), std::vector<PeerKey>{std::min(x, y)});
}

TEST(LighthouseElection, HelpersAndLimitedPeersDoNotStand) {
    Election e({0, LighthouseRole::never, false});
    const PeerKey helper = e.contender(1, 9, LighthouseRole::overseer, true);
    const PeerKey limited = e.contender(2, 9, LighthouseRole::overseer, true);
    const PeerKey plain = e.contender(3, 1, LighthouseRole::automatic, true);
    PeerSpec peer_spec;
    peer_spec.public_key = helper;
    peer_spec.helper = true;
    add_peer(e.f.node, peer_spec, e.f.now);
    peer_spec.public_key = limited;
    peer_spec.helper = false;
    peer_spec.reach = std::vector<PeerKey>{plain};
    add_peer(e.f.node, peer_spec, e.f.now);
    EXPECT_EQ(e.elect(), std::vector<PeerKey>{plain});
}

TEST(LighthouseElection, TimingWarmUpIntervalAndEarlyElections) {
    Election e({0, LighthouseRole::never, false});
    const PeerKey a = e.contender(1, 1, LighthouseRole::automatic, true);
    const auto pass = [&](Duration after, bool refresh = true) {
        e.f.advance(after);
        if (refresh) {
            for (auto& [key, registration] : e.f.node.registrations)
                registration.registered = e.f.now;
        }
        punch_registrations_and_election(e.f.node, e.f.now);
        return e.f.node.last_election == e.f.now;
    };
    EXPECT_FALSE(pass(29s)) << "warm-up: 30 s";
    EXPECT_TRUE(pass(1s));
    EXPECT_FALSE(pass(14s)) << "15 s between elections";
    EXPECT_TRUE(pass(1s));
    // A registration from a key not registered before brings the election forward.
    const PeerKey b = e.f.add(2);
    handle_control_message(e.f.node, b, SocketAddress::v4({192, 0, 2, 2}, 1),
                           write_control_message(Registration{}), e.f.now);
    EXPECT_TRUE(pass(100ms));
    // So does an expired registration.
    e.f.advance(1s);
    punch_registrations_and_election(e.f.node, e.f.now);
    e.f.node.registrations.at(a).registered = e.f.now - 45s;
    EXPECT_TRUE(pass(0s, false));
    EXPECT_FALSE(e.f.node.registrations.contains(a));
}

}  // namespace
}  // namespace lumenvale::net
