#include "host/src/files/files_names.h"

#include <array>
#include <optional>

#include "host/src/common/text.h"

namespace lumenvale::host {

namespace {

struct CharacterRange {
    char32_t first, last;
};

// Zero-width characters, direction marks, embeddings and isolates, invisible operators and the
// byte-order mark: a name never shows them, so they are left out.
constexpr std::array<CharacterRange, 6> left_out_ranges{{
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x2064},
    {0x2066, 0x2069},
    {0x061C, 0x061C},
    {0xFEFF, 0xFEFF},
}};

constexpr std::u32string_view replaced_punctuation = U"<>:\"|?*";

// Device names that a file may not be named after, whatever its extension.
constexpr std::array<std::u32string_view, 30> reserved_device_names{
    U"CON",  U"PRN",  U"AUX",  U"NUL",  U"COM0", U"COM1", U"COM2", U"COM3", U"COM4", U"COM5",
    U"COM6", U"COM7", U"COM8", U"COM9", U"LPT0", U"LPT1", U"LPT2", U"LPT3", U"LPT4", U"LPT5",
    U"LPT6", U"LPT7", U"LPT8", U"LPT9", U"COM¹", U"COM²", U"COM³", U"LPT¹", U"LPT²", U"LPT³",
};
constexpr std::array<std::u32string_view, 2> reserved_console_names{U"CONIN$", U"CONOUT$"};

bool is_left_out(char32_t c) {
    for (const auto& range : left_out_ranges)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

bool is_replaced(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
           replaced_punctuation.find(c) != std::u32string_view::npos;
}

std::size_t utf16_units(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}
std::size_t utf8_bytes(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

struct Size {
    std::size_t units = 0, bytes = 0;
};
Size size_of(std::u32string_view text) {
    Size size;
    for (char32_t c : text) size.units += utf16_units(c), size.bytes += utf8_bytes(c);
    return size;
}

std::u32string_view trim_ends(std::u32string_view text) {
    const auto trimmed = [](char32_t c) { return c == U'.' || is_unicode_white_space(c); };
    while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
    return text;
}

char32_t ascii_upper(char32_t c) {
    return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

bool is_reserved(std::u32string_view name) {
    std::u32string_view base = name.substr(0, name.find(U'.'));
    // The system ignores trailing spaces after a device name, so "CON .txt" names CON too.
    while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
    if (base.empty()) return false;
    const auto matches = [&](std::u32string_view reserved) {
        if (reserved.size() != base.size()) return false;
        for (std::size_t i = 0; i < base.size(); ++i)
            if (ascii_upper(base[i]) != reserved[i]) return false;
        return true;
    };
    for (auto reserved : reserved_device_names)
        if (matches(reserved)) return true;
    for (auto reserved : reserved_console_names)
        if (matches(reserved)) return true;
    return false;
}

// The name within `limit`, shortened as a person would want it: whole characters of the stem,
// then the extension when it is short. None when nothing is left.
std::optional<std::u32string> fit_name(std::u32string_view name, Size limit) {
    const Size size = size_of(name);
    if (size.units <= limit.units && size.bytes <= limit.bytes) return std::u32string(name);
    std::u32string_view extension;
    std::u32string_view stem = name;
    const std::size_t dot = name.rfind(U'.');
    if (dot != std::u32string_view::npos && dot > 0) {
        const std::u32string_view candidate = name.substr(dot);
        if (size_of(candidate).units <= kept_extension_limit_units) {
            extension = candidate;
            stem = name.substr(0, dot);
        }
    }
    const Size extension_size = size_of(extension);
    Size taken;
    std::size_t kept = 0;
    for (char32_t c : stem) {
        if (taken.units + utf16_units(c) + extension_size.units > limit.units ||
            taken.bytes + utf8_bytes(c) + extension_size.bytes > limit.bytes)
            break;
        taken.units += utf16_units(c);
        taken.bytes += utf8_bytes(c);
        ++kept;
    }
    std::u32string shortened(trim_ends(stem.substr(0, kept)));
    shortened += extension;
    std::u32string result(trim_ends(shortened));
    if (result.empty()) return std::nullopt;
    return result;
}

std::u32string sanitize(std::u32string_view name) {
    std::u32string out;
    out.reserve(name.size());
    for (char32_t c : name) {
        if (is_left_out(c)) continue;
        out.push_back(is_replaced(c) ? U'-' : c);
    }
    return out;
}

}  // namespace

std::string make_safe_file_name(std::string_view received, std::string_view default_name) {
    const std::size_t separator = received.find_last_of("/\\");
    if (separator != std::string_view::npos) received.remove_prefix(separator + 1);
    const std::u32string cleaned = sanitize(utf8_characters(received));
    const std::u32string_view trimmed = trim_ends(cleaned);
    if (trimmed.empty()) return std::string(default_name);
    auto name = fit_name(trimmed, {safe_name_limit_units, safe_name_limit_bytes});
    if (!name) return std::string(default_name);
    if (is_reserved(*name)) {
        // The "_" counts against the limits too.
        auto shorter = fit_name(*name, {safe_name_limit_units - 1, safe_name_limit_bytes - 1});
        if (!shorter) return std::string(default_name);
        if (!is_reserved(*shorter)) return encode_utf8(*shorter);
        // Appended: g++ 12 at -O3 reports a false overlap in `"_" + std::string`.
        return std::string("_").append(encode_utf8(*shorter));
    }
    return encode_utf8(*name);
}

std::string sanitize_file_name(std::string_view name) {
    return encode_utf8(sanitize(utf8_characters(name)));
}

std::string trim_name_ends(std::string_view name) {
    return encode_utf8(trim_ends(utf8_characters(name)));
}

std::string numbered_name(std::string_view name, std::uint32_t n) {
    const std::string number = " (" + std::to_string(n) + ")";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + number;
    return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

std::string folder_label(const std::filesystem::path& folder) {
    std::filesystem::path last = folder.filename();
    if (last.empty()) last = folder.parent_path().filename();  // "Downloads/" names Downloads
    if (last.empty() || last == "/") return "the folder";
    return encode_utf8(utf8_characters(last.string()));
}

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    std::size_t n = std::min(text.size(), limit);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace lumenvale::host
