// The real helper under attack from the network, as any machine on the LAN could make it: a
// thousand connections a second reset as soon as they are made, 32 idle connections from one
// address, 40 that send half a frame and 40 that send a byte a second. Through each of them a
// trusted phone connects, completes its handshake and gets a pong within a second, every time;
// once each attack ends, the helper's descriptors and memory come back to where they were, and
// the log holds a few lines per period that sum up what the attacks caused.
#include <gtest/gtest.h>


#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/src/common/quiet_log.h"
#include "host/src/common/text.h"
#include "host/src/store/device_book.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "platform/src/socket_handover.h"
#include "tools/phone/hostile_clients.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cases = proto::cases;

// The phone's budget for connecting, its handshake and one ping, scaled for slow machines by
// LV_TEST_TIME_SCALE.
std::chrono::milliseconds phone_budget() {
    double scale = 1;
    if (const char* text = std::getenv("LV_TEST_TIME_SCALE"))
        scale = std::max(1.0, std::atof(text));
    return std::chrono::milliseconds(static_cast<long>(1000 * scale));
}

// A number from the helper's /proc/<pid>/status line `key` ("VmRSS", in KiB).
long status_value(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

// Waits until `condition` holds, looking again every 20 ms; false after `limit`.
template <class Condition>
bool becomes(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class HostileNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto data = sandbox.path() / "data";
        std::filesystem::create_directories(data);
        testing::write_file(data / "trusted.json",
                            write_trusted_devices({{lower_hex(phone_identity.public_key()),
                                                    phone_identity.name(), 1}}));
        const auto listener = testing::listen_on_loopback(128);
        ASSERT_GE(listener.fd, 0);
        socket_ = listener.fd;
        port_ = listener.port;
        helper_ = std::make_unique<testing::HelperProcess>(
            testing::built_host_program(), std::vector<std::string>{"--dir", data.string()},
            std::vector<std::string>{sandbox.environment(), "COMPUTERNAME=DESK",
                                     // Under AddressSanitizer, freed blocks are not held back in
                                     // its quarantine: the memory measured is what the helper
                                     // keeps.
                                     "ASAN_OPTIONS=quarantine_size_mb=0:"
                                     "allocator_release_to_os_interval_ms=100",
                                     // What the attacks cause is summed up twice a second.
                                     "LV_LOG_SUMMARY_MS=" + std::to_string(summary_period.count())},
            error_file(), std::vector<int>{socket_});
        auto info = platform::duplicate_socket(socket_, helper_->pid(), 3);
        ASSERT_TRUE(info);
        helper_->write_input("listen " + lower_hex(*info) + "\nstart\n");
        ASSERT_TRUE(becomes(
            [&] {
                return testing::read_file(error_file()).find(") listening on port ") !=
                       std::string::npos;
            },
            20s))
            << testing::read_file(error_file());
    }
    void TearDown() override {
        if (helper_) {
            EXPECT_EQ(helper_->stop(), 0);
        }
        if (socket_ >= 0) ::close(socket_);
    }

    std::filesystem::path error_file() const { return sandbox.path() / "helper.err"; }

    // The trusted phone connects, completes its handshake and pings; how long that took, or
    // none when it did not get its pong. `before_handshake`, when given, runs once the phone is
    // connected and before it sends anything.
    std::optional<std::chrono::milliseconds> phone_pings(
        std::uint64_t number, const std::function<void()>& before_handshake = {}) {
        const auto start = Clock::now();
        auto client = phone::PhoneClient::connect("127.0.0.1", port_, 10s, "127.0.0.1");
        if (!client) return std::nullopt;
        if (before_handshake) before_handshake();
        if (!client->handshake(phone_identity, proto::HandshakeMode::Plain)) return std::nullopt;
        if (!client->send_message(cases::Ping{number})) return std::nullopt;
        for (;;) {
            auto message = client->receive_message(10s);
            if (!message) return std::nullopt;
            if (const auto* pong = message->get_if<cases::Pong>(); pong && pong->value == number)
                break;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        client->send_message(cases::Goodbye{});
        (void)client->closed_within(5s);
        return took;
    }

    // The lines of the helper's log, without their time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(error_file()));
        for (std::string line; std::getline(in, line);) {
            // "2025-01-02 03:04:05 message"
            lines.push_back(line.size() > 20 ? line.substr(20) : line);
        }
        return lines;
    }

    static constexpr std::chrono::milliseconds summary_period{500};
    testing::RootSandbox sandbox;
    const proto::Identity phone_identity = phone::new_phone_identity("Ann's phone");
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::HelperProcess> helper_;
};

TEST_F(HostileNetwork, ATrustedPhoneGetsThroughEveryAttackAndTheHelperRecovers) {
    const auto sources = [](int first, int count) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) list.push_back("127.0.0." + std::to_string(first + i));
        return list;
    };
    const struct {
        std::string name;
        phone::AttackPlan plan;
        // Connections the attack has made before the phone tries.
        std::uint64_t in_force;
    } attacks[] = {
        {"1000 resets a second",
         {phone::Attack::resets, "127.0.0.1", port_, sources(2, 1), 0, 1000},
         1000},
        {"32 idle connections from one address",
         {phone::Attack::idle, "127.0.0.1", port_, sources(3, 1), 32, 0},
         32},
        {"40 connections that send half a frame",
         {phone::Attack::half_frame, "127.0.0.1", port_, sources(4, 5), 40, 0},
         40},
        {"40 connections that send a byte a second",
         {phone::Attack::trickle, "127.0.0.1", port_, sources(10, 5), 40, 0},
         40},
        {"40 connections that send a first handshake message",
         {phone::Attack::commit, "127.0.0.1", port_, sources(20, 5), 40, 0},
         40},
    };

    const auto started = Clock::now();
    // Warm up: the helper has served the phone once before it is measured.
    ASSERT_TRUE(phone_pings(1)) << testing::read_file(error_file());
    const pid_t pid = helper_->pid();
    const long descriptors = testing::open_descriptors(pid);
    std::uint64_t ping = 2;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        [[maybe_unused]] const long memory = status_value(pid, "VmRSS");
        {
            phone::HostileClients clients(attack.plan);
            ASSERT_TRUE(becomes([&] { return clients.made() >= attack.in_force; }, 30s));
            for (int i = 0; i < 3; ++i) {
                const auto took = phone_pings(ping++);
                ASSERT_TRUE(took) << "no pong under the attack";
                EXPECT_LE(*took, phone_budget());
            }
            clients.stop();
        }
        // The attack's connections end, and with them what the helper held for them.
        EXPECT_TRUE(becomes([&] { return testing::open_descriptors(pid) <= descriptors; }, 30s))
            << testing::open_descriptors(pid) << " descriptors, " << descriptors << " before";
#ifndef __SANITIZE_THREAD__
        // Under ThreadSanitizer the resident memory is mostly the sanitizer's own record of
        // every address touched, which it keeps: there it measures the tool, not the helper.
        EXPECT_TRUE(
            becomes([&] { return status_value(pid, "VmRSS") <= memory + memory / 10; }, 30s))
            << status_value(pid, "VmRSS") << " KiB, " << memory << " KiB before";
#endif
    }

    // The log: what the attacks caused was summed up, naming the idle attack's address, in a
    // few lines per period however many connections they made; the phone's lines are all
    // there.
    const std::string idle_source = "; most from 127.0.0.3 (";
    ASSERT_TRUE(becomes(
        [&] {
            return std::ranges::any_of(log_lines(), [&](const std::string& line) {
                return line.starts_with("held back ") &&
                       line.find(idle_source) != std::string::npos;
            });
        },
        30s))
        << testing::read_file(error_file());
    const auto periods = (Clock::now() - started) / summary_period + 2;
    std::size_t quiet_lines = 0;
    std::size_t phone_lines = 0;
    for (const auto& line : log_lines()) {
        if (line.starts_with("held back ") || (line.starts_with("connection from 127.0.0.") &&
                                               !line.starts_with("connection from 127.0.0.1:"))) {
            ++quiet_lines;
        }
        if (line.starts_with("Ann's phone (")) ++phone_lines;
    }
    EXPECT_LE(quiet_lines, static_cast<std::size_t>(periods) * (quiet_log_verbatim_lines + 1))
        << testing::read_file(error_file());
    EXPECT_EQ(phone_lines, ping - 1);
}

TEST_F(HostileNetwork, APhoneWhoseFirstMessageIsLateOutlastsConnectionsThatPushEachOtherOut) {
    // 40 connections from five addresses that send half a frame, or a whole first handshake
    // message, for 32 places: each one that gives way is opened again and takes another's
    // place, on and on. A phone connects and sends nothing until 64 more have been opened (a
    // first message slow to arrive, as on a poor network or a busy PC); its place stays its own
    // and its handshake completes.
    std::uint64_t ping = 7;
    for (const auto kind : {phone::Attack::half_frame, phone::Attack::commit}) {
        SCOPED_TRACE(kind == phone::Attack::commit ? "commit" : "half frame");
        phone::HostileClients clients(
            {kind, "127.0.0.1", port_,
             {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}, 40, 0});
        ASSERT_TRUE(becomes([&] { return clients.made() >= 40; }, 30s));
        bool pushed_on = false;
        const auto pinged = phone_pings(ping++, [&] {
            const std::uint64_t made = clients.made();
            pushed_on = becomes([&] { return clients.made() >= made + 64; }, 30s);
        });
        ASSERT_TRUE(pushed_on) << "the attack's connections stopped taking each other's places";
        EXPECT_TRUE(pinged) << testing::read_file(error_file());
        clients.stop();
    }
}

}  // namespace
}  // namespace lumenvale::host
