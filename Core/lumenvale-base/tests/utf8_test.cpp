#include "lumenvale-base/src/utf8.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/tests/support/utf8_cases.h"

namespace lumenvale::base {
namespace {

using testing::ill_formed_utf8;
using testing::well_formed_utf8;

// The parts joined (g++ 12 at -O3 reports a false overlap in `"text" + std::string`).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out.append(part);
    return out;
}

// Each ill-formed sequence alone and between ASCII letters.
std::string inside(std::string_view bytes) {
    return cat({"a", bytes, "b"});
}

TEST(Utf8, IllFormedSequencesAreRefusedAndReplacedPartByPart) {
    for (const auto& c : ill_formed_utf8) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(utf8::is_valid(c.bytes));
        EXPECT_FALSE(utf8::is_valid(inside(c.bytes)));
        EXPECT_EQ(utf8::decode(c.bytes, 0).length, 0u);
        EXPECT_EQ(utf8::make_valid(c.bytes), c.made_valid);
        EXPECT_EQ(utf8::make_valid(inside(c.bytes)), cat({"a", c.made_valid, "b"}));
        EXPECT_TRUE(utf8::is_valid(utf8::make_valid(c.bytes)));
        EXPECT_FALSE(utf8::utf8_to_utf16_strict(inside(c.bytes)));
        // The lossy UTF-16 form replaces exactly the parts make_valid replaces.
        EXPECT_EQ(utf8::utf8_to_utf16(inside(c.bytes)),
                  utf8::utf8_to_utf16_strict(cat({"a", c.made_valid, "b"})));
    }
}

TEST(Utf8, ConvertsToAndFromUtf16) {
    struct Case {
        const char* what;
        std::string_view utf8;
        std::u16string_view utf16;
    };
    const Case cases[] = {
        {"ASCII", "ok", u"ok"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"the last code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf8::utf8_to_utf16_strict(c.utf8), std::u16string(c.utf16));
        EXPECT_EQ(utf8::utf16_to_utf8(c.utf16, true), std::string(c.utf8));
    }

    // Unpaired surrogates: U+FFFD each, or a refusal when strict.
    const std::pair<std::u16string_view, std::string_view> unpaired[] = {
        {u"a\xD83D", "a\xEF\xBF\xBD"},
        {u"\xDE00"
         u"b",
         "\xEF\xBF\xBD"
         "b"},
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& [units, lossy] : unpaired) {
        EXPECT_EQ(utf8::utf16_to_utf8(units, false), std::string(lossy));
        EXPECT_FALSE(utf8::utf16_to_utf8(units, true));
    }
}

TEST(Utf8, WellFormedBoundariesDecodeAndStayAsTheyAre) {
    for (const auto& c : well_formed_utf8) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(utf8::is_valid(c.bytes));
        const utf8::Decoded decoded = utf8::decode(c.bytes, 0);
        EXPECT_EQ(decoded.length, c.bytes.size());
        EXPECT_EQ(decoded.code_point, c.code_point);
        EXPECT_EQ(utf8::make_valid(inside(c.bytes)), inside(c.bytes));
        char encoded[4];
        EXPECT_EQ(std::string_view(encoded, utf8::encode(c.code_point, encoded)), c.bytes);
    }
}

// The JSON reader refuses a string holding any ill-formed sequence, and the writer replaces
// each ill-formed part exactly as make_valid does.
TEST(Utf8, JsonReaderRefusesAndWriterReplacesEveryIllFormedSequence) {
    for (const auto& c : ill_formed_utf8) {
        SCOPED_TRACE(c.what);
        const auto parsed = json::parse(cat({"\"", inside(c.bytes), "\""}));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "invalid unicode code point");
        // As a key, too.
        EXPECT_FALSE(json::parse(cat({"{\"", c.bytes, "\":1}"})));
        std::string written;
        json::write_string_to(inside(c.bytes), written);
        EXPECT_EQ(written, cat({"\"a", c.made_valid, "b\""}));
    }
    for (const auto& c : well_formed_utf8) {
        SCOPED_TRACE(c.what);
        const auto parsed = json::parse(cat({"\"", c.bytes, "\""}));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->as_string(), c.bytes);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverIllFormedBytes) {
    struct Row {
        std::string_view text, trimmed;
    };
    const Row rows[] = {
        {" \t\n x \r\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0 and U+3000
        {"\xE2\x80\xA8x y\xC2\x85", "x y"},          // U+2028, inner space kept, U+0085
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces are not spaces
        {"\xF8\x80\x80\xA0x", "\xF8\x80\x80\xA0x"},  // nor a space behind a five-byte lead
        {"x \xA0", "x \xA0"},                        // a lone continuation byte is not one
        {"   ", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utf8::trim_white_space(row.text), row.trimmed) << row.text;
    }
}

}  // namespace
}  // namespace lumenvale::base
