#include "lumenvale-base/src/json.h"

#include "lumenvale-base/src/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace lumenvale::base::json {
namespace {

std::string parse_error(std::string_view text) {
    auto parsed = parse(text);
    if (parsed) return "parsed: " + write(*parsed);
    return parsed.error().text();
}

Number parse_number(std::string_view text) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text();
    EXPECT_TRUE(parsed && parsed->is_number()) << text;
    return parsed && parsed->is_number() ? parsed->as_number() : Number();
}

// --- numbers -----------------------------------------------------------------------------------

TEST(JsonNumbers, IntegerLiteralsKeepTheirKind) {
    EXPECT_EQ(parse_number("0"), Number::from_unsigned(0));
    EXPECT_EQ(parse_number("5"), Number::from_unsigned(5));
    EXPECT_EQ(parse_number("18446744073709551615"),
              Number::from_unsigned(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(parse_number("-1"), Number::from_signed(-1));
    EXPECT_EQ(parse_number("-9223372036854775808"),
              Number::from_signed(std::numeric_limits<std::int64_t>::min()));
}

TEST(JsonNumbers, IntegersOutsideBothRangesBecomeFloats) {
    const Number above = parse_number("18446744073709551616");
    ASSERT_TRUE(above.is_float());
    EXPECT_EQ(above.as_float(), 18446744073709551616.0);
    const Number below = parse_number("-9223372036854775809");
    ASSERT_TRUE(below.is_float());
    EXPECT_EQ(below.as_float(), -9223372036854775808.0);
    const Number huge = parse_number("123456789012345678901234567890");
    ASSERT_TRUE(huge.is_float());
    EXPECT_EQ(huge.as_float(), 1.2345678901234568e29);
}

TEST(JsonNumbers, MinusZeroIsAFloatThatKeepsItsSign) {
    const Number zero = parse_number("-0");
    ASSERT_TRUE(zero.is_float());
    EXPECT_TRUE(std::signbit(zero.as_float()));
    EXPECT_EQ(write(Value(zero)), "-0.0");
}

TEST(JsonNumbers, FractionOrExponentMakesAFloat) {
    EXPECT_EQ(parse_number("1.0"), Number::from_float(1.0));
    EXPECT_NE(parse_number("5.0"), parse_number("5"));
    EXPECT_EQ(parse_number("1e2"), Number::from_float(100.0));
    EXPECT_EQ(parse_number("1E+2"), Number::from_float(100.0));
    EXPECT_EQ(parse_number("-2.5e-3"), Number::from_float(-0.0025));
    EXPECT_EQ(parse_number("0.1"), Number::from_float(0.1));
    // Correct rounding of a value halfway between two floats and of the smallest subnormal.
    EXPECT_EQ(parse_number("9007199254740993"), Number::from_unsigned(9007199254740993));
    EXPECT_EQ(parse_number("9007199254740993.0"), Number::from_float(9007199254740992.0));
    EXPECT_EQ(parse_number("5e-324"), Number::from_float(5e-324));
    // Too small for a float reads as zero; too large is refused.
    EXPECT_EQ(parse_number("1e-400"), Number::from_float(0.0));
    EXPECT_EQ(parse_number("0e400"), Number::from_float(0.0));
}

TEST(JsonNumbers, MalformedAndOutOfRangeNumbersAreRefused) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1.7976931348623159e308]", "number out of range at line 1 column 23"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"0x10", "trailing characters at line 1 column 2"},
        {"NaN", "expected value at line 1 column 1"},
        {"Infinity", "expected value at line 1 column 1"},
        {"-Infinity", "invalid number at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// --- objects ---------------------------------------------------------------------------------

TEST(JsonObjects, KeysComeOutInByteOrderWithPrefixesFirst) {
    auto parsed = parse(R"({"b":1,"ab":2,"a":3,"":4,"B":5,"é":6,"z":7})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(write(*parsed), R"({"":4,"B":5,"a":3,"ab":2,"b":1,"z":7,"é":6})");
}

TEST(JsonObjects, KeysSharingTheirFirstEightBytesOrTrailingZeroBytesStillSortByEveryByte) {
    auto parsed = parse(
        R"({"abcdefgh1":1,"abcdefgh":2,"a\u0000":3,"a":4,"abcdefgh\u0000":5,"abcdefgh0zzzzzzzzz":6,)"
        R"("abcdefgi":7,"\u0000":8,"abcdefgh0":9,"a\u0000b":10,"é":11})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(write(*parsed),
              R"({"\u0000":8,"a":4,"a\u0000":3,"a\u0000b":10,"abcdefgh":2,"abcdefgh\u0000":5,)"
              R"("abcdefgh0":9,"abcdefgh0zzzzzzzzz":6,"abcdefgh1":1,"abcdefgi":7,"é":11})");
}

TEST(JsonObjects, ARepeatedKeyKeepsItsLastValue) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":1,"b":0,"a":3})", R"({"a":3,"b":0})"},
        {R"({"b":0,"a":1,"a":{"x":1,"x":[2]}})", R"({"a":{"x":[2]},"b":0})"},
        {R"({"hello":{"n":1},"hello":{"n":2}})", R"({"hello":{"n":2}})"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(write(*parsed), c.written) << c.text;
        EXPECT_EQ(parsed->as_object().size(), parse(c.written)->as_object().size());
    }
}

TEST(JsonObjects, InsertFindAndEraseKeepTheOrder) {
    Object object;
    object.insert_or_assign("b", Value(std::uint64_t{1}));
    object.insert_or_assign("a", Value("x"));
    object.insert_or_assign("ba", Value(true));
    object.insert_or_assign("b", Value(std::uint64_t{2}));
    EXPECT_EQ(write(Value(object)), R"({"a":"x","b":2,"ba":true})");
    ASSERT_NE(object.find("ba"), nullptr);
    EXPECT_TRUE(object.find("ba")->as_bool());
    EXPECT_EQ(object.find("c"), nullptr);
    EXPECT_TRUE(object.erase("a"));
    EXPECT_FALSE(object.erase("a"));
    EXPECT_EQ(write(Value(object)), R"({"b":2,"ba":true})");

    const Object built =
        Object::from_members({{"z", Value()}, {"y", Value(1.5)}, {"z", Value(false)}});
    EXPECT_EQ(write(Value(built)), R"({"y":1.5,"z":false})");
}

TEST(JsonObjects, ValueGetFindsMembersOfObjectsOnly) {
    const auto page = parse(R"({"wire":{"ping":{"_0":7}},"other":null})");
    ASSERT_TRUE(page);
    ASSERT_NE(json_value_get(*page, "wire"), nullptr);
    EXPECT_EQ(write(*json_value_get(*page, "wire")), R"({"ping":{"_0":7}})");
    ASSERT_NE(json_value_get(*page, "other"), nullptr);
    EXPECT_TRUE(json_value_get(*page, "other")->is_null());
    EXPECT_EQ(json_value_get(*page, "wir"), nullptr);
    EXPECT_EQ(json_value_get(Value(Array{Value("wire")}), "wire"), nullptr);
    EXPECT_EQ(json_value_get(Value("wire"), "wire"), nullptr);
}

// --- depth -----------------------------------------------------------------------------------

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepth, HundredTwentySevenLevelsParseAndTheNextIsRefused) {
    EXPECT_TRUE(parse(nested_arrays(127)));
    EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_error("\n  " + nested_arrays(200)),
              "recursion limit exceeded at line 2 column 130");

    std::string objects;
    for (int i = 0; i < 126; ++i) objects += R"({"a":)";
    objects += "[1]" + std::string(126, '}');
    EXPECT_TRUE(parse(objects));
    std::string deeper;
    for (int i = 0; i < 127; ++i) deeper += R"({"a":)";
    deeper += "[1]" + std::string(127, '}');
    EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 636");
}

// --- one text, two readers ------------------------------------------------------------------

// `parse` builds short and long texts in one pass of its own and leaves faults to the pull
// reader; the tree the pull reader builds token by token is the reference for both.
TEST(JsonParse, TreesAndErrorsAgreeWithThePullReaderForShortAndLongTexts) {
    std::string many_members = "{";
    for (int i = 40; i > 0; --i)
        many_members += "\"k" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
    many_members += "\"k3\":[{\"x\":1,\"x\":2}]}";
    // More members than the in-place sort takes: 37 keys, each keeping its last value.
    auto sorted = parse(many_members);
    ASSERT_TRUE(sorted) << sorted.error().text();
    EXPECT_EQ(sorted->as_object().size(), 37u);
    EXPECT_EQ(write(*sorted->as_object().find("k1")), "1");
    EXPECT_EQ(write(*sorted->as_object().find("k36")), "36");
    EXPECT_EQ(write(*sorted->as_object().find("k3")), R"([{"x":2}])");
    EXPECT_TRUE(std::is_sorted(sorted->as_object().begin(), sorted->as_object().end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    const std::string texts[] = {
        R"({"hello":{"deviceID":"6F1C2A9E-3B4D","protocolVersion":1,"scale":2.5,"dark":true}})",
        R"([1,-1,-0,0.5,1e3,-9223372036854775808,18446744073709551616,1e-400,"",null,false])",
        R"({"b":[[],{},[[]]],"a":"tab\there \u00e9 \ud83d\ude00 \"q\" \\ \/","b":"last"})",
        R"(["é ✓ 😀","abcdefghijklmnopqrstuvwxyz0123456789",{"abcdefghijklmnop":{"a":{}}}])",
        many_members,
        // faults: each is left to the reader, which names it
        "[1,2,]",
        R"({"a":1,})",
        R"({"a" 1})",
        "[1 2]",
        "[01]",
        "[1.]",
        "[1e400]",
        "[-]",
        R"(["\x"])",
        R"(["\ud800"])",
        "[\"\x01\"]",
        "[\"\xC3\"]",
        "[tru]",
        "[1]x",
        "{\"a\":",
        "[\"abc",
        std::string(128, '[') + std::string(128, ']'),
    };
    for (const auto& text : texts) {
        // The same text, then padded with white space past the size where parse counts the
        // elements first.
        for (const std::string& variant : {text, text + std::string(5000, ' ')}) {
            SCOPED_TRACE(text.substr(0, 60) + (variant.size() > text.size() ? " (long)" : ""));
            Reader reader{std::string_view(variant)};
            auto expected = read_value(reader);
            if (expected) {
                auto end = reader.next();
                if (!end) expected = std::unexpected(end.error());
            }
            auto parsed = parse(variant);
            ASSERT_EQ(parsed.has_value(), expected.has_value());
            if (parsed) {
                EXPECT_EQ(*parsed, *expected);
                EXPECT_EQ(write(*parsed), write(*expected));
            } else {
                EXPECT_EQ(parsed.error().text(), expected.error().text());
            }
        }
    }
}

// --- syntax ----------------------------------------------------------------------------------

TEST(JsonSyntax, ErrorsNameTheLineAndColumn) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, ]", "trailing comma at line 1 column 5"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1]\n x", "trailing characters at line 2 column 2"},
        {"{\"a\":\r\n\t[1,\r\n  x]}", "expected value at line 3 column 3"},
        {"/* note */ 1", "expected value at line 1 column 1"},
        {"1 // note", "trailing characters at line 1 column 3"},
        {"'a'", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
        {"\f1", "expected value at line 1 column 1"},             // not JSON white space
        {std::string("1\0", 2), "trailing characters at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonSyntax, WhiteSpaceAroundTheValueIsAllowed) {
    auto parsed = parse(" \t\r\n{ \"a\" : [ 1 , true , null ] } \n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write(*parsed), R"({"a":[1,true,null]})");
}

// --- strings ---------------------------------------------------------------------------------

TEST(JsonStrings, EscapesAndSurrogatePairsDecode) {
    const struct {
        const char* text;
        std::string decoded;
    } cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("x\uDBFF\uDFFFy")", "x\xF4\x8F\xBF\xBFy"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        EXPECT_EQ(parsed->as_string(), c.decoded) << c.text;
    }
}

TEST(JsonStrings, BadEscapesLoneSurrogatesAndBadUtf8AreRefused) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\uD800")", "lone surrogate in hex escape at line 1 column 8"},
        {R"("\uDC00")", "lone surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone surrogate in hex escape at line 1 column 13"},
        {R"("\uD800x")", "lone surrogate in hex escape at line 1 column 8"},
        {R"("\uD800\uD800")", "lone surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},          // overlong
        {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 3"},      // overlong
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // > U+10FFFF
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},          // cut short
        {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"[\"abcdefghijklmnop\xF8qrstuvwxyz\"]", "invalid unicode code point at line 1 column 19"},
        {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonWriter, EscapesExactlyQuoteBackslashAndControlCharacters) {
    const struct {
        std::string text;
        const char* written;
    } cases[] = {
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01", R"("\u0001")"},
        {"\x1f\x0b", R"("\u001f\u000b")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        {"a/b", R"("a/b")"},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
        {"tab\there, 1\x01 and \xC3\xA9", "\"tab\\there, 1\\u0001 and \xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(write(Value(c.text)), c.written);
}

TEST(JsonWriter, InvalidUtf8IsReplacedWithTheReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\xFF"
         "b",
         "\"a" + fffd + "b\""},
        {"\xE2\x82", "\"" + fffd + "\""},  // cut short: one replacement
        {"\xE2\x82x", "\"" + fffd + "x\""},
        {"\xF0\x9F\x98", "\"" + fffd + "\""},
        {"\xC0\x80", "\"" + fffd + fffd + "\""},             // overlong: two stray bytes
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // an encoded surrogate
        {"ok\x80\x80ok", "\"ok" + fffd + fffd + "ok\""},
        {"0123456789abcdef\x80", "\"0123456789abcdef" + fffd + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(Value(c.text)), c.written);
        EXPECT_TRUE(parse(write(Value(c.text))));  // what is written always reads back
    }
    Object object;
    object.insert_or_assign("k\xFF", Value(std::uint64_t{1}));
    EXPECT_EQ(write(Value(object)), "{\"k" + fffd + "\":1}");
}

// --- writer ----------------------------------------------------------------------------------

TEST(JsonWriter, WritesCompactly) {
    Object inner;
    inner.insert_or_assign("protocolVersion", Value(std::uint64_t{1}));
    inner.insert_or_assign("deviceName", Value("Pad"));
    inner.insert_or_assign("deviceID", Value("x"));
    Object outer;
    outer.insert_or_assign("hello", Value(std::move(inner)));
    EXPECT_EQ(write(Value(outer)),
              R"({"hello":{"deviceID":"x","deviceName":"Pad","protocolVersion":1}})");

    const Value scalars(
        Array{Value(), Value(true), Value(false), Value(std::numeric_limits<std::uint64_t>::max()),
              Value(std::numeric_limits<std::int64_t>::min()), Value(std::int32_t{-5}), Value(5.0),
              Value(std::nan("")), Value(-HUGE_VAL), Value(Array{}), Value(Object{})});
    EXPECT_EQ(write(scalars),
              "[null,true,false,18446744073709551615,-9223372036854775808,-5,5.0,null,null,[],{}]");

    std::string out = "x";
    write_to(Value("y"), out);
    EXPECT_EQ(out, "x\"y\"");
}

TEST(JsonWriter, FloatSpelling) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},  // 2^53
        {8999999999999999.0, "8999999999999999.0"},  // 9e15 - 1
        {9e15, "9000000000000000.0"},
        {-9e15, "-9000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {-1e100, "-1e100"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.001, "0.001"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.2345e-7, "1.2345e-7"},
        {-3.25e-10, "-3.25e-10"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.text) << c.value;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(write(Value(c.value)), c.text);
            EXPECT_EQ(parse_number(c.text), Number::from_float(c.value)) << c.text;
        }
    }
}

TEST(JsonWriter, ParsedTextIsWrittenBackWithoutWhiteSpace) {
    const std::string text = R"({ "hello" : { "protocolVersion" : 1, "deviceName" : "Ipad \u00e9\n",
        "deviceID" : "ABC", "scale" : -2.50, "big" : 1E3, "list" : [ 0, -1, [ ], { } ] } })";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(write(*parsed),
              "{\"hello\":{\"big\":1000.0,\"deviceID\":\"ABC\",\"deviceName\":\"Ipad \xC3\xA9\\n\","
              "\"list\":[0,-1,[],{}],\"protocolVersion\":1,\"scale\":-2.5}}");
}

// Texts are held in place up to 14 bytes and on the heap from 15: every length on both sides of
// that line reads, copies, moves, compares and writes alike, and taking a long text out keeps
// its buffer.
TEST(JsonValues, TextsOnBothSidesOfTheInPlaceLimit) {
    for (std::size_t length = 0; length <= 40; ++length) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        const std::string quoted = "\"" + text + "\"";
        auto parsed = parse("[" + quoted + ",{" + quoted + ":" + quoted + "}]");
        ASSERT_TRUE(parsed);
        const Array& array = parsed->as_array();
        ASSERT_EQ(array.size(), 2u);
        EXPECT_EQ(array[0].as_string(), text);
        EXPECT_EQ(array[1].as_object().begin()->first.view(), text);
        EXPECT_EQ(write(*parsed), "[" + quoted + ",{" + quoted + ":" + quoted + "}]");

        Value copy = *parsed;
        EXPECT_EQ(copy, *parsed);
        Value moved = std::move(copy);
        EXPECT_TRUE(copy.is_null());
        EXPECT_EQ(moved, *parsed);
        copy = moved;  // assigning over a null value
        moved = Value(text + "!");
        EXPECT_NE(moved, copy);

        Value held(text);
        const char* buffer = held.as_string().data();
        const std::string taken = held.take_string();
        EXPECT_EQ(taken, text);
        EXPECT_TRUE(held.is_null());
        if (length > 15) {  // beyond what a std::string holds in place
            EXPECT_EQ(taken.data(), buffer);
        }
    }
}

TEST(JsonValues, ArraysGrowAndObjectsKeepOrderWhateverTheyHold) {
    Array array;
    for (int i = 0; i < 1000; ++i)
        array.emplace_back(i % 3 == 0 ? Value(std::string(20, 'a' + i % 26)) : Value(i));
    Array copy = array;
    EXPECT_EQ(copy, array);
    EXPECT_EQ(copy.size(), 1000u);
    EXPECT_EQ(copy[998], Value(998));
    EXPECT_EQ(copy[3].as_string(), std::string(20, 'd'));

    Object object;
    for (int i = 99; i >= 0; --i) {
        object.insert_or_assign("key " + std::to_string(i), Value(Array{Value(i), Value("v")}));
    }
    EXPECT_EQ(object.size(), 100u);
    std::string previous;
    for (const auto& [key, value] : object) {
        EXPECT_LT(previous, key.view());
        previous = key.str();
        EXPECT_EQ(value.as_array().size(), 2u);
    }
    EXPECT_TRUE(object.erase("key 50"));
    EXPECT_FALSE(object.erase("key 50"));
    EXPECT_EQ(object.size(), 99u);
    EXPECT_EQ(object.find("key 7")->as_array()[0], Value(7));
    const Object copied = object;
    EXPECT_EQ(copied, object);
}

}  // namespace
}  // namespace lumenvale::base::json
