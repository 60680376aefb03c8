#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/tests/support/utf8_cases.h"
#include "lumenvale-net/src/node.h"

namespace lumenvale::net {
namespace {

struct RuleCase {
    std::string_view text;
    std::optional<AccessRule> rule;
};

constexpr auto tcp = AccessProtocol::tcp;
constexpr auto udp = AccessProtocol::udp;
constexpr auto any = AccessProtocol::any;

const RuleCase rule_cases[] = {
    {"tcp:22", AccessRule{22, 22, tcp}},
    {" UDP:5000-5010 ", AccessRule{5000, 5010, udp}},
    {"any:0-65535", AccessRule{0, 65535, any}},
    {"Tcp:+80", AccessRule{80, 80, tcp}},
    {"tcp:+1-+2", AccessRule{1, 2, tcp}},
    {"aNy:7-7", AccessRule{7, 7, any}},
    {"\t\ntcp:65535\r\n", AccessRule{65535, 65535, tcp}},
    {"\u00a0tcp:1\u3000", AccessRule{1, 1, tcp}},  // Unicode white space around the text
    {"tcp:0", AccessRule{0, 0, tcp}},
    {"tcp:00080", AccessRule{80, 80, tcp}},
    {"tcp:", std::nullopt},
    {"tcp:80-", std::nullopt},
    {"tcp:90-80", std::nullopt},
    {"icmp:1", std::nullopt},
    {"tcp:-5", std::nullopt},
    {"tcp: 22", std::nullopt},
    {"tcp :22", std::nullopt},
    {"tcp:22 -23", std::nullopt},
    {"tcp:65536", std::nullopt},
    {"tcp:99999999999999999999", std::nullopt},
    {"tcp:+", std::nullopt},
    {"tcp:++1", std::nullopt},
    {"tcp:1-2-3", std::nullopt},
    {"tcp:0x10", std::nullopt},
    {"tcp22", std::nullopt},
    {":22", std::nullopt},
    {"tcpx:22", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"tcp:22:23", std::nullopt},
    {"tc\xc5\xbf:22", std::nullopt},  // no Unicode case folding
};

TEST(ParseAccessRule, Table) {
    for (const auto& c : rule_cases) {
        EXPECT_EQ(parse_access_rule(c.text), c.rule) << "text: \"" << c.text << "\"";
    }
}

// Ill-formed UTF-8 is never white space: not an overlong or out-of-range form of a space, not a
// stray continuation byte, whichever end of the rule it stands at.
TEST(ParseAccessRule, IllFormedUtf8AroundTheRuleIsRefused) {
    for (const auto& c : base::testing::ill_formed_utf8) {
        SCOPED_TRACE(c.what);
        const std::string bytes(c.bytes);
        EXPECT_EQ(parse_access_rule(bytes + "tcp:22"), std::nullopt);
        EXPECT_EQ(parse_access_rule("tcp:22" + bytes), std::nullopt);
        EXPECT_EQ(parse_access_rule(" " + bytes + " tcp:22 "), std::nullopt);
        EXPECT_EQ(parse_access_rule(" tcp:22 " + bytes + " "), std::nullopt);
    }
    // Well-formed white space at the same places is trimmed.
    EXPECT_EQ(parse_access_rule("\xE2\x80\x80tcp:22\xE2\x80\xA9"), (AccessRule{22, 22, tcp}));
}

}  // namespace
}  // namespace lumenvale::net
