// Text that reaches a terminal or a pairing code from outside: cleaning and white-space removal
// never crash, keep valid UTF-8 valid, and cleaned text holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = clean_for_display(text);
    if (!is_valid_utf8(cleaned)) std::abort();
    for (const char c : cleaned) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
    if (is_valid_utf8(text)) {
        if (!is_valid_utf8(remove_white_space(text))) std::abort();
        if (!is_valid_utf8(trim_white_space(text))) std::abort();
        (void)lower_case(text);
    }
    return 0;
}
