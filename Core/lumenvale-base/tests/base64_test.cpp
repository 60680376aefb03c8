#include "lumenvale-base/src/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace lumenvale::base {
namespace {

struct Encoded {
    std::string bytes;
    std::string standard;
    std::string url_safe;
};

// RFC 4648 section 10, plus the two symbols where the alphabets differ.
const Encoded encodings[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xff\xfe\xfd\xfc", "//79/A==", "__79_A"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
    for (const auto& e : encodings) {
        EXPECT_EQ(base64_encode(as_bytes(e.bytes)), e.standard);
        EXPECT_EQ(base64url_encode(as_bytes(e.bytes)), e.url_safe);
        const auto standard = base64_decode(e.standard);
        ASSERT_TRUE(standard.has_value()) << e.standard << ": " << standard.error();
        EXPECT_EQ(as_text(*standard), e.bytes);
        const auto url_safe = base64url_decode(e.url_safe);
        ASSERT_TRUE(url_safe.has_value()) << e.url_safe << ": " << url_safe.error();
        EXPECT_EQ(as_text(*url_safe), e.bytes);
    }
}

struct Refusal {
    std::string text;
    std::string error;
};

TEST(Base64, StandardFormIsReadStrictly) {
    const Refusal refusals[] = {
        {"AA", "Invalid padding"},  // padding missing
        {"Zm8", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"AA===", "Invalid padding"},
        {"AAAA=", "Invalid padding"},
        {"=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"A", "Encoded text cannot have a 6-bit remainder."},
        {"A===", "Encoded text cannot have a 6-bit remainder."},
        {"AAAAA", "Encoded text cannot have a 6-bit remainder."},
        {"AA==AA==", "Invalid byte 61, offset 2."},  // padding in the middle
        {"AAA=A", "Invalid byte 61, offset 3."},
        {"Zm 9v", "Invalid byte 32, offset 2."},
        {"Zm9v\n", "Invalid byte 10, offset 4."},
        {"Zg==\n", "Invalid byte 10, offset 4."},
        {" Zm9v", "Invalid byte 32, offset 0."},
        {"Zm9v-_==", "Invalid byte 45, offset 4."},  // URL-safe symbols
        {"\xc3\xa9\x41\x41", "Invalid byte 195, offset 0."},
        {"Zh==", "Invalid last symbol 104, offset 1."},  // "h" sets unused bits of one byte
        {"Zm9=", "Invalid last symbol 57, offset 2."},   // "9" sets unused bits of two bytes
        {"//79/B==", "Invalid last symbol 66, offset 5."},
    };
    for (const auto& r : refusals) {
        const auto decoded = base64_decode(r.text);
        ASSERT_FALSE(decoded.has_value()) << r.text;
        EXPECT_EQ(decoded.error(), r.error) << r.text;
    }
}

TEST(Base64, UrlSafeFormIsReadStrictly) {
    const Refusal refusals[] = {
        {"Zg==", "Invalid byte 61, offset 2."},  // no padding at all
        {"Zm8=", "Invalid byte 61, offset 3."},
        {"+/8", "Invalid byte 43, offset 0."},  // standard symbols
        {"Zm9v/w", "Invalid byte 47, offset 4."},
        {"Zm 9", "Invalid byte 32, offset 2."},
        {"A", "Encoded text cannot have a 6-bit remainder."},
        {"AAAAA", "Encoded text cannot have a 6-bit remainder."},
        {"Zh", "Invalid last symbol 104, offset 1."},
        {"Zm9", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& r : refusals) {
        const auto decoded = base64url_decode(r.text);
        ASSERT_FALSE(decoded.has_value()) << r.text;
        EXPECT_EQ(decoded.error(), r.error) << r.text;
    }
}

TEST(Base64, EveryByteValueSurvivesBothAlphabets) {
    // Decoding checked against an independent encoder: Python's base64 module gives these
    // texts for the bytes 0..255.
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    const std::string standard = base64_encode(as_bytes(all));
    EXPECT_EQ(standard.substr(0, 24), "AAECAwQFBgcICQoLDA0ODxAR");
    EXPECT_EQ(standard.substr(standard.size() - 20), "8/T19vf4+fr7/P3+/w==");
    const auto back = base64_decode(standard);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(as_text(*back), all);
    const std::string url = base64url_encode(as_bytes(all));
    EXPECT_EQ(url.substr(url.size() - 18), "8_T19vf4-fr7_P3-_w");
    const auto url_back = base64url_decode(url);
    ASSERT_TRUE(url_back.has_value());
    EXPECT_EQ(as_text(*url_back), all);
}

TEST(Base64, LongTextsDecodeAndAreRefusedAsShortOnesAre) {
    // RFC 4648 section 9: the bytes 14 FB 9C 03 D9 7E are "FPucA9l+" ("FPucA9l-" URL-safe).
    // Long texts are decoded group by group ahead of their last group; a fault anywhere gives
    // the same refusal as in a short text, with the offset counted from the text's start.
    const std::string six = "\x14\xfb\x9c\x03\xd9\x7e";
    std::string bytes;
    std::string standard;
    std::string url_safe;
    for (int i = 0; i < 1000; ++i) {
        bytes += six;
        standard += "FPucA9l+";
        url_safe += "FPucA9l-";
    }
    EXPECT_EQ(base64_encode(as_bytes(bytes)), standard);
    EXPECT_EQ(base64url_encode(as_bytes(bytes)), url_safe);
    // One and two bytes more: every length of the last group, after 1000 whole ones.
    EXPECT_EQ(base64_encode(as_bytes(bytes + "\x14")), standard + "FA==");
    EXPECT_EQ(base64_encode(as_bytes(bytes + "\x14\xfb")), standard + "FPs=");
    EXPECT_EQ(base64url_encode(as_bytes(bytes + "\x14\xfb")), url_safe + "FPs");

    const struct {
        std::string text;
        std::string bytes;
    } decodings[] = {
        {standard, bytes},
        {standard + "FA==", bytes + "\x14"},
        {standard + "FPs=", bytes + "\x14\xfb"},
        {standard + "FPuc", bytes + "\x14\xfb\x9c"},
    };
    for (const auto& d : decodings) {
        const auto decoded = base64_decode(d.text);
        ASSERT_TRUE(decoded.has_value()) << d.text.size() << ": " << decoded.error();
        EXPECT_EQ(as_text(*decoded), d.bytes) << d.text.size();
    }
    const auto url_decoded = base64url_decode(url_safe + "FPs");
    ASSERT_TRUE(url_decoded.has_value()) << url_decoded.error();
    EXPECT_EQ(as_text(*url_decoded), bytes + "\x14\xfb");

    const auto with = [&](std::size_t offset, char c) {
        std::string text = standard;
        text[offset] = c;
        return text;
    };
    const Refusal refusals[] = {
        {with(0, '-'), "Invalid byte 45, offset 0."},
        {with(4001, ' '), "Invalid byte 32, offset 4001."},
        {with(4003, '\xe9'), "Invalid byte 233, offset 4003."},
        {with(7995, '\n'), "Invalid byte 10, offset 7995."},  // the last group of four
        {with(7999, '.'), "Invalid byte 46, offset 7999."},
        {with(4000, '='), "Invalid byte 61, offset 4000."},  // padding in the middle
        {standard + "F", "Encoded text cannot have a 6-bit remainder."},
        {standard + "FA=", "Invalid padding"},
        {standard + "FB==", "Invalid last symbol 66, offset 8001."},
        {with(12, ' ') + "F", "Invalid byte 32, offset 12."},  // the first fault wins
    };
    for (const auto& r : refusals) {
        const auto decoded = base64_decode(r.text);
        ASSERT_FALSE(decoded.has_value()) << r.error;
        EXPECT_EQ(decoded.error(), r.error);
    }
    std::string url_fault = url_safe;
    url_fault[5000] = '+';
    const auto refused = base64url_decode(url_fault);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid byte 43, offset 5000.");
}

}  // namespace
}  // namespace lumenvale::base
