// A phone's clipboard text (any bytes) turned into the clipboard's UTF-16 and back: the result
// is always UTF-8, and text that was UTF-8 comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::u16string units = lumenvale::host::utf8_to_utf16(text);
    auto back = lumenvale::host::utf16_to_utf8(units, true);
    if (!back || !lumenvale::host::is_valid_utf8(*back)) std::abort();
    if (lumenvale::host::is_valid_utf8(text) && *back != text) std::abort();
    return 0;
}
