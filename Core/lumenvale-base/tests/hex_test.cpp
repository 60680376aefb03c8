#include "lumenvale-base/src/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace lumenvale::base {
namespace {

const std::string key_digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff";

ByteArray<32> expected_key() {
    ByteArray<32> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
    key[31] = 0xff;
    return key;
}

std::string upper(std::string text) {
    for (auto& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(Hex, ParseHexKeyIsForgiving) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"64 lower-case digits", key_digits, true},
        {"64 upper-case digits", upper(key_digits), true},
        {"spaces around", "  " + key_digits + " ", true},
        {"CR LF after", key_digits + "\r\n", true},
        {"tab before", "\t" + key_digits, true},
        {"no-break and ideographic spaces", "\xc2\xa0" + key_digits + "\xe3\x80\x80", true},
        {"line separator after", key_digits + "\xe2\x80\xa8", true},
        {"63 digits", key_digits.substr(0, 63), false},
        {"65 digits", key_digits + "0", false},
        {"empty", "", false},
        {"a g inside", key_digits.substr(0, 10) + "g" + key_digits.substr(11), false},
        {"space inside", key_digits.substr(0, 10) + " " + key_digits.substr(11), false},
        {"sign in front", std::string("+").append(key_digits, 1), false},
        {"zero width space is not white space", "\xe2\x80\x8b" + key_digits, false},
    };
    // Each character just outside a digit range, a NUL and a byte above ASCII, in the middle.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char c : std::string("/:@G`g\0\xb0", 8)) {
        std::string text = key_digits;
        text[33] = c;
        all.push_back({"a character next to a digit range", text, false});
    }
    for (const auto& c : all) {
        const auto key = parse_hex_key(c.text);
        EXPECT_EQ(key.has_value(), c.accepted) << c.name;
        if (key) {
            EXPECT_EQ(*key, expected_key()) << c.name;
        }
        const auto secret = parse_hex_secret_key(c.text);
        EXPECT_EQ(secret.has_value(), c.accepted) << c.name;
        if (secret) {
            EXPECT_TRUE(equal_constant_time(secret->view(), expected_key())) << c.name;
        }
    }
}

TEST(Hex, LowercaseKeyCheckIsStrict) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // null when accepted
    };
    const Case cases[] = {
        {"64 lower-case digits", key_digits, nullptr},
        {"upper case", upper(key_digits), "not lowercase hex"},
        {"one upper-case letter", key_digits.substr(0, 63) + "F", "not lowercase hex"},
        {"62 digits", key_digits.substr(0, 62), "wrong length"},
        {"63 digits", key_digits.substr(0, 63), "wrong length"},
        {"65 digits", key_digits + "0", "wrong length"},
        {"space around", std::string(" ").append(key_digits, 1), "not lowercase hex"},
        {"trailing line feed", key_digits + "\n", "wrong length"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char c : std::string("/:@AFG`g\0\xb0", 10)) {
        std::string text = key_digits;
        text[33] = c;
        all.push_back({"a character next to a digit range", text, "not lowercase hex"});
    }
    for (const auto& c : all) {
        const auto key = parse_lowercase_hex_key(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(key.has_value()) << c.name;
            EXPECT_EQ(*key, expected_key());
        } else {
            ASSERT_FALSE(key.has_value()) << c.name;
            EXPECT_EQ(key.error(), c.error) << c.name;
        }
    }
}

// The strict check for other sizes, down to none at all.
TEST(Hex, LowercaseHexOfAnySize) {
    EXPECT_TRUE(parse_lowercase_hex("", MutableByteView{}));
    EXPECT_EQ(parse_lowercase_hex("0", MutableByteView{}).error(), "wrong length");
    const auto id = parse_lowercase_hex<3>("00ff7a");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, (ByteArray<3>{0x00, 0xff, 0x7a}));
    EXPECT_EQ(parse_lowercase_hex<3>("00FF7a").error(), "not lowercase hex");
    EXPECT_EQ(parse_lowercase_hex<3>("00ff7").error(), "wrong length");
}

TEST(Hex, KeyListReadsJsonArraysOfStrictKeys) {
    const std::string other = std::string(63, '0') + "1";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> error;  // none when accepted
    };
    const std::string not_an_array =
        "invalid type: string \"" + key_digits + "\", expected a sequence";
    const Case cases[] = {
        {"two keys", "[\"" + key_digits + "\",\"" + other + "\"]", std::nullopt},
        {"empty list", "[]", std::nullopt},
        {"upper-case key", "[\"" + upper(key_digits) + "\"]", "not lowercase hex"},
        {"62 digits", "[\"" + key_digits.substr(0, 62) + "\"]", "wrong length"},
        {"65 digits", "[\"" + key_digits + "0\"]", "wrong length"},
        {"spaces around a key", "[\" " + key_digits.substr(2) + " \"]", "not lowercase hex"},
        {"not an array", "\"" + key_digits + "\"", not_an_array},
        {"an object", "{}", "invalid type: map, expected a sequence"},
        {"null", "null", "invalid type: null, expected a sequence"},
        {"a number inside", "[\"" + key_digits + "\",7]",
         "invalid type: integer `7`, expected a string"},
        {"second element bad", "[\"" + key_digits + "\",\"ab\"]", "wrong length"},
    };
    for (const auto& c : cases) {
        const auto value = json::parse(c.json);
        ASSERT_TRUE(value.has_value()) << c.name;
        const auto keys = parse_hex_key_list(*value);
        if (!c.error) {
            ASSERT_TRUE(keys.has_value()) << c.name << ": " << keys.error().text();
            EXPECT_EQ(keys->size(), value->as_array().size()) << c.name;
            if (!keys->empty()) {
                EXPECT_EQ((*keys)[0], expected_key());
                EXPECT_EQ(key_to_hex((*keys)[1]), other);
            }
        } else {
            ASSERT_FALSE(keys.has_value()) << c.name;
            EXPECT_EQ(keys.error().text(), *c.error) << c.name;
        }
    }
}

TEST(Hex, KeyListReadFromTextNamesWhereItFailed) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"upper-case key", "[\"" + upper(key_digits) + "\"]",
         "not lowercase hex at line 1 column 67"},
        {"second element short", "[\"" + key_digits + "\",\n \"ab\"]",
         "wrong length at line 2 column 5"},
        {"a number inside", "[\"" + key_digits + "\", 7]",
         "invalid type: integer `7`, expected a string at line 1 column 70"},
        {"an object", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto keys = json::read_text(c.json, &read_hex_key_list);
        ASSERT_FALSE(keys.has_value()) << c.name;
        EXPECT_EQ(keys.error().text(), c.error) << c.name;
    }
    const auto keys = json::read_text(" [ \"" + key_digits + "\" ] ", &read_hex_key_list);
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0], expected_key());
}

TEST(Hex, KeyToHexWritesLowerCase) {
    EXPECT_EQ(key_to_hex(expected_key()), key_digits);
    std::array<char, 64> buffer;
    key_to_hex(expected_key(), buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), key_digits);
}

}  // namespace
}  // namespace lumenvale::base
