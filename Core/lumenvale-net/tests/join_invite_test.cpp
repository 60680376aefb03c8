// The invite of the join command, the computer-name rules, the LAN endpoint it offers and the
// check of the Mac's answer.
#include <gtest/gtest.h>

#include <sstream>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-net/src/join_invite.h"
#include "lumenvale-net/src/join_rules.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {
namespace {

// A clock reading with no fraction, so the expiry edges are exact.
constexpr double now = 1'700'000'000;
const double expires_now = now - invite_epoch_offset_seconds;  // "expires" that runs out now

// 32 bytes of 0x01 and of 0x02 in standard base64.
const std::string host_b64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string secret_b64 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

std::string number(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

// An invite JSON text with the given members after the two keys.
std::string invite_json(const std::string& rest, const std::string& host = host_b64,
                        const std::string& secret = secret_b64) {
    return "{\"host\":\"" + host + "\",\"secret\":\"" + secret + "\"" + rest + "}";
}

std::string good_rest(double expires = expires_now + 300) {
    return ",\"expires\":" + number(expires) +
           ",\"address\":\"192.168.1.20\",\"port\":47300,\"away\":true";
}

std::string invite_text(const std::string& json) {
    return std::string(invite_prefix) +
           base::base64_encode(base::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              json.size()));
}

// The same invite with nonzero unused bits in the character before the padding.
std::string with_unused_bits(std::string text) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t last = text.find_last_not_of('=');
    EXPECT_NE(last, text.size() - 1) << "the text needs padding";
    text[last] = alphabet[alphabet.find(text[last]) + 1];
    return text;
}

TEST(Invite, ParseTable) {
    const std::string good = invite_text(invite_json(good_rest()));
    // A JSON text whose base64 ends in "==" (its length is 1 more than a multiple of 3).
    std::string padded_json = invite_json(good_rest());
    while (padded_json.size() % 3 != 1) padded_json.insert(padded_json.size() - 1, " ");
    const std::string padded = invite_text(padded_json);
    ASSERT_TRUE(padded.ends_with("=="));
    std::string long_text = good;
    long_text.append(4096 - long_text.size(), 'A');

    struct Case {
        std::string name;
        std::string text;
        std::string_view error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"good", good, {}},
        {"padded", padded, {}},
        {"bare prefix", std::string(invite_prefix), not_an_invite_text},
        {"prefix only in part", "lumenvale-computer:1", not_an_invite_text},
        {"upper-case prefix", "Lumenvale-computer:1:" + good.substr(21), not_an_invite_text},
        {"version 2", "lumenvale-computer:2:" + good.substr(21), not_an_invite_text},
        {"4096 bytes", long_text, not_an_invite_text},
        {"quoted", "\"" + good + "\"", not_an_invite_text},
        {"space inside", good.substr(0, 40) + " " + good.substr(40), not_an_invite_text},
        {"line break inside", good.substr(0, 40) + "\r\n" + good.substr(40), not_an_invite_text},
        {"padding bits", with_unused_bits(padded), not_an_invite_text},
        {"padding missing", padded.substr(0, padded.size() - 2), not_an_invite_text},
        {"extra key", invite_text(invite_json(good_rest() + ",\"note\":[1,{\"x\":null}]")), {}},
        {"port twice", invite_text(invite_json(good_rest() + ",\"port\":47300")),
         not_an_invite_text},
        {"address null",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) +
                                 ",\"address\":null,\"port\":1,\"away\":false")),
         {}},
        {"no address",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) +
                                 ",\"port\":1,\"away\":false")),
         {}},
        {"no away",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) + ",\"port\":1")),
         not_an_invite_text},
        {"port as text",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) +
                                 ",\"port\":\"1\",\"away\":false")),
         not_an_invite_text},
        {"port 0",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) +
                                 ",\"port\":0,\"away\":false")),
         not_an_invite_text},
        {"port 65536",
         invite_text(invite_json(",\"expires\":" + number(expires_now + 5) +
                                 ",\"port\":65536,\"away\":false")),
         not_an_invite_text},
        {"host 31 bytes",
         invite_text(invite_json(good_rest(), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==")),
         not_an_invite_text},
        {"host 33 bytes",
         invite_text(invite_json(good_rest(), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB")),
         not_an_invite_text},
        {"secret 31 bytes",
         invite_text(
             invite_json(good_rest(), host_b64, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg==")),
         not_an_invite_text},
        {"secret 33 bytes",
         invite_text(
             invite_json(good_rest(), host_b64, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC")),
         not_an_invite_text},
        {"trailing text", invite_text(invite_json(good_rest()) + " x"), not_an_invite_text},
        {"white space around the JSON", invite_text(" \n" + invite_json(good_rest()) + "\t "), {}},
        {"array form",
         invite_text("[\"" + host_b64 + "\",\"" + secret_b64 + "\"," + number(expires_now + 9) +
                     ",null,47300,true]"),
         {}},
        {"array of five",
         invite_text("[\"" + host_b64 + "\",\"" + secret_b64 + "\"," + number(expires_now + 9) +
                     ",null,47300]"),
         not_an_invite_text},
        {"not UTF-8", invite_text(invite_json(good_rest() + ",\"note\":\"\xC3\x28\"")),
         not_an_invite_text},
        {"expires at +601", invite_text(invite_json(good_rest(expires_now + 601))), {}},
        {"expires at +602", invite_text(invite_json(good_rest(expires_now + 602))),
         invite_expired_text},
        {"expires now", invite_text(invite_json(good_rest(expires_now))), {}},
        {"ran out 0.1 s ago", invite_text(invite_json(good_rest(expires_now - 0.1))),
         invite_expired_text},
        {"fraction ahead", invite_text(invite_json(good_rest(expires_now + 600.5))), {}},
    };
    for (const Case& c : cases) {
        const auto invite = parse_invite(c.text, now);
        if (c.error.empty()) {
            EXPECT_TRUE(invite) << c.name << ": " << (invite ? "" : invite.error());
        } else {
            EXPECT_EQ(invite ? std::string("accepted") : invite.error(), c.error) << c.name;
        }
    }
}

TEST(Invite, DecodedFields) {
    auto invite = parse_invite(invite_text(invite_json(good_rest(expires_now + 12.25))), now);
    ASSERT_TRUE(invite);
    base::ByteArray<32> ones{};
    ones.fill(1);
    EXPECT_EQ(invite->host, ones);
    EXPECT_EQ(invite->secret[0], 2);
    EXPECT_EQ(invite->secret[31], 2);
    EXPECT_EQ(invite->expires_unix(), now + 12.25);
    EXPECT_EQ(invite->address, "192.168.1.20");
    EXPECT_EQ(invite->port, 47300);
    EXPECT_TRUE(invite->away);
    auto bare = parse_invite(
        invite_text(invite_json(",\"expires\":" + number(expires_now) + ",\"port\":9,\"away\":false")),
        now);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->address);
    EXPECT_FALSE(bare->away);
}

// Standard input served from a string.
struct StringInput {
    explicit StringInput(std::string text) : bytes(std::move(text)) {}
    std::string bytes;
    std::size_t at = 0;
    bool terminal = false;
    std::ostringstream prompt;
    std::size_t reads = 0;

    InviteInput input() {
        InviteInput in;
        in.is_terminal = [this] { return terminal; };
        in.read_byte = [this]() -> std::expected<std::optional<char>, std::string> {
            ++reads;
            if (at == bytes.size()) return std::optional<char>();
            return std::optional<char>(bytes[at++]);
        };
        in.prompt = &prompt;
        return in;
    }
};

TEST(Invite, ReadingTheText) {
    const std::string good = invite_text(invite_json(good_rest()));
    struct Case {
        std::string name;
        std::optional<std::string> argument;
        std::string input;
        bool terminal;
        std::expected<std::string, std::string> text;
        bool prompted;
    };
    const std::vector<Case> cases = {
        {"argument", " \t" + good + "\r\n", "", false, good, false},
        {"argument with Unicode spaces", "\u3000\u00A0" + good + "\u2029", "", false, good, false},
        {"dash from a pipe", "-", " " + good + "\r\nnext line\n", false, good, false},
        {"no argument at a terminal", std::nullopt, good + "\n", true, good, true},
        {"dash at a terminal", "-", good, true, good, true},
        {"empty input", "-", "", false, "", false},
        {"not UTF-8", "-", "lumenvale-computer:1:\xFF\n", false,
         std::unexpected(std::string("can't read the invite: the input isn't valid UTF-8")), false},
    };
    for (const Case& c : cases) {
        StringInput input(c.input);
        input.terminal = c.terminal;
        EXPECT_EQ(read_invite_text(c.argument, input.input()), c.text) << c.name;
        EXPECT_EQ(input.prompt.str(),
                  c.prompted ? std::string(invite_prompt_text) + "\n" : std::string())
            << c.name;
    }
    // Only one line is taken: the rest of standard input stays unread.
    StringInput two(good + "\nsecond\n");
    (void)read_invite_text("-", two.input());
    EXPECT_EQ(two.at, good.size() + 1);
    // Empty input is no invite, not a read failure.
    EXPECT_EQ(parse_invite("", now).error(), not_an_invite_text);
}

TEST(Invite, ReadFailure) {
    InviteInput input;
    input.is_terminal = [] { return false; };
    input.read_byte = []() -> std::expected<std::optional<char>, std::string> {
        return std::unexpected(std::string("Input/output error (os error 5)"));
    };
    EXPECT_EQ(read_invite_text(std::nullopt, input).error(),
              "can't read the invite: Input/output error (os error 5)");
}

TEST(ComputerName, Rules) {
    const std::string three_bytes = "\u20AC";  // 3 bytes in UTF-8
    std::string name_255, name_258;
    for (int i = 0; i < 85; ++i) name_255 += three_bytes;
    name_258 = name_255 + three_bytes;
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"OFFICE-PC", true},
        {" Office PC ", true},
        {"", false},
        {name_255, true},
        {name_258, false},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"tab\there", false},
        {"zero\u200Bwidth", false},
        {"soft\u00ADhyphen", false},
        {"del\x7F", false},
        {"c1\u0085", false},
        {"bom\uFEFF", false},
        {"tag\U000E0041", false},
        {"music\U0001D173", false},
        {"\u202Eright to left", false},
        {"nbsp\u00A0ok", true},
        {"emoji \U0001F600", true},
        {"bad \xC3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_computer_name(c.name), c.valid) << c.name;
    EXPECT_EQ(strip_invisible_chars("A\u200Bl\u202Eic\x01" "e\U000E0020!"), "Alice!");
    EXPECT_EQ(strip_invisible_chars("Mac \u00A0mini"), "Mac \u00A0mini");
}

TEST(ComputerName, Choice) {
    struct Case {
        std::optional<std::string> option, system;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "OFFICE-PC.LAB", "OFFICE-PC"},
        {std::nullopt, "  desk  .lab", "desk"},
        {std::nullopt, std::nullopt, "Computer"},
        {std::nullopt, "", "Computer"},
        {std::nullopt, ".lab", "Computer"},
        {std::nullopt, "bad\xFF", "Computer"},
        {" spaced ", "OFFICE-PC", " spaced "},
        {"   ", "OFFICE-PC", "   "},  // the join refuses it afterwards
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_computer_name(c.option, c.system), c.name) << c.name;
    }
}

TEST(LanEndpoint, ChoiceByInterfaces) {
    const std::vector<Ipv4Address> three{{10, 77, 0, 5}, {172, 20, 1, 4}, {192, 168, 1, 30}};
    struct Case {
        std::vector<Ipv4Address> addresses;
        std::optional<std::string> invite;
        std::optional<std::string> endpoint;
    };
    const std::vector<Case> cases = {
        {three, "192.168.1.7", "192.168.1.30:47200"},
        {three, "10.1.2.3", "172.20.1.4:47200"},
        {three, std::nullopt, "172.20.1.4:47200"},
        {three, "fe80::1", "172.20.1.4:47200"},
        {three, "192.168.001.7", "172.20.1.4:47200"},
        {three, "192.168.1.7    x", "172.20.1.4:47200"},  // longer than 15 bytes
        {{{10, 77, 0, 5}, {203, 0, 113, 9}, {8, 8, 8, 8}}, "192.168.1.7", std::nullopt},
        {{}, "192.168.1.7", std::nullopt},
        {{{172, 15, 0, 1}, {172, 32, 0, 1}, {172, 31, 9, 9}}, std::nullopt, "172.31.9.9:47200"},
        {{{10, 76, 255, 1}, {10, 78, 0, 1}}, "10.78.0.9", "10.78.0.1:47200"},
        {{{192, 169, 0, 1}, {169, 254, 3, 3}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_lan_endpoint(c.addresses, c.invite, 47200), c.endpoint)
            << (c.invite ? *c.invite : "none");
    }
}

proto::MeshPeer mac_peer(base::Bytes key, std::string name, std::optional<std::string> endpoint) {
    proto::MeshPeer peer;
    peer.name = std::move(name);
    peer.public_key = std::move(key);
    peer.is_lighthouse = true;
    peer.endpoint = std::move(endpoint);
    return peer;
}

TEST(MacReply, Checks) {
    base::ByteArray<32> own{};
    own.fill(0x11);
    own[1] = 0;  // H = 1, which byte 1 = 254 gives as well
    base::Bytes mac_key(32, 0x22);
    base::Bytes same_overlay(32, 0x33);
    same_overlay[0] = own[0];
    same_overlay[1] = own[1];  // same first two bytes: the same overlay address
    base::Bytes other_h = mac_key;
    other_h[0] = own[0];
    other_h[1] = 254;
    base::ByteArray<32> other_h_key{};
    std::copy(other_h.begin(), other_h.end(), other_h_key.begin());
    ASSERT_EQ(overlay_address(other_h_key), overlay_address(own));

    struct Case {
        std::string name;
        proto::MeshPeer peer;
        std::expected<std::optional<std::string>, std::string_view> result;  // the endpoint kept
    };
    const std::vector<Case> cases = {
        {"lan endpoint", mac_peer(mac_key, "Studio", "192.168.1.7:47200"), "192.168.1.7:47200"},
        {"ten", mac_peer(mac_key, "Studio", "10.1.2.3:1024"), "10.1.2.3:1024"},
        {"link local", mac_peer(mac_key, "Studio", "169.254.1.1:5000"), "169.254.1.1:5000"},
        {"172.31", mac_peer(mac_key, "Studio", "172.31.0.1:5000"), "172.31.0.1:5000"},
        {"port 22", mac_peer(mac_key, "Studio", "192.168.1.7:22"), std::nullopt},
        {"port 1023", mac_peer(mac_key, "Studio", "192.168.1.7:1023"), std::nullopt},
        {"ipv6", mac_peer(mac_key, "Studio", "[fe80::1]:5000"), std::nullopt},
        {"public", mac_peer(mac_key, "Studio", "203.0.113.5:5000"), std::nullopt},
        {"overlay", mac_peer(mac_key, "Studio", "10.77.1.2:5000"), std::nullopt},
        {"172.32", mac_peer(mac_key, "Studio", "172.32.0.1:5000"), std::nullopt},
        {"port 65536", mac_peer(mac_key, "Studio", "192.168.1.7:65536"), std::nullopt},
        {"junk", mac_peer(mac_key, "Studio", "studio.local:5000"), std::nullopt},
        {"none", mac_peer(mac_key, "Studio", std::nullopt), std::nullopt},
        {"short key", mac_peer(base::Bytes(31, 0x22), "Studio", std::nullopt),
         std::unexpected(mac_bad_key_text)},
        {"own key", mac_peer(base::Bytes(own.begin(), own.end()), "Studio", std::nullopt),
         std::unexpected(mac_same_address_text)},
        {"same overlay", mac_peer(same_overlay, "Studio", std::nullopt),
         std::unexpected(mac_same_address_text)},
        {"same overlay by H", mac_peer(other_h, "Studio", std::nullopt),
         std::unexpected(mac_same_address_text)},
        {"control in name", mac_peer(mac_key, "Stu\ndio", std::nullopt),
         std::unexpected(mac_bad_name_text)},
        {"empty name", mac_peer(mac_key, "", std::nullopt), std::unexpected(mac_bad_name_text)},
        {"blank name", mac_peer(mac_key, "  ", std::nullopt), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto mac = check_mac_reply(c.peer, own);
        if (c.result) {
            ASSERT_TRUE(mac) << c.name << ": " << mac.error();
            EXPECT_EQ(mac->endpoint, *c.result) << c.name;
            EXPECT_EQ(mac->name, c.peer.name);
        } else {
            EXPECT_EQ(mac ? std::string("accepted") : mac.error(), c.result.error()) << c.name;
        }
    }
}

}  // namespace
}  // namespace lumenvale::net
