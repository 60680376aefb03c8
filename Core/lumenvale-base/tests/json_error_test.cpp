#include "lumenvale-base/src/json_error.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace lumenvale::base::json {
namespace {

TEST(JsonErrorTexts, FoundItemsAreDescribedInOneStyle) {
    const struct {
        Unexpected found;
        const char* text;
    } cases[] = {
        {Unexpected::null(), "null"},
        {Unexpected::boolean(true), "boolean `true`"},
        {Unexpected::boolean(false), "boolean `false`"},
        {Unexpected::number(Number::from_unsigned(70000)), "integer `70000`"},
        {Unexpected::number(Number::from_signed(-5)), "integer `-5`"},
        {Unexpected::number(Number::from_unsigned(std::numeric_limits<std::uint64_t>::max())),
         "integer `18446744073709551615`"},
        {Unexpected::number(Number::from_float(1.0)), "floating point `1.0`"},
        {Unexpected::number(Number::from_float(1.5)), "floating point `1.5`"},
        {Unexpected::number(Number::from_float(1e16)), "floating point `1e16`"},
        {Unexpected::string("display"), "string \"display\""},
        {Unexpected::string(""), "string \"\""},
        {Unexpected::string("a\"b\\c\td\re\nf"), "string \"a\\\"b\\\\c\\td\\re\\nf\""},
        {Unexpected::string(std::string("\0\x01\x7F", 3)), "string \"\\0\\u{1}\\u{7f}\""},
        {Unexpected::string("\xC2\x85\xE2\x80\xA8\xC3\xA9/"),
         "string \"\\u{85}\\u{2028}\xC3\xA9/\""},
        {Unexpected::string("x\xFF"), "string \"x\xEF\xBF\xBD\""},
        {Unexpected::sequence(), "sequence"},
        {Unexpected::map(), "map"},
        {Unexpected::unit_variant(), "unit variant"},
        {Unexpected::of(Value()), "null"},
        {Unexpected::of(Value(Array{})), "sequence"},
        {Unexpected::of(Value(Object{})), "map"},
        {Unexpected::of(Value(std::int64_t{-1})), "integer `-1`"},
        {Unexpected::of(Value(2.5)), "floating point `2.5`"},
        {Unexpected::of(Value("ping")), "string \"ping\""},
        {Unexpected::of(Value(true)), "boolean `true`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.found.text(), c.text);
}

TEST(JsonErrorTexts, EachKindComposesItsText) {
    const std::array<std::string_view, 0> none{};
    const std::array<std::string_view, 1> one{"me"};
    const std::array<std::string_view, 2> two{"me", "state"};
    const std::array<std::string_view, 3> three{"name", "deviceKey", "networkKey"};
    const std::array<std::string_view, 2> sources{"display", "window"};
    const struct {
        DecodeError error;
        DecodeError::Kind kind;
        const char* text;
    } cases[] = {
        {DecodeError::invalid_type(Unexpected::null(), "a string"), DecodeError::Kind::invalid_type,
         "invalid type: null, expected a string"},
        {DecodeError::invalid_type(Unexpected::number(Number::from_float(1.0)), "u16"),
         DecodeError::Kind::invalid_type, "invalid type: floating point `1.0`, expected u16"},
        {DecodeError::invalid_type(Unexpected::unit_variant(), "struct variant"),
         DecodeError::Kind::invalid_type, "invalid type: unit variant, expected struct variant"},
        {DecodeError::invalid_value(Unexpected::number(Number::from_unsigned(70000)), "u16"),
         DecodeError::Kind::invalid_value, "invalid value: integer `70000`, expected u16"},
        {DecodeError::invalid_value(Unexpected::map(), "map with a single key"),
         DecodeError::Kind::invalid_value, "invalid value: map, expected map with a single key"},
        {DecodeError::invalid_length(1, "struct PeerEntry with 9 elements"),
         DecodeError::Kind::invalid_length,
         "invalid length 1, expected struct PeerEntry with 9 elements"},
        {DecodeError::missing_field("public_key"), DecodeError::Kind::missing_field,
         "missing field `public_key`"},
        {DecodeError::missing_field("_0"), DecodeError::Kind::missing_field, "missing field `_0`"},
        {DecodeError::duplicate_field("owners"), DecodeError::Kind::duplicate_field,
         "duplicate field `owners`"},
        {DecodeError::unknown_field("x", none), DecodeError::Kind::unknown_field,
         "unknown field `x`, there are no fields"},
        {DecodeError::unknown_field("x", one), DecodeError::Kind::unknown_field,
         "unknown field `x`, expected `me`"},
        {DecodeError::unknown_field("note", two), DecodeError::Kind::unknown_field,
         "unknown field `note`, expected `me` or `state`"},
        {DecodeError::unknown_field("note", three), DecodeError::Kind::unknown_field,
         "unknown field `note`, expected one of `name`, `deviceKey`, `networkKey`"},
        {DecodeError::unknown_variant("screen", sources), DecodeError::Kind::unknown_variant,
         "unknown variant `screen`, expected `display` or `window`"},
        {DecodeError::unknown_variant("x", three), DecodeError::Kind::unknown_variant,
         "unknown variant `x`, expected one of `name`, `deviceKey`, `networkKey`"},
        {DecodeError::unknown_variant("x", none), DecodeError::Kind::unknown_variant,
         "unknown variant `x`, there are no variants"},
        {DecodeError::custom("wrong length"), DecodeError::Kind::custom, "wrong length"},
        {DecodeError::syntax(ParseError{"trailing characters", 1, 3}), DecodeError::Kind::syntax,
         "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
    }
}

TEST(JsonErrorTexts, ThePositionIsAddedOnceAndTheInnermostWins) {
    DecodeError error = DecodeError::custom("not lowercase hex");
    EXPECT_FALSE(error.has_position());
    error.at(3, 17);
    error.at(1, 2);
    EXPECT_TRUE(error.has_position());
    EXPECT_EQ(error.description(), "not lowercase hex");
    EXPECT_EQ(error.text(), "not lowercase hex at line 3 column 17");
    EXPECT_EQ(ParseError({"EOF while parsing a value", 1, 0}).text(),
              "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace lumenvale::base::json
