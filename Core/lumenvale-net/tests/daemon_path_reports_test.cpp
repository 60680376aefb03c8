// The log lines about paths: a table of node events in order and the lines they write, with the
// peer named as peers.json names it (escaped, so a name cannot forge a line).
#include <gtest/gtest.h>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/path_reports.h"
#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-net/src/stun.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using namespace std::chrono_literals;

const PeerKey key = testing::NodeFixture::key(1);
const std::string label = base::key_to_hex(key).substr(0, 8);

NodeEvent path(PeerPath::Kind kind, std::optional<std::string_view> at = std::nullopt,
               std::optional<Duration> rtt = std::nullopt) {
    NodeEvent event = NodeEvent::of(NodeEvent::Kind::path, key);
    event.path.kind = kind;
    if (at) event.path.addr = parse_socket_address(*at);
    event.rtt = rtt;
    return event;
}
NodeEvent unreachable(std::string_view reason) {
    NodeEvent event = NodeEvent::of(NodeEvent::Kind::unreachable, key);
    event.reason = reason;
    return event;
}
NodeEvent fresh_port() {
    return NodeEvent::of(NodeEvent::Kind::fresh_port, key);
}

std::vector<std::string> lines_for(const std::vector<NodeEvent>& events,
                                   const std::vector<PeerEntry>& peers) {
    testing::NodeFixture fixture;
    for (const NodeEvent& event : events) fixture.node.events.push_back(event);
    PathReportState state;
    CollectingLog log;
    report_peer_path(fixture.node, peers, state, log);
    return log.take();
}

PeerEntry entry(std::string name, const PeerKey& of = key) {
    PeerEntry peer;
    peer.name = std::move(name);
    peer.public_key = base::key_to_hex(of);
    return peer;
}

TEST(PathReports, EventsAndTheirLines) {
    const std::vector<PeerEntry> peers{entry("Phone")};
    const std::string n = "lumenvaled: Phone (" + label + "): ";
    using K = PeerPath::Kind;
    struct Case {
        std::vector<NodeEvent> events;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{path(K::none), path(K::relay)},
         {n + "no direct path answered in time; through the relay"}},
        {{path(K::direct, "192.0.2.1:5", 812900us)}, {n + "direct to 192.0.2.1:5 (812 ms)"}},
        {{path(K::direct, "192.0.2.1:5"), path(K::direct, "192.0.2.1:5"),
          path(K::direct, "[2001:db8::1]:6")},
         {n + "direct to 192.0.2.1:5", n + "direct to [2001:db8::1]:6"}},
        {{path(K::direct, "192.0.2.1:5"), path(K::relay), path(K::none)},
         {n + "direct to 192.0.2.1:5", n + "the direct path stopped answering; through the relay",
          n + "the relay stopped answering; no path"}},
        {{path(K::direct, "192.0.2.1:5"), path(K::none)},
         {n + "direct to 192.0.2.1:5", n + "the direct path stopped answering; no path"}},
        {{fresh_port(), fresh_port(), path(K::direct, "192.0.2.1:5")},
         {n + "no direct address answers from this port; checking from a fresh one",
          n + "direct to 192.0.2.1:5 from a fresh port"}},
        {{unreachable(reason_blocked), unreachable(reason_blocked),
          unreachable(reason_symmetric_nat)},
         {n + "no direct address answers (blocked); trying again later",
          n + "no direct address answers (symmetric-nat); trying again later"}},
        // A path change forgets the reasons logged: the same reason is written again.
        {{unreachable(reason_blocked), path(K::relay), unreachable(reason_blocked)},
         {n + "no direct address answers (blocked); trying again later",
          n + "no direct path answered in time; through the relay",
          n + "no direct address answers (blocked); trying again later"}},
    };
    for (const auto& [events, lines] : cases) {
        EXPECT_EQ(lines_for(events, peers), lines) << lines.front();
    }
}

TEST(PathReports, HowThePeerIsNamed) {
    const PeerKey other = testing::NodeFixture::key(2);
    struct Case {
        std::vector<PeerEntry> peers;
        std::string line;
    };
    const std::string tail = "direct to 192.0.2.1:5";
    const std::vector<Case> cases = {
        {{}, label + ": " + tail},
        {{entry("Other", other)}, label + ": " + tail},
        {{entry("")}, label + ": " + tail},
        {{entry(""), entry("Second")}, label + ": " + tail},
        {{entry("First"), entry("Second")}, "First (" + label + "): " + tail},
        // A name cannot end the line or pass for another one.
        {{entry("x\nlumenvaled: stopped")}, "x\\u{a}lumenvaled: stopped (" + label + "): " + tail},
    };
    for (const auto& [peers, line] : cases) {
        EXPECT_EQ(lines_for({path(PeerPath::Kind::direct, "192.0.2.1:5")}, peers),
                  std::vector<std::string>{"lumenvaled: " + line});
    }
}

}  // namespace
}  // namespace lumenvale::net
