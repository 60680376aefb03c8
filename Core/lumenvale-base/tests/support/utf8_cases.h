// Byte sequences at the edges of UTF-8, shared by the tests of every reader of text: each
// ill-formed one with what it becomes when a text is made valid (one U+FFFD per maximal
// ill-formed part), and well-formed ones at the boundaries of each sequence length.
#pragma once

#include <string_view>

namespace lumenvale::base::testing {

struct IllFormedUtf8 {
    const char* what;
    std::string_view bytes;
    std::string_view made_valid;
};

#define LV_FFFD "\xEF\xBF\xBD"
inline constexpr IllFormedUtf8 ill_formed_utf8[] = {
    {"overlong space in two bytes", "\xC0\xA0", LV_FFFD LV_FFFD},
    {"overlong tab in two bytes", "\xC0\x89", LV_FFFD LV_FFFD},
    {"overlong U+007F in two bytes", "\xC1\xBF", LV_FFFD LV_FFFD},
    {"overlong space in three bytes", "\xE0\x80\xA0", LV_FFFD LV_FFFD LV_FFFD},
    {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", LV_FFFD LV_FFFD LV_FFFD},
    {"overlong space in four bytes", "\xF0\x80\x80\xA0", LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"high surrogate U+D800", "\xED\xA0\x80", LV_FFFD LV_FFFD LV_FFFD},
    {"low surrogate U+DFFF", "\xED\xBF\xBF", LV_FFFD LV_FFFD LV_FFFD},
    {"surrogate pair written as two sequences", "\xED\xA0\xBD\xED\xB8\x80",
     LV_FFFD LV_FFFD LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"U+110000, above the last code point", "\xF4\x90\x80\x80", LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"lead byte F5", "\xF5\x80\x80\x80", LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"five-byte lead F8 spelling a space", "\xF8\x80\x80\xA0", LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"six-byte lead FC", "\xFC\x80\x80\x80\x80\xA0",
     LV_FFFD LV_FFFD LV_FFFD LV_FFFD LV_FFFD LV_FFFD},
    {"byte FE", "\xFE", LV_FFFD},
    {"byte FF", "\xFF", LV_FFFD},
    {"stray continuation byte 80", "\x80", LV_FFFD},
    {"stray continuation byte A0", "\xA0", LV_FFFD},
    {"two-byte sequence cut short", "\xC2", LV_FFFD},
    {"three-byte sequence cut short", "\xE2\x80", LV_FFFD},
    {"four-byte sequence cut short", "\xF0\x9F\x98", LV_FFFD},
    {"lead byte followed by a space", "\xC2 ", LV_FFFD " "},
    {"three-byte lead followed by ASCII", "\xE2\x80x", LV_FFFD "x"},
};
#undef LV_FFFD

struct WellFormedUtf8 {
    const char* what;
    std::string_view bytes;
    char32_t code_point;
};

inline constexpr WellFormedUtf8 well_formed_utf8[] = {
    {"U+007F", "\x7F", 0x7F},
    {"U+0080", "\xC2\x80", 0x80},
    {"U+07FF", "\xDF\xBF", 0x7FF},
    {"U+0800", "\xE0\xA0\x80", 0x800},
    {"U+D7FF, before the surrogates", "\xED\x9F\xBF", 0xD7FF},
    {"U+E000, after the surrogates", "\xEE\x80\x80", 0xE000},
    {"U+FFFD", "\xEF\xBF\xBD", 0xFFFD},
    {"U+FFFF", "\xEF\xBF\xBF", 0xFFFF},
    {"U+10000", "\xF0\x90\x80\x80", 0x10000},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF},
};

}  // namespace lumenvale::base::testing
