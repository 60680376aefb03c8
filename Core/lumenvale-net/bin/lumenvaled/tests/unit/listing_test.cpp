// The status and peers listings on a folder's real files, against their texts written out by hand:
// the columns, the state words, the details, and when a status file counts as possibly stale.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/daemon_listing.h"
#include "platform/src/daemon_files.h"

namespace lumenvale::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DaemonFiles& files() {
    return platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()});
}

const std::string kitchen = "0a0b" + std::string(60, 'c');   // 10.77.10.12
const std::string long_one = "1402" + std::string(60, 'd');  // 10.77.20.3
const std::string stranger = "ff01" + std::string(60, 'e');  // 10.77.255.2

class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-list-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    void write_peers() {
        write("peers.json", R"({"role":"overseer","peers":[
          {"name":"Kitchen iPad","public_key":")" +
                                kitchen +
                                R"(","endpoint":"192.0.2.7:47200","offsite":true,
           "lighthouse":true,"allow":["tcp:22","udp:53"],"expires_at":1900000000},
          {"name":"A very long device name for testing","public_key":")" +
                                long_one + R"("}]})");
    }
    void write_status(const std::string& peers) {
        write("status.json", R"({"public_key":"k","listen_port":47200,"overlay_ip":"10.77.1.2",
          "interface":"Lumenvale","lighthouse":true,"peers":[)" +
                                 peers + "]}");
    }
    // The status listing as of `age` after status.json's last write.
    std::string status_at(std::chrono::milliseconds age) {
        const auto written = files().look(dir / "status.json");
        base::ManualClock clock(written ? written->modified + age
                                        : base::UtcTime{std::chrono::seconds{1'700'000'000}});
        std::ostringstream out;
        auto done = print_status(files(), clock, dir, out);
        EXPECT_TRUE(done) << done.error();
        return out.str();
    }

    fs::path dir;
};

TEST_F(Listing, StatusColumnsStatesAndHostNames) {
    write_peers();
    write_status(R"({"public_key":")" + kitchen +
                 R"(","name":"x","path":"relay","lighthouse":true},
                    {"public_key":")" +
                 long_one + R"(","name":"y","path":"direct","lighthouse":false},
                    {"public_key":")" +
                 stranger + R"(","name":"z","path":"none","lighthouse":false})");
    EXPECT_EQ(status_at(0ms),
              "This computer: 10.77.1.2 on Lumenvale (UDP 47200), role overseer, helping others "
              "connect\n"
              "  kitchen-ipad.lumenvale       10.77.10.12     connected through a relay, helps "
              "others connect\n"
              "  a-very-long-device-name-for-testing.lumenvale 10.77.20.3      connected\n"
              "                               10.77.255.2     not connected\n");
}

TEST_F(Listing, StatusOlderThan30sMayHaveStopped) {
    write("peers.json", "{}");
    write_status("");
    const std::string rest =
        "This computer: 10.77.1.2 on Lumenvale (UDP 47200), role auto, helping others connect\n"
        "No paired devices yet: lumenvaled join <invite>.\n";
    struct Case {
        std::chrono::milliseconds age;
        std::string first;
    };
    const std::vector<Case> cases = {
        {31000ms, "The network service may have stopped: its status is 31 s old.\n"},
        {30500ms, "The network service may have stopped: its status is 30 s old.\n"},
        {30000ms, ""},
        {0ms, ""},
        {-5000ms, ""},
    };
    for (const auto& [age, first] : cases) EXPECT_EQ(status_at(age), first + rest) << age.count();
}

TEST_F(Listing, NoStatusMeansNotRunning) {
    EXPECT_EQ(status_at(0ms), "The network service isn't running (no status in " + dir.string() +
                                  ").\nPaired devices: 0 (lumenvaled peers)\n");
    write_peers();
    write_status("");
    fs::remove(dir / "status.json");
    // A status without "interface" is refused by the reader: not running either.
    write("status.json", R"({"public_key":"k","listen_port":1,"overlay_ip":"i",
                             "lighthouse":false,"peers":[]})");
    EXPECT_EQ(status_at(0ms), "The network service isn't running (no status in " + dir.string() +
                                  ").\nPaired devices: 2 (lumenvaled peers)\n");
}

TEST_F(Listing, PeersWithTheirDetails) {
    std::ostringstream none;
    ASSERT_TRUE(print_peers(files(), dir, none));
    EXPECT_EQ(none.str(), "No paired devices. Join a Mac's network: lumenvaled join <invite>.\n");
    write_peers();
    std::ostringstream out;
    ASSERT_TRUE(print_peers(files(), dir, out));
    EXPECT_EQ(out.str(),
              "Kitchen iPad \u2014 kitchen-ipad.lumenvale (10.77.10.12)\n"
              "  at 192.0.2.7:47200; also through the relay when away; helps others connect; may "
              "reach tcp:22, udp:53; until 1900000000 (Unix time)\n"
              "A very long device name for testing \u2014 "
              "a-very-long-device-name-for-testing.lumenvale (10.77.20.3)\n"
              "  may reach everything here\n");
    write("peers.json", "{");
    std::ostringstream damaged;
    auto refused = print_peers(files(), dir, damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(damaged.str(), "");
    EXPECT_TRUE(refused.error().starts_with((dir / "peers.json").string() + " is damaged ("))
        << refused.error();
}

}  // namespace
}  // namespace lumenvale::net
