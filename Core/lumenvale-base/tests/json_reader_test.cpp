#include "lumenvale-base/src/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenvale::base::json {
namespace {

// Each token as a short text, with the position where it ends.
std::vector<std::string> tokens(Reader& reader, bool with_positions) {
    std::vector<std::string> out;
    for (;;) {
        auto token = reader.next();
        if (!token) {
            out.push_back("error " + token.error().text());
            return out;
        }
        std::string item;
        switch (*token) {
            case Token::begin_object:
                item = "{";
                break;
            case Token::end_object:
                item = "}";
                break;
            case Token::begin_array:
                item = "[";
                break;
            case Token::end_array:
                item = "]";
                break;
            case Token::key:
                item = "key " + std::string(reader.text());
                break;
            case Token::string:
                item = "string " + std::string(reader.text());
                break;
            case Token::number:
                item = "number " + write(Value(reader.number()));
                break;
            case Token::boolean:
                item = reader.boolean() ? "true" : "false";
                break;
            case Token::null:
                item = "null";
                break;
            case Token::end_of_text:
                item = "end";
                break;
        }
        if (with_positions) {
            const Position at = reader.position();
            item += " @" + std::to_string(at.line) + ":" + std::to_string(at.column);
        }
        out.push_back(item);
        if (*token == Token::end_of_text) return out;
    }
}

TEST(JsonReader, TokensCarryTheirEndPositions) {
    Reader reader(
        "{\"a\\n\": [1, -2.5, \"x\"],\n \"b\" : {\"c\": null, \"d\": true}, \"e\": false}\n");
    EXPECT_EQ(tokens(reader, true),
              (std::vector<std::string>{"{ @1:1", "key a\n @1:6", "[ @1:9", "number 1 @1:10",
                                        "number -2.5 @1:16", "string x @1:21", "] @1:22",
                                        "key b @2:4", "{ @2:8", "key c @2:11", "null @2:17",
                                        "key d @2:22", "true @2:28", "} @2:29", "key e @2:34",
                                        "false @2:41", "} @2:42", "end @3:0"}));
}

TEST(JsonReader, PeekShowsTheNextTokenWithoutTakingIt) {
    Reader reader(R"([ "s", 7 ])");
    ASSERT_EQ(*reader.next(), Token::begin_array);
    EXPECT_EQ(reader.depth(), 1u);
    ASSERT_EQ(*reader.peek(), Token::string);
    EXPECT_EQ(reader.text(), "s");
    EXPECT_EQ(reader.position(), (Position{1, 1}));  // still after '['
    ASSERT_EQ(*reader.peek(), Token::string);
    ASSERT_EQ(*reader.next(), Token::string);
    EXPECT_EQ(reader.text(), "s");
    EXPECT_EQ(reader.token_start(), (Position{1, 2}));
    EXPECT_EQ(reader.position(), (Position{1, 5}));
    ASSERT_EQ(*reader.next(), Token::number);
    ASSERT_EQ(*reader.peek(), Token::end_array);
    EXPECT_EQ(reader.depth(), 1u);
    ASSERT_EQ(*reader.next(), Token::end_array);
    EXPECT_EQ(reader.depth(), 0u);
    EXPECT_EQ(*reader.next(), Token::end_of_text);
}

TEST(JsonReader, SkipValueChecksSyntaxAndDepth) {
    Reader reader(R"({"skip": [1, {"x": [true, null]}, "s"], "keep": 2})");
    ASSERT_EQ(*reader.next(), Token::begin_object);
    ASSERT_EQ(*reader.next(), Token::key);
    ASSERT_TRUE(reader.skip_value());
    ASSERT_EQ(*reader.next(), Token::key);
    EXPECT_EQ(reader.text(), "keep");
    ASSERT_TRUE(reader.skip_value());
    EXPECT_EQ(*reader.next(), Token::end_object);
    EXPECT_EQ(*reader.next(), Token::end_of_text);

    Reader broken(R"({"skip": [1, {"x" 1}]})");
    ASSERT_TRUE(broken.next());
    ASSERT_TRUE(broken.next());
    EXPECT_EQ(broken.skip_value().error().text(), "expected `:` at line 1 column 19");

    const std::string deep = "[" + std::string(127, '[') + std::string(127, ']') + "]";
    Reader too_deep(deep);
    ASSERT_TRUE(too_deep.next());
    EXPECT_EQ(too_deep.skip_value().error().text(),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, AnErrorSticks) {
    Reader reader("[1 2]");
    ASSERT_TRUE(reader.next());
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.next().error().text(), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(reader.peek().error().text(), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(reader.next().error().text(), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonReader, StringsWithoutEscapesAndLongStringsRead) {
    const std::string long_text(70000, 'A');
    const std::string text = "[\"" + long_text + "\",\"" + long_text + "\\u00e9\"]";
    Reader reader(text);
    ASSERT_TRUE(reader.next());
    ASSERT_EQ(*reader.next(), Token::string);
    EXPECT_EQ(reader.text(), long_text);
    ASSERT_EQ(*reader.next(), Token::string);
    EXPECT_EQ(reader.text(), long_text + "\xC3\xA9");
}

TEST(JsonReader, WalksAValueTreeInKeyOrder) {
    auto value = parse(R"({"b": [1, "x"], "a": {"c": null}, "d": false})");
    ASSERT_TRUE(value);
    Reader reader(*value);
    EXPECT_TRUE(reader.walks_value());
    EXPECT_EQ(
        tokens(reader, false),
        (std::vector<std::string>{"{", "key a", "{", "key c", "null", "}", "key b", "[", "number 1",
                                  "string x", "]", "key d", "false", "}", "end"}));

    Reader skipping(*value);
    ASSERT_TRUE(skipping.next());
    ASSERT_TRUE(skipping.next());
    ASSERT_TRUE(skipping.skip_value());
    ASSERT_EQ(*skipping.next(), Token::key);
    EXPECT_EQ(skipping.text(), "b");
    ASSERT_EQ(*skipping.next(), Token::begin_array);
    EXPECT_EQ(skipping.array_size(), 2u);
}

TEST(JsonReader, ValidatesUtf8) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xB0\x80"));
    EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
}

}  // namespace
}  // namespace lumenvale::base::json
