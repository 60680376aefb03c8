#include "lumenvale-proto/src/handshake_message.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace lumenvale::proto {
namespace {

using base::Bytes;

Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), from);
    return out;
}
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
std::optional<HandshakeMessage> decode(std::string_view text) {
    return decode_handshake_message(base::as_bytes(text));
}

const std::string key0 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";   // bytes 0..31
const std::string key32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32..63
const std::string sig64 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

TEST(HandshakeMessage, GoldenTexts) {
    struct Row {
        HandshakeMessage message;
        std::string text;
    };
    const Row rows[] = {
        {ClientCommit{1, "Ana", counting(0, 32), counting(32, 32)},
         R"({"clientCommit":{"version":1,"name":"Ana","signingKey":")" + key0 +
             R"(","commitment":")" + key32 + R"("}})"},
        {InviteCommit{65535, "", {}, Bytes{1}},
         R"({"inviteCommit":{"version":65535,"name":"","signingKey":"","commitment":"AQ=="}})"},
        {DesktopCommit{1, "pc", Bytes{1, 2}, Bytes{0xfb, 0xff, 0xbf}},
         R"({"desktopCommit":{"version":1,"name":"pc","signingKey":"AQI=","commitment":"+/+/"}})"},
        {ProbeCommit{0, "p", {}, {}},
         R"({"probeCommit":{"version":0,"name":"p","signingKey":"","commitment":""}})"},
        {ServerHello{"DESKTOP-7Q", counting(0, 32), counting(32, 32), counting(0, 32)},
         R"({"serverHello":{"name":"DESKTOP-7Q","signingKey":")" + key0 + R"(","ephemeralKey":")" +
             key32 + R"(","nonce":")" + key0 + R"("}})"},
        {ClientReveal{counting(0, 32), counting(32, 32), counting(0, 64)},
         R"({"clientReveal":{"ephemeralKey":")" + key0 + R"(","nonce":")" + key32 +
             R"(","signature":")" + sig64 + R"("}})"},
        {ServerFinish{counting(0, 64)}, R"({"serverFinish":{"signature":")" + sig64 + R"("}})"},
        {Rejected{"VersionMismatch(2)"}, R"~({"rejected":{"reason":"VersionMismatch(2)"}})~"},
        // Quotation mark, backslash and control characters escaped; other characters as UTF-8.
        {Rejected{"a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é"},
         R"({"rejected":{"reason":"a\"b\\c/\b\f\n\r\t\u0001\u001f)"
         "\x7f"
         R"( é"}})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(text_of(encode_handshake_message(row.message)), row.text);
        // What we write, we read back as the same message.
        EXPECT_EQ(decode(row.text), row.message) << row.text;
    }
}

// Text that is not UTF-8 is written with U+FFFD in place of each ill-formed part, so what we
// write is always JSON the peer can read (before, the raw bytes went out and the peer's reader
// refused the whole message).
TEST(HandshakeMessage, TextThatIsNotUtf8IsWrittenAsValidJson) {
    const Bytes text = encode_handshake_message(Rejected{"busy \xff\xc3 \xed\xa0\x80"});
    EXPECT_EQ(text_of(text), "{\"rejected\":{\"reason\":\"busy \xEF\xBF\xBD\xEF\xBF\xBD "
                             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
    const auto read = decode_handshake_message(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<Rejected>(*read).reason,
              "busy \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HandshakeMessage, AcceptTable) {
    struct Row {
        std::string text;
        HandshakeMessage expected;
    };
    const Row rows[] = {
        {R"({"serverFinish":{"signature":")" + sig64 + R"(","extra":[1,{"a":null}]}})",
         ServerFinish{counting(0, 64)}},
        {R"( {"serverFinish":{"extra":"x","signature":"AAAA"}} )"
         "\t\r\n",
         ServerFinish{Bytes(3, 0)}},
        {R"({"rejected":["busy"]})", Rejected{"busy"}},
        {R"({"rejected":{"reason":"caf\u00e9 \ud83d\ude00"}})", Rejected{"café \xF0\x9F\x98\x80"}},
        {R"({"clientCommit":{"commitment":"","signingKey":"AAAA","name":"n","version":65535}})",
         ClientCommit{65535, "n", Bytes(3, 0), {}}},
        {R"({"probeCommit":[2,"x","AQ==",""]})", ProbeCommit{2, "x", Bytes{1}, {}}},
        {R"({"serverHello":["s","","AQI=","AQ=="]})", ServerHello{"s", {}, Bytes{1, 2}, Bytes{1}}},
        {R"({"clientReveal":{"nonce":"","ephemeralKey":"","signature":"","unknown":{"deep":[[[]]]}}})",
         ClientReveal{}},
        {R"({"serverFinish":{"signature":"","extra":1,"extra":2}})", ServerFinish{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(decode(row.text), row.expected);
    }
}

TEST(HandshakeMessage, RefuseTable) {
    std::string too_deep = R"({"serverFinish":{"signature":"","x":)";
    for (int i = 0; i < 126; ++i) too_deep += '[';
    for (int i = 0; i < 126; ++i) too_deep += ']';
    too_deep += "}}";
    std::string deep_enough = R"({"serverFinish":{"signature":"","x":)";
    for (int i = 0; i < 125; ++i) deep_enough += '[';
    for (int i = 0; i < 125; ++i) deep_enough += ']';
    deep_enough += "}}";
    ASSERT_TRUE(decode(deep_enough));  // 127 levels with the outer object

    const std::string refused[] = {
        "",
        "null",
        R"("serverFinish")",
        R"([{"serverFinish":{"signature":""}}])",
        R"({})",
        R"({"serverFinish":{}})",
        R"({"serverFinish":{"signature":"","signature":""}})",
        R"({"ServerFinish":{"signature":""}})",
        R"({"serverfinish":{"signature":""}})",
        R"({"serverFinish":null})",
        R"({"serverFinish":"x"})",
        R"({"serverFinish":{"signature":""},"x":1})",
        R"({"serverFinish":{"signature":""},"serverFinish":{"signature":""}})",
        R"({"serverFinish":{"signature":""}} x)",
        R"({"serverFinish":{"signature":""}}{})",
        R"({"serverFinish":{"signature":""},})",
        R"({"serverFinish":{"signature":null}})",
        R"({"serverFinish":{"signature":5}})",
        R"({"serverFinish":{"signature":"AAA"}})",
        R"({"serverFinish":{"signature":"AA==A"}})",
        R"({"serverFinish":{"signature":"AB=="}})",
        R"({"serverFinish":{"signature":"AAB="}})",
        R"({"serverFinish":{"signature":"A==="}})",
        R"({"serverFinish":{"signature":"=AAA"}})",
        R"({"serverFinish":{"signature":"AA=A"}})",
        R"({"serverFinish":{"signature":"AA AA"}})",
        R"({"serverFinish":{"signature":"AAAA\nAAAA"}})",
        R"({"serverFinish":{"signature":"AA-_"}})",
        R"({"clientCommit":{"version":65536,"name":"","signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":-1,"name":"","signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":1.0,"name":"","signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":1e0,"name":"","signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":"1","name":"","signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":1,"name":null,"signingKey":"","commitment":""}})",
        R"({"clientCommit":{"version":1,"name":"","signingKey":""}})",
        R"({"clientCommit":[1,"","",""," "]})",
        R"({"clientCommit":[1,"",""]})",
        R"({"rejected":[]})",
        R"({"rejected":["a","b"]})",
        R"({"rejected":{"reason":"a"/*c*/}})",
        "{\"rejected\":{\"reason\":\"\xff\"}}",
        too_deep,
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode(text));
    }
}

}  // namespace
}  // namespace lumenvale::proto
