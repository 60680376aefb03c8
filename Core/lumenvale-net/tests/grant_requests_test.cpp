// The grant book driven by JSON requests: every operation, its refusals, and the requests that
// are not requests at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-net/src/grant_requests.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;
namespace json = base::json;

struct Desk {
    Identity me = Identity::make(4);
    CountingRandom random;
    std::string state = "null";  // the stored state, or none yet

    std::string me_hex() const { return hex(me.public_key()); }

    // Sends {"op":..,"me":..,"now":..,"state":<stored>, extra}; stores the answer's state.
    json::Value ask(const std::string& op, const std::string& extra = "", bool sign = false) {
        std::string request =
            R"({"op":")" + op + R"(","me":")" + me_hex() + R"(","now":)" + std::to_string(t0);
        if (state != "null") request += R"(,"state":)" + state;
        if (!extra.empty()) request += "," + extra;
        request += "}";
        const std::optional<base::Secret<32>> seed =
            sign ? std::optional(me.key.seed.copy()) : std::nullopt;
        last = grant_book_request(request, seed, random);
        auto answer = json::parse(last);
        EXPECT_TRUE(answer) << last;
        if (const auto* s = answer->as_object().find("state")) {
            state.clear();
            json::Writer(state).value(*s);
        }
        return std::move(*answer);
    }
    std::string last;
};

const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value none;
    const auto* found = object.as_object().find(key);
    return found ? *found : none;
}

bool ok(const json::Value& answer) {
    return member(answer, "ok").as_bool();
}

std::string refusal(const json::Value& answer) {
    return std::string(member(answer, "refusal").as_string());
}

TEST(GrantRequests, WhatIsNotARequestGetsTheFixedAnswer) {
    const std::string me = hex(Identity::make(4).public_key());
    const std::string good = R"("op":"open","me":")" + me + R"(","now":1)";
    const std::vector<std::string> texts = {
        "",
        "{}",
        "[]",
        "{" + good + R"(,"colour":1})",
        "{" + good + R"(,"op":"open"})",
        R"({"op":"open","now":1})",
        R"({"op":"open","me":")" + me + R"(","now":"1"})",
        R"({"op":"open","me":")" + me + R"(","now":-1})",
        R"({"op":"open","me":")" + std::string(64, 'A') + R"(","now":1})",
        "{" + good + R"(,"state":null})",
        "{" + good + R"(,"invitation":{"subject":{"name":"x","deviceKey":")" + me +
            R"("},"targets":"all","permissions":{},"role":"member","colour":1}})",
        "{" + good + "} x",
        "{" + good + R"(,"network":"ABCDEF"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(grant_book_request(text, std::nullopt), malformed_request_answer);
    }
    // The array form of the same fields is a request.
    const auto array = grant_book_request(R"(["open",{},")" + me + R"(",1])", std::nullopt);
    EXPECT_TRUE(array.starts_with(R"({"ok":true,)")) << array;
}

TEST(GrantRequests, OpenShowsAnEmptyBook) {
    Desk desk;
    desk.ask("open");
    EXPECT_EQ(desk.last,
              R"({"ok":true,"state":{"network":null,"owners":[],"grants":[],"removals":[],)"
              R"("outbox":[],"carried":[]},"access":[],"owners":[],"parcels":[]})");
}

TEST(GrantRequests, FoundJoinSwitchAndOwners) {
    Desk desk;
    const auto founded = desk.ask("found");
    ASSERT_TRUE(ok(founded));
    const auto& state = member(founded, "state");
    const std::string network(member(state, "network").as_string());
    EXPECT_EQ(network.size(), 32u);
    EXPECT_EQ(desk.last.find(R"("owners":[")" + desk.me_hex() + R"("])") != std::string::npos, true)
        << desk.last;
    const std::string before = desk.state;
    desk.ask("found");
    EXPECT_EQ(desk.state, before) << "a second found changes nothing";

    EXPECT_TRUE(ok(desk.ask("join", R"("network":")" + network + R"(")")));
    EXPECT_EQ(desk.state, before);
    const auto other = desk.ask("join", R"("network":")" + std::string(32, '1') + R"(")");
    EXPECT_EQ(refusal(other), "otherNetwork");
    EXPECT_EQ(member(other, "message").as_string(), "made for a different network");
    EXPECT_EQ(refusal(desk.ask("join")), "malformed");

    const std::string owner = hex(Identity::make(1).public_key());
    ASSERT_TRUE(ok(desk.ask("owners", R"("owners":[")" + owner + R"("])")));
    EXPECT_NE(desk.state.find(owner), std::string::npos);
    EXPECT_EQ(refusal(desk.ask("owners")), "malformed");

    ASSERT_TRUE(ok(desk.ask("switch", R"("network":")" + std::string(32, '2') + R"(")")));
    EXPECT_NE(desk.state.find(std::string(32, '2')), std::string::npos);
    EXPECT_EQ(refusal(desk.ask("switch")), "malformed");
    EXPECT_EQ(refusal(desk.ask("dance")), "malformed");
}

TEST(GrantRequests, IssueOfferReadDeliveredAndRemovals) {
    Desk desk;
    const std::string device = hex(filled_key(0x58));
    const std::string invitation =
        R"("invitation":{"subject":{"name":"Phone","deviceKey":")" + device +
        R"("},"targets":"all","permissions":{"screen":true,"audio":false,"control":false,)"
        R"("clipboard":false,"files":false,"privateNetwork":false,"console":false},)"
        R"("role":"member"})";
    EXPECT_EQ(refusal(desk.ask("issue", invitation)), "malformed") << "no signing key";
    EXPECT_EQ(refusal(desk.ask("issue", invitation, true)), "otherNetwork") << "no network";
    EXPECT_EQ(refusal(desk.ask("issue", "", true)), "malformed") << "no invitation";

    desk.ask("found");
    const auto issued = desk.ask("issue", invitation, true);
    ASSERT_TRUE(ok(issued)) << desk.last;
    const std::string token(member(issued, "text").as_string());
    EXPECT_NE(member(member(issued, "state"), "outbox").as_array().size(), 0u);
    ASSERT_EQ(member(issued, "access").as_array().size(), 1u);
    EXPECT_EQ(
        member(member(member(issued, "access").as_array()[0], "subject"), "deviceKey").as_string(),
        device);
    EXPECT_FALSE(member(issued, "parcels").as_array().empty());

    const auto offered = desk.ask("offer", R"("text":")" + token + R"(")");
    ASSERT_TRUE(ok(offered));
    EXPECT_EQ(member(offered, "offered").as_string(), "known");
    EXPECT_EQ(refusal(desk.ask("offer")), "malformed");
    EXPECT_EQ(refusal(desk.ask("offer", R"("text":"garbage")")), "malformed");

    const auto read = desk.ask("read", R"("text":")" + token + R"(")");
    ASSERT_TRUE(ok(read));
    EXPECT_EQ(member(member(read, "read"), "kind").as_string(), "grant");
    EXPECT_EQ(refusal(desk.ask("read", R"("text":"garbage")")), "malformed");
    EXPECT_EQ(refusal(desk.ask("read")), "malformed");

    const std::string with_outbox = desk.state;
    EXPECT_TRUE(ok(desk.ask("delivered", R"("text":"not in the outbox")")));
    EXPECT_EQ(desk.state, with_outbox);
    EXPECT_TRUE(ok(desk.ask("delivered", R"("text":")" + token + R"(")")));
    EXPECT_TRUE(
        member(member(json::parse(desk.last).value(), "state"), "outbox").as_array().empty());

    const auto read_again = desk.ask("read", R"("text":")" + token + R"(")");
    const std::string grant_id(member(member(read_again, "read"), "id").as_string());
    ASSERT_EQ(grant_id.size(), 32u);
    EXPECT_EQ(refusal(desk.ask("removeGrant", "", true)), "malformed") << "no grant";
    EXPECT_EQ(refusal(desk.ask("removeGrant", R"("grant":")" + grant_id + R"(")")), "malformed")
        << "no signing key";
    const auto removed = desk.ask("removeGrant", R"("grant":")" + grant_id + R"(")", true);
    ASSERT_TRUE(ok(removed)) << desk.last;
    EXPECT_FALSE(member(removed, "text").as_string().empty());
    EXPECT_TRUE(member(removed, "access").as_array().empty()) << "the grant no longer counts";
    const auto removed_device =
        desk.ask("removeDevice",
                 R"("device":")" + device + R"(","until":)" + std::to_string(t0 + 100), true);
    EXPECT_TRUE(ok(removed_device)) << desk.last;
    EXPECT_EQ(refusal(desk.ask("removeDevice", "", true)), "malformed");
}

}  // namespace
}  // namespace lumenvale::net
