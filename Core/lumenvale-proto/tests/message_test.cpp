// The message envelope beyond the golden table: `Other`, reading from an already parsed value,
// the float form, text escapes, Base64 padding, syntax errors and nesting depth, and the edge
// cases of the record and case readers that decode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-proto/src/message.h"

namespace lumenvale::proto {
namespace {

std::string reencoded(std::string_view text) {
    auto message = decode_message(text);
    if (!message) return "error: " + message.error();
    return encode_message(*message);
}

// Inputs that decode, with the canonical text they are written back as.
TEST(Message, EdgeCasesThatDecode) {
    struct Row {
        std::string_view input;
        std::string_view canonical;
    };
    const std::vector<Row> rows = {
        // A case named twice in one text keeps the last payload.
        {R"({"ping":{"_0":1},"ping":{"_0":2}})", R"({"ping":{"_0":2}})"},
        // Unknown keys are skipped whatever their values; "_1", "0" and "_00" are not "_0".
        {R"({"ping":{"_00":"x","0":null,"_1":[],"_0":9}})", R"({"ping":{"_0":9}})"},
        {R"({"pointerMove":{"x":1,"y":2,"extra":{"deep":[1,{"a":null}]}}})",
         R"({"pointerMove":{"x":1,"y":2}})"},
        {R"({"goodbye":{"goodbye":{}}})", R"({"goodbye":{}})"},
        // Optional fields: absent and null read as no value and are left out.
        {R"({"welcome":{"protocolVersion":1,"macName":"m","displays":[],"accessExpires":null}})",
         R"({"welcome":{"displays":[],"macName":"m","protocolVersion":1}})"},
        {R"({"fileResult":{"id":"f"}})", R"({"fileResult":{"id":"f"}})"},
        {R"({"fileResult":{"id":"f","savedAs":""}})", R"({"fileResult":{"id":"f","savedAs":""}})"},
        {R"({"consoleEnded":{"id":"c","status":null}})", R"({"consoleEnded":{"id":"c"}})"},
        {R"({"consoleEnded":{"id":"c","status":2147483647}})",
         R"({"consoleEnded":{"id":"c","status":2147483647}})"},
        {R"({"sshSetup":{}})", R"({"sshSetup":{}})"},
        {R"({"restartMac":{"password":null}})", R"({"restartMac":{}})"},
        {R"({"deviceAccessExpires":{}})", R"({"deviceAccessExpires":{}})"},
        {R"({"deviceAccessExpires":{"_0":12.5}})", R"({"deviceAccessExpires":{"_0":12.5}})"},
        {R"({"deviceAccessExpires":{"_0":12.0}})", R"({"deviceAccessExpires":{"_0":12}})"},
        {R"({"reachability":{"endpoints":[],"wakemac":"x"}})",
         R"({"reachability":{"endpoints":[]}})"},
        // Integer ranges at their edges.
        {R"({"hello":{"protocolVersion":65535,"deviceName":"","deviceID":""}})",
         R"({"hello":{"deviceID":"","deviceName":"","protocolVersion":65535}})"},
        {R"({"audioFormat":{"sampleRate":44100.5,"channels":-1}})",
         R"({"audioFormat":{"channels":-1,"sampleRate":44100.5}})"},
        {R"({"createVirtualDisplay":{"width":-9223372036854775808,"height":9223372036854775807,"moveFrontWindow":false}})",
         R"({"createVirtualDisplay":{"height":9223372036854775807,"moveFrontWindow":false,"width":-9223372036854775808}})"},
        {R"({"fileOffset":{"id":"f","offset":0}})", R"({"fileOffset":{"id":"f","offset":0}})"},
        // Records: the array lengths that read.
        {R"({"devicePermissions":{"_0":[false,false,true,true,true,true,true]}})",
         R"({"devicePermissions":{"_0":{"audio":false,"clipboard":true,"console":true,"control":true,"files":true,"privateNetwork":true,"screen":false}}})"},
        {R"({"devicePermissions":{"_0":{"screen":false,"control":false,"clipboard":false,"files":false,"privateNetwork":false,"console":false}}})",
         R"({"devicePermissions":{"_0":{"audio":true,"clipboard":false,"console":false,"control":false,"files":false,"privateNetwork":false,"screen":false}}})"},
        {R"({"grantedMacs":{"_0":[["m","",[],[],false]]}})",
         R"({"grantedMacs":{"_0":[{"addresses":[],"hostKey":"","meshCandidates":[],"name":"m","ready":false}]}})"},
        {R"({"grantedMacs":{"_0":[["m","",[],[],null,null]]}})",
         R"({"grantedMacs":{"_0":[{"addresses":[],"hostKey":"","meshCandidates":[],"name":"m"}]}})"},
        {R"({"sshInfo":{"_0":["u",false,[],true]}})",
         R"({"sshInfo":{"_0":{"hostKeys":[],"keyInstalled":true,"remoteLogin":false,"username":"u"}}})"},
        {R"({"sshInfo":{"_0":["u",false,[],true,"","h"]}})",
         R"({"sshInfo":{"_0":{"hostKeys":[],"hostName":"h","keyInstalled":true,"problem":"","remoteLogin":false,"username":"u"}}})"},
        {R"({"prompts":{"_0":[["p","a","t","m",[],"OK",[]]]}})",
         R"({"prompts":{"_0":[{"app":"a","buttons":[],"defaultButton":"OK","fields":[],"id":"p","message":"m","title":"t"}]}})"},
        {R"({"menu":{"bundleID":"b","items":[[[],[],"k",true]]}})",
         R"({"menu":{"bundleID":"b","items":[{"enabled":true,"indexPath":[],"path":[],"shortcut":"k"}]}})"},
        {R"({"selectSource":{"_0":{"display":{"_0":0}}}})",
         R"({"selectSource":{"_0":{"display":{"_0":0}}}})"},
        {R"({"meshPeers":{"_0":[]}})", R"({"meshPeers":{"_0":[]}})"},
        {R"({"consoles":{"_0":[]}})", R"({"consoles":{"_0":[]}})"},
        // Bytes: one, two and three bytes carry two, one and no padding characters.
        {R"({"presenceKey":{"_0":"AQ=="}})", R"({"presenceKey":{"_0":"AQ=="}})"},
        {R"({"presenceKey":{"_0":"AQI="}})", R"({"presenceKey":{"_0":"AQI="}})"},
        {R"({"presenceKey":{"_0":"AQID"}})", R"({"presenceKey":{"_0":"AQID"}})"},
        {R"({"relayIntroductions":{"_0":[[],[]]}})",
         R"({"relayIntroductions":{"_0":{"relayFor":[],"relays":[]}}})"},
        // White space around the value.
        {" \n\t{\"goodbye\" : { } }\r\n ", R"({"goodbye":{}})"},
    };
    for (const Row& row : rows) EXPECT_EQ(reencoded(row.input), row.canonical) << row.input;
}

TEST(Message, UnknownCaseNameIsOtherAndIsWrittenBackUnchanged) {
    struct Row {
        std::string_view input;
        std::string_view name;
        std::string_view canonical;
    };
    const std::vector<Row> rows = {
        {R"({"futureCase":{"b":1,"a":[true,null,2.5,"x"]}})", "futureCase",
         R"({"futureCase":{"a":[true,null,2.5,"x"],"b":1}})"},
        {R"({"futureCase":5})", "futureCase", R"({"futureCase":5})"},
        {R"({"futureCase":null})", "futureCase", R"({"futureCase":null})"},
        {R"({"Ping":{"_0":1}})", "Ping", R"({"Ping":{"_0":1}})"},
        {R"({"":{}})", "", R"({"":{}})"},
        {R"({"goodbye ":{}})", "goodbye ", R"({"goodbye ":{}})"},
        {R"({ "x" : { "z" : 1.0 , "y" : -5 } })", "x", R"({"x":{"y":-5,"z":1.0}})"},
    };
    for (const Row& row : rows) {
        auto message = decode_message(row.input);
        ASSERT_TRUE(message) << message.error();
        const Other* other = message->get_if<Other>();
        ASSERT_NE(other, nullptr) << row.input;
        EXPECT_EQ(message->index(), wire_case_count);
        EXPECT_EQ(other->name, row.name);
        EXPECT_EQ(message_name(*message), row.name);
        EXPECT_TRUE(other->value == json::parse(row.input)->as_object().begin()->second);
        EXPECT_EQ(encode_message(*message), row.canonical);
    }
}

TEST(Message, UnknownStreamSourceAlternativeIsOtherWithTheWholePayload) {
    const std::vector<std::string_view> inputs = {
        R"({"selectSource":{"_0":{"application":{"_0":3}},"note":"kept","z":[1,2]}})",
        R"({"selectSource":{"_0":{"Display":{"_0":3}}}})",
        R"({"selectSource":{"_0":"tab"}})",
    };
    for (std::string_view input : inputs) {
        auto message = decode_message(input);
        ASSERT_TRUE(message) << message.error();
        const Other* other = message->get_if<Other>();
        ASSERT_NE(other, nullptr) << input;
        EXPECT_EQ(other->name, "selectSource");
        EXPECT_TRUE(other->value == json::parse(input)->as_object().begin()->second) << input;
        EXPECT_EQ(encode_message(*message), json::write(*json::parse(input)));
    }
}

TEST(Message, OtherBuiltByHandIsWrittenAsItsNameAndValue) {
    json::Object payload;
    payload.insert_or_assign("b", json::Value(std::uint64_t{2}));
    payload.insert_or_assign("a", json::Value("\t"));
    const WireMessage message = Other{"later", json::Value(std::move(payload))};
    EXPECT_EQ(encode_message(message), R"({"later":{"a":"\t","b":2}})");
}

TEST(MessageValue, DecodesTheOneEntryWithoutPrefixOrOther) {
    struct Row {
        std::string_view input;
        std::string_view error;
    };
    std::string unknown = "unknown variant `futureCase`, expected one of ";
    for (std::size_t i = 0; i < wire_case_count; ++i) {
        if (i > 0) unknown += ", ";
        unknown.append("`").append(wire_case_names[i]).append("`");
    }
    const std::vector<Row> rows = {
        {R"("goodbye")", "invalid type: unit variant, expected struct variant"},
        {R"("ping")", "invalid type: unit variant, expected struct variant"},
        {R"("futureCase")", unknown},
        {R"({"futureCase":{}})", unknown},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"goodbye":{},"ping":{"_0":1}})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"([])", "invalid type: sequence, expected string or map"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"({"ping":{}})", "missing field `_0`"},
        {R"({"goodbye":null})", "invalid type: null, expected struct variant"},
        {R"({"selectSource":{"_0":{"tab":{"_0":1}}}})",
         "unknown variant `tab`, expected `display` or `window`"},
    };
    for (const Row& row : rows) {
        auto value = json::parse(row.input);
        ASSERT_TRUE(value) << row.input;
        auto message = decode_message_value(std::move(*value));
        ASSERT_FALSE(message) << row.input;
        EXPECT_EQ(message.error().text(), row.error) << row.input;
    }
    auto goodbye = decode_message_value(std::move(*json::parse(R"({"goodbye":{}})")));
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(goodbye->holds<cases::Goodbye>());
}

TEST(MessageValue, UnknownCaseNameFromTextListsEveryName) {
    // Through the text decoder the same name becomes `Other`; the case-name list appears only
    // on the value path.
    auto value = decode_message_value(json::Value("Ping"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), json::DecodeError::Kind::unknown_variant);
    EXPECT_TRUE(
        value.error().text().starts_with("unknown variant `Ping`, expected one of `hello`, "
                                         "`welcome`, `pointerMove`,"));
    EXPECT_TRUE(value.error().text().ends_with("`presentGrant`, `notPaired`, `goodbye`"));
}

TEST(MessageValue, FoundInsideAnotherDocument) {
    auto page = json::parse(R"({"kind":"input","wire":{"typeText":{"_0":"hi"}}})");
    ASSERT_TRUE(page);
    const json::Value* wire = json_value_get(*page, "wire");
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(json_value_get(*page, "missing"), nullptr);
    EXPECT_EQ(json_value_get(json::Value("wire"), "wire"), nullptr);
    auto message = decode_message_value(json::Value(*wire));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get<cases::TypeText>().value, "hi");
}

TEST(MessageValue, TakesTheTextOverWithoutCopyingIt) {
    const std::string text(64 * 1024, 'x');
    json::Object payload;
    payload.insert_or_assign("_0", json::Value(text));
    json::Object envelope;
    envelope.insert_or_assign("clipboard", json::Value(std::move(payload)));
    json::Value value(std::move(envelope));
    const char* held =
        json_value_get(*json_value_get(value, "clipboard"), "_0")->as_string().data();

    auto message = decode_message_value(std::move(value));
    ASSERT_TRUE(message);
    const std::string& clipboard = message->get<cases::Clipboard>().value;
    EXPECT_EQ(clipboard, text);
    EXPECT_EQ(clipboard.data(), held);
}

std::string magnify_text(double scale) {
    return encode_message(cases::Magnify{scale});
}

TEST(MessageFloats, WholeNumbersBelowNineQuadrillionAreIntegers) {
    EXPECT_EQ(magnify_text(2.0), R"({"magnify":{"scale":2}})");
    EXPECT_EQ(magnify_text(2.5), R"({"magnify":{"scale":2.5}})");
    EXPECT_EQ(magnify_text(-3.0), R"({"magnify":{"scale":-3}})");
    EXPECT_EQ(magnify_text(-0.0), R"({"magnify":{"scale":0}})");
    EXPECT_EQ(magnify_text(9007199254740992.0), R"({"magnify":{"scale":9007199254740992.0}})");
    EXPECT_EQ(magnify_text(8999999999999999.0), R"({"magnify":{"scale":8999999999999999}})");
    EXPECT_EQ(magnify_text(-8999999999999999.0), R"({"magnify":{"scale":-8999999999999999}})");
    EXPECT_EQ(magnify_text(9e15), R"({"magnify":{"scale":9000000000000000.0}})");
    EXPECT_EQ(magnify_text(-9e15), R"({"magnify":{"scale":-9000000000000000.0}})");
    EXPECT_EQ(magnify_text(1e16), R"({"magnify":{"scale":1e16}})");
    EXPECT_EQ(magnify_text(std::numeric_limits<double>::quiet_NaN()),
              R"({"magnify":{"scale":null}})");
    EXPECT_EQ(magnify_text(std::numeric_limits<double>::infinity()),
              R"({"magnify":{"scale":null}})");
    EXPECT_EQ(magnify_text(-std::numeric_limits<double>::infinity()),
              R"({"magnify":{"scale":null}})");
}

TEST(MessageFloats, IntegersReadAsFloatsAndNonFiniteValuesDoNotReadBack) {
    auto two = decode_message(R"({"magnify":{"scale":2}})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->get<cases::Magnify>().scale, 2.0);
    auto big = decode_message(R"({"magnify":{"scale":18446744073709551615}})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->get<cases::Magnify>().scale, 18446744073709551615.0);
    auto negative = decode_message(R"({"magnify":{"scale":-9223372036854775808}})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->get<cases::Magnify>().scale, -9223372036854775808.0);

    const double inf = std::numeric_limits<double>::infinity();
    const std::string pointer = encode_message(cases::PointerMove{inf, 1.0});
    EXPECT_EQ(pointer, R"({"pointerMove":{"x":null,"y":1}})");
    EXPECT_EQ(decode_message(pointer).error(), "pointerMove: invalid type: null, expected f64");

    const std::string script =
        encode_message(cases::RunScript{"s", "k", "x", std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(script, R"({"runScript":{"id":"s","kind":"k","source":"x","timeoutSeconds":null}})");
    EXPECT_EQ(decode_message(script).error(), "runScript: invalid type: null, expected f64");

    // An optional float that is not finite is written as null and reads back as no value.
    const std::string welcome = encode_message(cases::Welcome{1, "m", {}, inf});
    EXPECT_EQ(
        welcome,
        R"({"welcome":{"accessExpires":null,"displays":[],"macName":"m","protocolVersion":1}})");
    auto back = decode_message(welcome);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<cases::Welcome>().access_expires, std::nullopt);
}

TEST(MessageText, EscapesExactlyQuotesBackslashesAndControlCharacters) {
    const std::string text = std::string("\t\"\\\x01\b\f\n\r\x1f\x7f/\xc3\xa9") + '\0';
    EXPECT_EQ(
        encode_message(cases::TypeText{text}),
        "{\"typeText\":{\"_0\":\"\\t\\\"\\\\\\u0001\\b\\f\\n\\r\\u001f\x7f/\xc3\xa9\\u0000\"}}");
    auto back = decode_message(encode_message(cases::TypeText{text}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<cases::TypeText>().value, text);
}

TEST(MessageText, CanonicalHelloHasSortedKeysAndNoWhiteSpace) {
    EXPECT_EQ(encode_message(cases::Hello{2, "Ana", "id-1"}),
              R"({"hello":{"deviceID":"id-1","deviceName":"Ana","protocolVersion":2}})");
    EXPECT_EQ(encode_message(cases::Goodbye{}), R"({"goodbye":{}})");
    EXPECT_EQ(encode_message(cases::ConsoleInput{"c", Bytes{1, 2, 3}}),
              R"({"consoleInput":{"_1":"AQID","id":"c"}})");
    EXPECT_EQ(encode_message(cases::SelectSource{{StreamSource::Alternative::display, 7}}),
              R"({"selectSource":{"_0":{"display":{"_0":7}}}})");
    EXPECT_EQ(encode_message(cases::DeviceAccessExpires{}), R"({"deviceAccessExpires":{}})");
    EXPECT_EQ(encode_message(cases::Pong{18446744073709551615u}),
              R"({"pong":{"_0":18446744073709551615}})");
}

TEST(MessageSyntax, ParseErrorsCarryTheReadersTextWithLineAndColumn) {
    for (std::string_view text :
         {"", "{\"goodbye\":{}} x", "{\"goodbye\":{}", "{\"a\" 1}", "{\n\"goodbye\":{},\n}"}) {
        auto message = decode_message(text);
        ASSERT_FALSE(message) << text;
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(message.error(), parsed.error().text());
        EXPECT_NE(message.error().find(" at line "), std::string::npos) << message.error();
    }
    EXPECT_TRUE(decode_message("").error().ends_with(" at line 1 column 0"));
}

TEST(MessageSyntax, NestingUpToTheDepthLimitParses) {
    // The message object is level 1 and its payload level 2; 125 arrays make 127 levels.
    auto nested = [](std::size_t arrays) {
        return "{\"later\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    auto deepest = decode_message(nested(126));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(encode_message(*deepest), nested(126));
    auto too_deep = decode_message(nested(127));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), json::parse(nested(127)).error().text());

    // The same limit inside a known case: skipped keys are parsed too.
    auto skipped = decode_message("{\"goodbye\":{\"x\":" + std::string(125, '[') +
                                  std::string(125, ']') + "}}");
    EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace lumenvale::proto
