// Escaping of outside text for log lines and the forgiving hex key reader, on arbitrary bytes.
// The escaped text must be valid UTF-8 free of every character that could end or fake a line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/log_line.h"

namespace {

// True when `text` is valid UTF-8 without C0, DEL, C1, U+2028 or U+2029.
bool clean(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (c < 0xc2 || c > 0xf4 || i + length > text.size()) return false;
        char32_t code_point = c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code_point = code_point << 6 | (next & 0x3f);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < smallest[length] || code_point > 0x10ffff) return false;
        if (code_point >= 0xd800 && code_point <= 0xdfff) return false;
        if (code_point <= 0x9f || code_point == 0x2028 || code_point == 0x2029) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!clean(escape_outside_text(text))) std::abort();
    if (const auto key = parse_hex_key(text)) {
        // An accepted text holds the key's digits, in either case, somewhere inside it.
        if (text.size() < 64) std::abort();
    }
    if (const auto key = parse_lowercase_hex_key(text); key && key_to_hex(*key) != text) {
        std::abort();
    }
    return 0;
}
