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

}  // namespace
}  // namespace lumenvale::base
