// run_daemon stopped before its first pass, on real files and real UDP sockets with an adapter
// that carries nothing: the start lines, the names taken out of the hosts file, "stopped", and
// the key gone from the process's memory once it has returned.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/memory_scan.h"
#include "lumenvale-net/src/daemon_loop.h"
#include "lumenvale-net/src/hosts_names.h"
#include "platform/src/daemon_files.h"
#include "platform/src/net_system.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::net {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_file;

// An adapter that never has a packet and takes every packet written.
class QuietAdapter final : public TunAdapter {
  public:
    QuietAdapter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~QuietAdapter() override { ::close(fd_); }
    std::string name() const override { return "Lumenvale"; }
    NativeSocket handle() const override { return fd_; }

  protected:
    std::expected<std::optional<std::size_t>, AdapterError> read_packet(
        base::MutableByteView) override {
        return std::nullopt;
    }
    std::expected<void, AdapterError> write_packet(base::ByteView) override { return {}; }

  private:
    int fd_;
};

class QuietTun final : public TunSystem {
  public:
    std::expected<std::unique_ptr<TunAdapter>, AdapterError> open_adapter() override {
        return std::make_unique<QuietAdapter>();
    }
    std::expected<void, AdapterError> configure_overlay_address(
        TunAdapter&, const Ipv4Address& address) override {
        configured = address;
        return {};
    }
    std::optional<Ipv4Address> configured;
};

TEST(RunDaemon, StoppedBeforeItsFirstPassTakesTheNamesOutAndWipesTheKey) {
    char pattern[] = "/tmp/lvd-run-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;

    // The key file's secret, held here only masked.
    constexpr std::uint8_t mask = 0x5A;
    std::array<std::uint8_t, 32> masked{};
    base::system_random().fill(masked);
    masked[0] = static_cast<std::uint8_t>(((masked[0] ^ mask) & 0xF8) ^ mask);
    masked[31] = static_cast<std::uint8_t>((((masked[31] ^ mask) & 0x7F) | 0x40) ^ mask);
    {
        std::string hex;
        constexpr char digits[] = "0123456789abcdef";
        for (std::uint8_t byte : masked) {
            hex += digits[(byte ^ mask) >> 4];
            hex += digits[(byte ^ mask) & 15];
        }
        std::ofstream(dir / "key") << hex;
        fs::permissions(dir / "key", fs::perms::owner_read | fs::perms::owner_write);
        base::wipe(hex.data(), hex.size());
    }
    std::ofstream(dir / "peers.json")
        << R"({"listen_port":0,"peers":[{"name":"Phone","public_key":")" + std::string("0a0b") +
               std::string(60, 'c') + R"("}]})";
    const fs::path hosts = dir / "hosts";
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n"
                         << hosts_begin_line << "\n10.77.10.12\tphone.lumenvale\n"
                         << hosts_end_line << "\n";

    QuietTun tun;
    CollectingLog log;
    std::atomic<bool> stop{true};
    DaemonEnvironment environment;
    environment.files = &platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()});
    environment.system = &platform::system_net();
    environment.tun = &tun;
    environment.clock = &base::system_clock();
    environment.random = &base::system_random();
    environment.log = &log;
    environment.stop_requested = &stop;
    environment.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    environment.process_id = static_cast<std::uint64_t>(::getpid());
    int passes = 0;
    environment.after_pass = [&] { ++passes; };

    // The hosts file was just written: the stop waits until it is 2 s old, then takes the names
    // out.
    auto done = run_daemon(dir, hosts, environment);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(passes, 0);
    const auto lines = log.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines.front().starts_with("lumenvaled: overlay 10.77.")) << lines.front();
    EXPECT_EQ(lines.back(), "lumenvaled: stopped");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lumenvaled: interface Lumenvale up"),
              lines.end());
    EXPECT_EQ(read_file(hosts), "127.0.0.1\tlocalhost\n");
    EXPECT_TRUE(tun.configured);
    EXPECT_FALSE(base::testing::memory_holds_masked(masked, mask));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lumenvale::net
