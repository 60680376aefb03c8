// The devices that grants.json lets in, as the daemon loads them next to peers.json and hands
// them to its node: a granted device's key is its own choice, and two of its bytes give its
// overlay address, so a key ground to meet an address in use must not take that address over.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/daemon_node.h"
#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/grants_file.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/tests/support/grant_fixture.h"
#include "lumenvale-net/tests/support/netsim.h"

namespace lumenvale::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Seeds of `key_from_seed`. The two ground seeds were found by trying seed after seed until the
// public key's first two bytes gave the wanted overlay address, as a device would grind its key.
constexpr std::uint64_t own_seed = 7001;            // 10.77.203.153
constexpr std::uint64_t mac_seed = 7002;            // 10.77.138.208, configured in peers.json
constexpr std::uint64_t laptop_seed = 7003;         // an ordinary granted device
constexpr std::uint64_t mac_address_seed = 172890;  // ground to 10.77.138.208
constexpr std::uint64_t own_address_seed = 145459;  // ground to 10.77.203.153

constexpr Ipv4Address own_ip{192, 0, 2, 1};
constexpr Ipv4Address mac_ip{192, 0, 2, 2};
constexpr Ipv4Address intruder_ip{192, 0, 2, 3};
constexpr std::uint16_t port = 47200;

PeerKey key_of(std::uint64_t seed) {
    return public_key_from_secret(key_from_seed(seed));
}

// peers.json and grants.json in memory; only looking and reading are needed here.
class MemoryFiles final : public DaemonFiles {
  public:
    std::map<std::filesystem::path, std::string> files;

    std::expected<FileInfo, FileError> look(const std::filesystem::path& path) override {
        const auto it = files.find(path);
        if (it == files.end()) return std::unexpected(missing());
        return FileInfo{it->second.size(), base::UtcTime{std::chrono::seconds{1}}, false};
    }
    std::expected<std::string, FileError> read(const std::filesystem::path& path,
                                               std::size_t) override {
        const auto it = files.find(path);
        if (it == files.end()) return std::unexpected(missing());
        return it->second;
    }
    std::expected<std::string, FileError> read_protected(const std::filesystem::path& path,
                                                         std::size_t limit) override {
        return read(path, limit);
    }
    std::expected<void, FileError> create_protected(const std::filesystem::path&,
                                                    std::string_view) override {
        return std::unexpected(unused());
    }
    std::expected<void, FileError> write_temporary(
        const std::filesystem::path&, std::string_view,
        const std::optional<std::filesystem::path>&) override {
        return std::unexpected(unused());
    }
    std::expected<void, FileError> replace(const std::filesystem::path&,
                                           const std::filesystem::path&) override {
        return std::unexpected(unused());
    }
    std::expected<void, FileError> move_new(const std::filesystem::path&,
                                            const std::filesystem::path&) override {
        return std::unexpected(unused());
    }
    void remove(const std::filesystem::path&) override {}
    std::expected<std::unique_ptr<FileLock>, FileError> try_lock(
        const std::filesystem::path&) override {
        return std::unexpected(unused());
    }

  private:
    static FileError missing() {
        return FileError::system(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    static FileError unused() { return FileError::fixed(FileError::Kind::other, "not here"); }
};

// A grants file whose owner lets the given devices (name and network key) onto the private
// network.
std::string grants_json(const std::vector<std::pair<std::string, PeerKey>>& devices) {
    const Identity owner = Identity::make(1);
    GrantsFile file;
    file.me = filled_key(0x4d);
    file.state.network = filled_id(0x4e);
    file.state.owners = {owner.public_key()};
    std::uint8_t id = 1;
    for (const auto& [name, network_key] : devices) {
        Grant grant = sample_grant(*file.state.network, filled_key(id), owner.public_key(), id);
        grant.subject.name = name;
        grant.permissions.private_network = true;
        grant.subject.network_key = network_key;
        grant.ports = {"tcp:22"};
        file.state.grants.push_back(grant_token(grant, owner));
        ++id;
    }
    std::string text;
    write_grants_file(file, text);
    return text;
}

std::string peers_json(const PeerKey& mac) {
    return R"({"peers":[{"name":"Mac","public_key":")" + base::key_to_hex(mac) +
           R"(","endpoint":")" + ipv4_to_string(mac_ip) + ":" + std::to_string(port) + R"("}]})";
}

base::Bytes text(std::string_view s) {
    return base::Bytes(s.begin(), s.end());
}

TEST(GrantedPeers, AGroundKeyDoesNotTakeAnAddressInUse) {
    ASSERT_EQ(overlay_address(key_of(mac_address_seed)), overlay_address(key_of(mac_seed)));
    ASSERT_EQ(overlay_address(key_of(own_address_seed)), overlay_address(key_of(own_seed)));

    struct Case {
        std::string_view what;
        std::uint64_t intruder_seed;
        std::string refusal;
    };
    const std::string intruder_label = "Intruder (" + peer_label(key_of(mac_address_seed)) + ")";
    const Case cases[] = {
        {"the Mac's address", mac_address_seed,
         "lumenvaled: not admitting granted device " + intruder_label + ": Mac (" +
             peer_label(key_of(mac_seed)) + ") already has the address 10.77.138.208"},
        {"this computer's address", own_address_seed,
         "lumenvaled: not admitting granted device Intruder (" +
             peer_label(key_of(own_address_seed)) +
             "): it has this computer's address 10.77.203.153"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PeerKey intruder_key = key_of(c.intruder_seed);
        MemoryFiles files;
        files.files["peers.json"] = peers_json(key_of(mac_seed));
        files.files["grants.json"] =
            grants_json({{"Intruder", intruder_key}, {"Laptop", key_of(laptop_seed)}});
        base::ManualClock clock(base::UtcTime{std::chrono::seconds{t0 + 10}});
        CollectingLog log;
        const LoadedConfig loaded =
            load_peers_and_grants(files, "peers.json", "grants.json", clock, log, key_of(own_seed));

        std::vector<std::string> names;
        for (const PeerEntry& entry : loaded.config.peers) names.push_back(entry.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Mac", "Laptop"}));
        const auto lines = log.take();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "lumenvaled: grants let 2 device(s) onto the private network"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.refusal), lines.end())
            << ::testing::PrintToString(lines);

        // The daemon's node, the Mac and the intruder on one network.
        SimNetwork net(1);
        auto with_seed = [](std::uint64_t seed) {
            return [seed](NodeConfig& config) { config.private_key = key_from_seed(seed); };
        };
        SimNode& own = net.add_node("own", own_ip, port, std::nullopt, with_seed(own_seed));
        SimNode& mac = net.add_node("mac", mac_ip, port, std::nullopt, with_seed(mac_seed));
        SimNode& intruder =
            net.add_node("intruder", intruder_ip, port, std::nullopt, with_seed(c.intruder_seed));
        add_config_peers(loaded.config.peers, own.node(), net.now());
        mac.add_peer(own);
        intruder.add_peer(own);

        EXPECT_TRUE(own.node().peers.contains(mac.key()));
        EXPECT_TRUE(own.node().peers.contains(key_of(laptop_seed)));
        EXPECT_FALSE(own.node().peers.contains(intruder_key));
        ASSERT_NE(overlay_owner(own.node(), mac.overlay_ip()), nullptr);
        EXPECT_EQ(*overlay_owner(own.node(), mac.overlay_ip()), mac.key());

        // What the host sends to the Mac's address reaches the Mac's session.
        own.send_udp(mac, text("for the mac"));
        ASSERT_TRUE(net.run_until([&] { return !mac.received().empty(); }, 10s));
        EXPECT_EQ(mac.take_udp_payloads(), (std::vector<std::string>{"for the mac"}));

        // The intruder, sending from the address it was ground for, reaches nothing.
        intruder.send_udp(own, text("from the intruder"));
        net.run_for(10s);
        EXPECT_TRUE(own.take_received().empty());
        EXPECT_TRUE(intruder.take_received().empty());
    }
}

}  // namespace
}  // namespace lumenvale::net
