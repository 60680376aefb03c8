// `lumenvaled join` as a real process against the fake Mac (the host's handshake server half
// behind a real TCP port): what it prints, what it sends the Mac and what it writes into
// peers.json, and the failures that leave peers.json as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/bin/lumenvaled/tests/relay_fixture.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::daemon::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0600);
}

// A service folder with a known key; its public key in hex and its overlay address.
struct Folder {
    TempFolder temp;
    fs::path dir = fs::path(temp.path()) / "lumenvale";
    std::string public_hex;
    std::string overlay;

    Folder() {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        base::Secret<32> secret = base::system_random().secret32();
        write_file(dir / "key", base::key_to_hex(secret.span()));
        net::clamp_secret(secret);
        const auto key = net::public_key_from_secret(secret);
        public_hex = base::key_to_hex(key);
        overlay = net::ipv4_to_string(net::overlay_address(key));
    }
};

// A key whose overlay address is `overlay_of`'s, but another key.
std::string clashing_key(const std::string& hex) {
    std::string other = hex;
    other[63] = other[63] == '0' ? '1' : '0';
    return other;
}

std::string random_key_hex() {
    base::Secret<32> secret = base::system_random().secret32();
    return base::key_to_hex(secret.span());
}

struct Mac {
    std::unique_ptr<Peer> peer;
    std::string invite;
    std::string port;
};

Mac start_mac(std::vector<std::string> extra) {
    std::vector<std::string> argv{LV_FAKE_MAC};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Mac mac;
    mac.peer = std::make_unique<Peer>(argv);
    mac.port = mac.peer->wait_line("listening ").value_or("");
    mac.invite = mac.peer->wait_line("invite ").value_or("");
    return mac;
}

RunResult join(const Folder& folder, const std::vector<std::string>& extra,
               const std::optional<std::string>& input = std::nullopt,
               std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{LV_DAEMON_PROGRAM, "join", "--dir", folder.dir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv, env, input);
}

std::string mac_host_name(const std::string& name) {
    return net::host_label_from_name(name) + ".lumenvale";
}

TEST(Join, DirectRecordsTheMacAndTellsTheWayBack) {
    Folder folder;
    const std::string mac_key = random_key_hex();
    Mac mac = start_mac({"--mesh-key", mac_key, "--mesh-endpoint", "192.168.1.7:47200",
                         "--noise", "--name", "Studio\u200B Mac"});
    const auto result = join(folder, {"--name", "Desk PC", mac.invite});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto mac_overlay = net::overlay_address_of(mac_key);
    ASSERT_TRUE(mac_overlay);
    EXPECT_EQ(result.out, "Linked with \u201CStudio Mac\u201D: it's " + mac_host_name("Studio Mac") +
                              " (" + net::ipv4_to_string(*mac_overlay) +
                              ") from here.\nIt reaches this computer as desk-pc.lumenvale (" +
                              folder.overlay + ").\n" +
                              "The network service isn't running here: start it (lumenvaled "
                              "install) to connect.\n");
    EXPECT_EQ(result.err,
              "Connecting to the Mac\u2026\nWaiting for approval: on \u201CStudio Mac\u201D, choose "
              "Allow Computer.\n");
    // The Mac got the invite's secret and this computer's entry.
    EXPECT_EQ(mac.peer->wait_line("handshake "), "Desk PC");
    EXPECT_EQ(mac.peer->wait_line("redeemed "), "computer yes");
    const auto joined = mac.peer->wait_line("meshJoin Desk PC ");
    ASSERT_TRUE(joined);
    const auto own_key = base::parse_hex_key(folder.public_hex);
    EXPECT_TRUE(joined->starts_with(base::base64_encode(*own_key) + " ")) << *joined;

    auto config = net::parse_daemon_config(read_file(folder.dir / "peers.json"));
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->peers.size(), 1u);
    const net::PeerEntry& entry = config->peers[0];
    EXPECT_EQ(entry.name, "Studio Mac");
    EXPECT_EQ(entry.public_key, mac_key);
    EXPECT_EQ(entry.endpoint, "192.168.1.7:47200");
    EXPECT_TRUE(entry.offsite);
    EXPECT_FALSE(entry.lighthouse);
    EXPECT_FALSE(entry.helper);
    EXPECT_TRUE(entry.allow.empty());
    EXPECT_FALSE(entry.expires_at);
}

TEST(Join, AgainKeepsTheLimitsAndMovesTheEntryLast) {
    Folder folder;
    const std::string mac_key = random_key_hex();
    const std::string other_key = random_key_hex();
    write_file(folder.dir / "peers.json",
               "{\"peers\":[{\"name\":\"Old Mac\",\"public_key\":\"" + mac_key +
                   "\",\"allow\":[\"tcp:22\"],\"endpoint\":\"192.168.1.9:47200\"},"
                   "{\"name\":\"Phone\",\"public_key\":\"" + other_key + "\"}]}");
    write_file(folder.dir / "status.json", "{\"listen_port\":47333}");
    Mac mac = start_mac({"--mesh-key", mac_key, "--mesh-endpoint", "192.168.1.7:22", "--away",
                         "--mesh-name", "New Mac"});
    const auto result = join(folder, {mac.invite});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("This Mac was already paired here: its entry is updated, "
                                       "and its limits are kept.\nLinked with \u201CNew Mac\u201D"))
        << result.out;
    auto config = net::parse_daemon_config(read_file(folder.dir / "peers.json"));
    ASSERT_TRUE(config);
    ASSERT_EQ(config->peers.size(), 2u);
    EXPECT_EQ(config->peers[0].name, "Phone");
    EXPECT_EQ(config->peers[1].name, "New Mac");
    EXPECT_EQ(config->peers[1].allow, std::vector<std::string>{"tcp:22"});
    EXPECT_EQ(config->peers[1].endpoint, std::nullopt);  // port 22 is dropped
    EXPECT_TRUE(config->peers[1].offsite);
}

TEST(Join, RefusedAnswersLeavePeersUntouched) {
    struct Case {
        std::string name;
        std::function<std::string(const Folder&)> mac_key;
        std::string peers;  // peers.json before ("" for none); {MAC} stands for the Mac's key
        std::string error;
    };
    const std::vector<Case> cases = {
        {"own key", [](const Folder& f) { return f.public_hex; }, "{}",
         "the Mac has the same network address as this computer; make a new key here (delete "
         "the key file) and try again"},
        {"own overlay address", [](const Folder& f) { return clashing_key(f.public_hex); }, "",
         "the Mac has the same network address as this computer; make a new key here (delete "
         "the key file) and try again"},
        {"another device has the address", [](const Folder&) { return random_key_hex(); },
         "{\"peers\":[{\"name\":\"Phone\",\"public_key\":\"{CLASH}\"}]}", "PHONE"},
    };
    for (const Case& c : cases) {
        Folder folder;
        const std::string mac_key = c.mac_key(folder);
        std::string peers = c.peers;
        if (const auto at = peers.find("{CLASH}"); at != std::string::npos) {
            peers.replace(at, 7, clashing_key(mac_key));
        }
        if (!peers.empty()) write_file(folder.dir / "peers.json", peers);
        Mac mac = start_mac({"--mesh-key", mac_key});
        const auto result = join(folder, {mac.invite});
        EXPECT_EQ(result.status, 1) << c.name;
        std::string error = c.error;
        if (error == "PHONE") {
            const auto address = net::overlay_address_of(mac_key);
            error = "\u201CPhone\u201D already has the address " + net::ipv4_to_string(*address) +
                    "; remove it first (lumenvaled remove \"Phone\"). The Mac has already added "
                    "this computer: remove it from the Mac's device list before trying again.";
        }
        EXPECT_TRUE(result.err.ends_with("lumenvaled join: " + error + "\n"))
            << c.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.name;
        if (peers.empty()) {
            EXPECT_FALSE(fs::exists(folder.dir / "peers.json")) << c.name;
        } else {
            EXPECT_EQ(read_file(folder.dir / "peers.json"), peers) << c.name;
        }
    }
}

TEST(Join, FailuresWithTheirTexts) {
    const std::string tail =
        "). Check it's on, its private network is on, and the invite is still open.\n";
    struct Case {
        std::string name;
        std::vector<std::string> mac;
        std::string error;  // {TARGET} stands for 127.0.0.1:<port>
    };
    const std::vector<Case> cases = {
        {"wrong key", {"--wrong-key"},
         "couldn't reach the Mac ({TARGET}: the computer that answered isn't the Mac that made "
         "this invite" + tail},
        {"rejected", {"--reject", "busy"},
         "couldn't reach the Mac ({TARGET}: the other side refused the connection (busy)" + tail},
        {"declined", {"--decline"}, "the Mac declined, or its owner cancelled the invite\n"},
        {"no way", {"--invite-address", "none"},
         "the invite has no local address and the Mac has Remote Access off\n"},
        {"ipv6 address", {"--invite-address", "fe80::1"},
         "the invite has no local address and the Mac has Remote Access off\n"},
        {"silent", {"--silent"}, "couldn't reach the Mac ({TARGET}: no answer" + tail},
    };
    for (const Case& c : cases) {
        Folder folder;
        Mac mac = start_mac(c.mac);
        const auto result = join(folder, {mac.invite});
        std::string error = c.error;
        if (const auto at = error.find("{TARGET}"); at != std::string::npos) {
            error.replace(at, 8, "127.0.0.1:" + mac.port);
        }
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_TRUE(result.err.ends_with("lumenvaled join: " + error)) << c.name << ": "
                                                                        << result.err;
        EXPECT_FALSE(fs::exists(folder.dir / "peers.json")) << c.name;
    }
}

TEST(Join, RefusedConnectionIsListed) {
    Folder folder;
    Mac mac = start_mac({});
    mac.peer->stop();  // nothing listens on the invite's port any more
    const auto result = join(folder, {mac.invite});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("couldn't reach the Mac (127.0.0.1:" + mac.port +
                              ": Connection refused). Check"),
              std::string::npos)
        << result.err;
}

TEST(Join, InviteFromAPipeWithoutPromptAndBadInviteTouchesNothing) {
    Folder folder;
    Mac mac = start_mac({});
    const auto piped = join(folder, {"-"}, "  " + mac.invite + "\r\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("Paste the invite"), std::string::npos) << piped.err;
    EXPECT_TRUE(piped.err.starts_with("Connecting to the Mac")) << piped.err;

    // Refused before the folder is made.
    TempFolder empty;
    const fs::path missing = fs::path(empty.path()) / "not-yet";
    for (const std::optional<std::string>& input :
         {std::optional<std::string>("lumenvale-computer:1:\n"), std::optional<std::string>("")}) {
        const auto bad = run_program({LV_DAEMON_PROGRAM, "join", "--dir", missing.string()}, {},
                                     input);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err,
                  "lumenvaled join: this isn't a Lumenvale computer invite (it starts with "
                  "lumenvale-computer:1:)\n");
        EXPECT_FALSE(fs::exists(missing));
    }
    const auto name = join(folder, {"--name", "   ", mac.invite});
    EXPECT_EQ(name.err,
              "lumenvaled join: the name must be 1\u2013256 characters, without control or "
              "invisible formatting characters (use --name)\n");
}

std::map<std::string, std::string> relay_env(const TestRelay& relay, const std::string& url) {
    return {{"LUMENVALE_RELAY", url}, {"LV_RELAY_ROOTS", relay.authority_file()}};
}

TEST(JoinThroughRelay, MacAwayFromHome) {
    TestRelay relay({});
    Folder folder;
    const std::string mac_key = random_key_hex();
    Mac mac = start_mac({"--invite-address", "none", "--away", "--relay", relay.url(), "--roots",
                         relay.authority_file(), "--mesh-key", mac_key});
    ASSERT_TRUE(mac.peer->wait_line("relay-open"));
    const auto result = join(folder, {"--name", "Desk", mac.invite}, std::nullopt,
                             relay_env(relay, relay.url()));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("Linked with \u201CStudio Mac\u201D")) << result.out;
    EXPECT_EQ(mac.peer->wait_line("redeemed "), "computer yes");
    EXPECT_TRUE(relay.peer().wait_line("ready "));
    auto config = net::parse_daemon_config(read_file(folder.dir / "peers.json"));
    ASSERT_TRUE(config);
    ASSERT_EQ(config->peers.size(), 1u);
    EXPECT_EQ(config->peers[0].public_key, mac_key);
}

TEST(JoinThroughRelay, DirectFirstAndNotTheRelayWhenItAnswers) {
    TestRelay relay({});
    Folder folder;
    Mac mac = start_mac({"--away"});  // the relay is allowed, but the direct attempt succeeds
    const auto result = join(folder, {mac.invite}, std::nullopt, relay_env(relay, relay.url()));
    ASSERT_EQ(result.status, 0) << result.err;
    relay.peer().stop();
    ASSERT_FALSE(relay.peer().lines().empty());
    EXPECT_EQ(relay.peer().lines(), std::vector<std::string>{"listening " + std::to_string(relay.port())});
}

TEST(JoinThroughRelay, FailureSummaries) {
    const std::string tail =
        "). Check it's on, its private network is on, and the invite is still open.\n";
    TestRelay silent({"--silent"});
    TestRelay wrong_name({}, "other.test");
    struct Case {
        std::string name;
        TestRelay* relay;
        std::string url;
        std::string entry;  // the relay's entry in the summary
    };
    const std::vector<Case> cases = {
        {"empty variable", &silent, "", "relay: the relay URL \"\" isn't a wss:// URL"},
        {"never ready", &silent, silent.url(), "relay: the Mac didn't answer"},
        {"wrong name", &wrong_name, wrong_name.url(), "relay: certificate verify failed"},
    };
    for (const Case& c : cases) {
        Folder folder;
        Mac mac = start_mac({"--away"});
        mac.peer->stop();  // the direct attempt is refused
        const auto result = join(folder, {mac.invite}, std::nullopt, relay_env(*c.relay, c.url));
        EXPECT_EQ(result.status, 1) << c.name;
        const std::string direct = "couldn't reach the Mac (127.0.0.1:" + mac.port +
                                   ": Connection refused; " + c.entry;
        EXPECT_NE(result.err.find(direct), std::string::npos) << c.name << ": " << result.err;
        EXPECT_TRUE(result.err.ends_with(tail)) << c.name << ": " << result.err;
    }
}

}  // namespace
}  // namespace lumenvale::daemon::testing
