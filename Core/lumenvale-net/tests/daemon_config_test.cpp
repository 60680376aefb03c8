// peers.json's reader and writer, and status.json's, against the texts they must accept, refuse
// and write.
#include <gtest/gtest.h>

#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_status.h"

namespace lumenvale::net {
namespace {

const std::string key_a(64, 'a');
const std::string key_upper(64, 'A');

struct Refusal {
    std::string text;
    std::string message;
};

TEST(DaemonConfig, RefusesWithTheReadersMessageAndPosition) {
    const std::vector<Refusal> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"peers":[{"name":"x"}]})", "missing field `public_key` at line 1 column 22"},
        {R"({"peers":[["x"]]})",
         "invalid length 1, expected struct PeerEntry with 9 elements at line 1 column 15"},
        {R"({"listen_port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 20"},
        {R"({"listen_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
        {R"({"role":"a","role":"b"})", "duplicate field `role` at line 1 column 18"},
        {R"({"peers":[{"name":"x","public_key":")" + key_a + R"(","allow":null}]})",
         "invalid type: null, expected a sequence at line 1 column 114"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct DaemonConfig at line 1 column 1"},
        {R"({"private_key":"abc"})", "private_key must be 64 hex characters"},
        {R"({"peers":[{"name":"p","public_key":")" + key_a.substr(1) + R"("}]})",
         "peer p: bad public_key"},
        {R"({"peers":[{"name":"p","public_key":")" + key_a + R"(","allow":["tcp:30-20"]}]})",
         "peer p: bad rule tcp:30-20"},
        {R"({"peers":[{"name":"p","public_key":")" + key_a + R"(","reach":["x"]}]})",
         "peer p: bad reach key"},
        {R"({"peers":[{"name":"p","public_key":")" + key_a + R"(","endpoint":"host.example:1"}]})",
         "peer p: bad endpoint host.example:1"},
    };
    for (const auto& [text, message] : cases) {
        auto config = parse_daemon_config(text);
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error(), message) << text;
    }
}

TEST(DaemonConfig, AcceptsTheObjectAndArrayForms) {
    EXPECT_EQ(*parse_daemon_config("{}"), DaemonConfig{});
    EXPECT_EQ(*parse_daemon_config("[]"), DaemonConfig{});
    EXPECT_EQ(parse_daemon_config("[null, 0]")->listen_port, 0);
    auto config =
        parse_daemon_config(R"({"comment":[1,{"x":2}],"peers":[{"name":"p","public_key":")" +
                            key_upper + R"(","allow":[" TCP:22 "],"expires_at":null}]})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->peers.at(0).allow, std::vector<std::string>{" TCP:22 "});
    EXPECT_FALSE(config->peers.at(0).expires_at);
}

TEST(DaemonConfig, WritesTheDefaultRecordAsTenLines) {
    EXPECT_EQ(
        write_config(DaemonConfig{}),
        "{\n  \"private_key\": null,\n  \"listen_port\": 47200,\n  \"lighthouse\": false,\n"
        "  \"score\": 0,\n  \"capable\": false,\n  \"role\": \"auto\",\n  \"advertise\": [],\n"
        "  \"peers\": []\n}");
}

TEST(DaemonConfig, WhatItWritesReadsBackTheSame) {
    DaemonConfig config;
    config.listen_port = 0;
    config.advertise = {"192.0.2.1:5"};
    PeerEntry peer;
    peer.name = "Ann's \"PC\"\n";
    peer.public_key = key_a;
    peer.endpoint = "[2001:db8::1]:9";
    peer.allow = {"tcp:22", "udp:1-2"};
    peer.expires_at = 17;
    peer.reach = std::vector<std::string>{};
    config.peers = {peer};
    EXPECT_EQ(*parse_daemon_config(write_config(config)), config);
}

TEST(DaemonStatus, WritesThePrettyTextWithoutAFinalLineEnd) {
    Status status{"development", key_a, 47200, "10.77.170.171", "Lumenvale", false, {}};
    EXPECT_EQ(status_text(status),
              "{\n  \"host_build\": \"development\",\n  \"public_key\": \"" + key_a +
                  "\",\n  \"listen_port\": 47200,\n  \"overlay_ip\": \"10.77.170.171\",\n"
                  "  \"interface\": \"Lumenvale\",\n  \"lighthouse\": false,\n  \"peers\": []\n}");
    status.peers = {{key_a, "a \"b\"", "relay", true}};
    const std::string text = status_text(status);
    EXPECT_NE(text.find("\"name\": \"a \\\"b\\\"\""), std::string::npos);
    EXPECT_EQ(*parse_status_json(text), status);
}

TEST(DaemonStatus, ReaderRules) {
    const std::string peers = R"("peers":[])";
    const std::string base =
        R"("public_key":"k","listen_port":1,"overlay_ip":"i","lighthouse":false,)";
    EXPECT_TRUE(parse_status_json("{" + base + R"("interface":"L",)" + peers + "}"));
    EXPECT_FALSE(parse_status_json("{" + base + peers + "}"));  // no interface
    EXPECT_TRUE(parse_status_json("{" + base + R"("interface":"L","extra":[1],)" + peers + "}"));
    EXPECT_TRUE(parse_status_json(R"(["b","k",1,"i","L",true,[["k","n","none",false]]])"));
    EXPECT_FALSE(parse_status_json(R"(["b","k",1,"i","L",true])"));
    EXPECT_FALSE(parse_status_json("{" + base + R"("interface":"L",)" + peers + "} x"));
    EXPECT_FALSE(parse_status_json(R"(["b","k",70000,"i","L",true,[]])"));
}

}  // namespace
}  // namespace lumenvale::net
