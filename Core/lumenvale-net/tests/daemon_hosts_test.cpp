// The hosts file's names block and the labels of devices.
#include <gtest/gtest.h>

#include "lumenvale-net/src/daemon_cli.h"
#include "lumenvale-net/src/hosts_names.h"

namespace lumenvale::net {
namespace {

PeerEntry peer(std::string name, std::string key) {
    PeerEntry entry;
    entry.name = std::move(name);
    entry.public_key = std::move(key);
    return entry;
}

const std::string begin(hosts_begin_line);
const std::string end(hosts_end_line);
const std::vector<HostName> one{{"phone.lumenvale", {10, 77, 1, 2}}};

TEST(HostsNames, BlockTable) {
    struct Case {
        std::string before;
        std::vector<HostName> names;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"", one, begin + "\n10.77.1.2\tphone.lumenvale\n" + end + "\n"},
        {"127.0.0.1 a", one,
         "127.0.0.1 a\n" + begin + "\n10.77.1.2\tphone.lumenvale\n" + end + "\n"},
        {"x\r\ny\n", one, "x\r\ny\n" + begin + "\r\n10.77.1.2\tphone.lumenvale\r\n" + end + "\r\n"},
        {"a\n" + begin + "\n10.77.9.9\told.lumenvale\n" + end + "\nb\n" + begin + "\n" + end + "\n",
         one, "a\n" + begin + "\n10.77.1.2\tphone.lumenvale\n" + end + "\nb\n"},
        {"a\n" + begin + "\n10.77.9.9\told.lumenvale\nkeep\n" + end + "\n",
         {},
         "a\nkeep\n" + end + "\n"},
        {begin + "\n10.77.3.4 phone.lumenvale # mine\n" + end + "\n",
         {},
         "10.77.3.4 phone.lumenvale # mine\n" + end + "\n"},
        {"a\n" + begin + " changed\n" + end + "\n", {}, "a\n"},
    };
    for (const auto& [before, names, after] : cases) {
        EXPECT_EQ(rewrite_hosts_text(before, names), after) << before;
    }
}

TEST(HostsNames, Labels) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Alice's iPhone", "alices-iphone"},
        {"Alice\u2019s iPhone", "alices-iphone"},
        {"ALICES IPHONE", "alices-iphone"},
        {"", "device"},
        {"!!!", "device"},
        {"\u4E2D\u6587", "device"},
        {"Caf\u00E9 PC", "caf-pc"},
        {"Cafe\u0301 PC", "caf-pc"},
        {"\u212Aitchen", "kitchen"},  // the Kelvin sign lowers to k
        {std::string(70, 'a'), std::string(63, 'a')},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(host_label_from_name(name), label) << name;
}

TEST(HostsNames, CollisionsAndAddresses) {
    const std::string k1 = "12fe" + std::string(60, '0');
    const std::string k2 = "1200" + std::string(60, '0');
    const std::vector<PeerEntry> peers = {peer("Alice's iPhone", k1), peer("bad", "nope"),
                                          peer("ALICES IPHONE", k2), peer("alices iphone", k2)};
    const auto names = assign_host_names(peers);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], (HostName{"alices-iphone.lumenvale", {10, 77, 18, 1}}));
    EXPECT_EQ(names[1], (HostName{"alices-iphone-2.lumenvale", {10, 77, 18, 1}}));
    EXPECT_EQ(names[2].name, "alices-iphone-3.lumenvale");
}

TEST(DaemonCli, UsageTextByteForByte) {
    const std::string usage = cli_usage();
    EXPECT_EQ(usage.size(), 576u);
    EXPECT_EQ(usage.substr(0, 7), "Usage:\n");
    EXPECT_NE(
        usage.find("  lumenvaled allow <device> all|<rule>\u2026      what a device may reach"),
        std::string::npos);
    EXPECT_TRUE(usage.ends_with("(default: the service's folder)."));
}

TEST(DaemonCli, FindDevice) {
    const std::string key = "0a0b" + std::string(60, 'c');
    const std::vector<PeerEntry> peers = {peer("My Phone", key),
                                          peer("Phone", "1" + std::string(63, 'd')),
                                          peer("Phone", "2" + std::string(63, 'd'))};
    for (const std::string& query : std::vector<std::string>{
             "my phone", " MY-PHONE.lumenvale ", "my-phone", "10.77.10.12", key.substr(0, 8)}) {
        auto found = find_device(peers, query);
        ASSERT_TRUE(found) << query;
        EXPECT_EQ(found->name, "My Phone");
    }
    EXPECT_EQ(
        find_device(peers, key.substr(0, 7)).error(),
        "no paired device called \u201C" + key.substr(0, 7) + "\u201D (see lumenvaled peers)");
    EXPECT_EQ(find_device(peers, "phone").error(),
              "more than one device matches \u201Cphone\u201D: use its .lumenvale name or address");
    EXPECT_TRUE(find_device(peers, "phone-2"));
}

}  // namespace
}  // namespace lumenvale::net
