#include "lumenvale-net/src/daemon_text.h"

#include <locale.h>
#include <wctype.h>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::net {

namespace {

locale_t utf8_locale() {
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        return made ? made : newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return locale;
}

bool is_cased_letter(char32_t c) {
    return c < 0x110000 && iswalpha_l(static_cast<wint_t>(c), utf8_locale()) &&
           (towlower_l(static_cast<wint_t>(c), utf8_locale()) != static_cast<wint_t>(c) ||
            towupper_l(static_cast<wint_t>(c), utf8_locale()) != static_cast<wint_t>(c));
}

void append(std::string& out, char32_t c) {
    char buffer[4];
    out.append(buffer, base::utf8::encode(c, buffer));
}

}  // namespace

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = base::utf8::decode(text, at);
        if (decoded.length == 0) {
            out.push_back(0xFFFD);
            ++at;
        } else {
            out.push_back(decoded.code_point);
            at += decoded.length;
        }
    }
    return out;
}

std::string lower_text(std::string_view text) {
    struct Unit {
        char32_t c;
        std::size_t at, length;  // length 0: an invalid byte kept as it is
    };
    std::vector<Unit> units;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = base::utf8::decode(text, at);
        if (decoded.length == 0) {
            units.push_back({0, at, 0});
            ++at;
        } else {
            units.push_back({decoded.code_point, at, decoded.length});
            at += decoded.length;
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        if (unit.length == 0) {
            out.push_back(text[unit.at]);
            continue;
        }
        const char32_t c = unit.c;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (c == 0x0130) {  // İ lowers to i and a combining dot above
            out.push_back('i');
            append(out, 0x0307);
        } else if (c == 0x03A3) {  // Σ ends a word as ς
            const bool after_letter =
                i > 0 && units[i - 1].length && is_cased_letter(units[i - 1].c);
            const bool before_letter =
                i + 1 < units.size() && units[i + 1].length && is_cased_letter(units[i + 1].c);
            append(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
        } else {
            append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
        }
    }
    return out;
}

std::size_t character_count(std::string_view text) {
    return code_points(text).size();
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t count = character_count(text); count < width; ++count) out.push_back(' ');
    return out;
}

}  // namespace lumenvale::net
