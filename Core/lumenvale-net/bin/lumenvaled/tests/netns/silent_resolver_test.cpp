// The relay's name behind a resolver that never answers: a namespace with only its loopback,
// where 127.0.0.1:53 takes the queries and never replies, and the programs see a resolv.conf
// naming it (bound over /etc/resolv.conf in their own mount namespace). The daemon's run loop
// releases its offsite rooms at a rebuild and at stop without waiting for the rooms' lookup,
// and `join` through the relay ends at its own limit, not when the resolver gives up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/join_command.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long the resolver waits for an answer before it gives up (glibc's largest timeout).
constexpr std::chrono::seconds resolver_timeout{30};
// A wait that waited for the lookup ends at the resolver's timeout, counted from the query; one
// that did not ends a few seconds after it at most. This much below the timeout keeps the two
// apart on a loaded machine.
constexpr std::chrono::seconds measuring_slack{5};
constexpr const char* relay_url = "wss://relay.test/v1/desktop-relay";

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

std::string random_key_hex() {
    base::Secret<32> secret = base::system_random().secret32();
    return base::key_to_hex(secret.span());
}

// The namespace, its silent name server and the resolv.conf that names it.
class SilentResolver {
  public:
    SilentResolver() {
        ns_ = namespaces_.add("dns");
        resolv_conf_ = namespaces_.directory() + "/resolv.conf";
        write_file(resolv_conf_, "nameserver 127.0.0.1\noptions timeout:" +
                                     std::to_string(resolver_timeout.count()) + " attempts:1\n");
        ::chmod(resolv_conf_.c_str(), 0644);
        // The socket is made inside the namespace by a thread that enters it; it stays there.
        std::thread([this] {
            const int netns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) return;
            ::close(netns);
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(udp_);
                udp_ = -1;
            }
        }).join();
        if (udp_ < 0) throw std::runtime_error("no name server socket in " + ns_);
        reader_ = std::thread([this] { read_queries(); });
    }
    ~SilentResolver() {
        stop_ = true;
        reader_.join();
        ::close(udp_);
    }

    // `argv` run in the namespace with the silent resolver; with `errors_to_output` its error
    // stream joins its output.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     bool errors_to_output) const {
        std::vector<std::string> out{
            "/usr/bin/ip",
            "netns",
            "exec",
            ns_,
            "/bin/sh",
            "-c",
            std::string("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"") +
                (errors_to_output ? " 2>&1" : ""),
            resolv_conf_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    const std::string& directory() const { return namespaces_.directory(); }

    // When the first query that arrived at or after `since` came (waiting for it); none when
    // none came within a bound that only keeps a broken test from hanging.
    std::optional<Clock::time_point> query_since(Clock::time_point since) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> found;
        arrived_.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto at : queries_) {
                if (at >= since) {
                    found = at;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    void read_queries() {
        while (!stop_) {
            pollfd watched{udp_, POLLIN, 0};
            if (::poll(&watched, 1, 100) <= 0) continue;
            char datagram[2048];
            if (::recv(udp_, datagram, sizeof datagram, MSG_DONTWAIT) <= 0) continue;
            std::lock_guard lock(mutex_);
            queries_.push_back(Clock::now());
            arrived_.notify_all();
        }
    }

    net::testing::Namespaces namespaces_;
    std::string ns_;
    std::string resolv_conf_;
    int udp_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Clock::time_point> queries_;
    std::thread reader_;
};

TEST(SilentResolver, TheRunLoopReleasesItsRoomsWithoutWaitingForTheRelaysLookup) {
    SilentResolver dns;
    const std::string dir = dns.directory() + "/daemon";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/key", random_key_hex());
    write_file(dir + "/hosts", "127.0.0.1\tlocalhost\n");
    const std::string peers = "{\"peers\":[{\"name\":\"away\",\"public_key\":\"" +
                              random_key_hex() + "\",\"offsite\":true}]}";
    write_file(dir + "/peers.json", peers);
    const auto started = Clock::now();
    Peer daemon(dns.command({LV_DAEMON_PROGRAM, "--dir", dir, "--hosts", dir + "/hosts"}, true),
                {{"LV_RELAY_URL", relay_url}, {"LV_STUN_SERVERS", "192.0.2.1:3478"}});

    // The room looks the relay up; then a reload rebuilds the node and releases the rooms.
    const auto first_lookup = dns.query_since(started);
    ASSERT_TRUE(first_lookup) << "the room never looked the relay up";
    const auto rewritten = Clock::now();
    write_file(dir + "/peers.json", peers);
    ASSERT_TRUE(daemon.wait_line("lumenvaled: reloaded 1 paired devices"));
    EXPECT_LT(Clock::now() - *first_lookup, resolver_timeout - measuring_slack)
        << "the rebuild waited for the released room's lookup";

    // The new room looks the relay up; the daemon is stopped meanwhile.
    const auto second_lookup = dns.query_since(rewritten);
    ASSERT_TRUE(second_lookup) << "the new room never looked the relay up";
    daemon.stop();
    EXPECT_LT(Clock::now() - *second_lookup, resolver_timeout - measuring_slack)
        << "the stop waited for the room's lookup";
    bool stopped = false;
    for (const auto& line : daemon.lines()) stopped |= line == "lumenvaled: stopped";
    EXPECT_TRUE(stopped);
}

TEST(SilentResolver, AJoinThroughTheRelayEndsAtTheRelaysLimit) {
    SilentResolver dns;
    const std::string dir = dns.directory() + "/join";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // An invite with no address and Remote Access on: the relay is the only way.
    const base::Secret<32> host = base::system_random().secret32();
    const base::Secret<32> secret = base::system_random().secret32();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string json = "{\"host\":\"" + base::base64_encode(host.view()) +
                             "\",\"secret\":\"" + base::base64_encode(secret.view()) +
                             "\",\"expires\":" + std::to_string(now - 978307200 + 300) +
                             ",\"address\":null,\"port\":1,\"away\":true}";
    const std::string invite = "lumenvale-computer:1:" + base::base64_encode(base::as_bytes(json));

    const auto started = Clock::now();
    const RunResult result = run_program(
        dns.command({LV_DAEMON_PROGRAM, "join", "--dir", dir, "--name", "Desk PC", invite}, false),
        {{"LUMENVALE_RELAY", relay_url}});
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string(connecting_text) +
                  "\nlumenvaled join: couldn't reach the Mac (relay: the Mac didn't answer). "
                  "Check it's on, its private network is on, and the invite is still open.\n");
    EXPECT_TRUE(dns.query_since(started)) << "the join never looked the relay up";
    EXPECT_GE(took, relay_connection_limit);
    EXPECT_LT(took, resolver_timeout - measuring_slack)
        << "the join waited for the resolver, not for its own limit";
}

}  // namespace
}  // namespace lumenvale::daemon::testing
