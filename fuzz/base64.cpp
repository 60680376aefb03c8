// Strict Base64 readers on arbitrary text. Each accepts exactly one text per byte string, so a
// text that decodes must be what the encoder writes for its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumenvale-base/src/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = base64_decode(text); bytes && base64_encode(*bytes) != text) {
        std::abort();
    }
    if (const auto bytes = base64url_decode(text); bytes && base64url_encode(*bytes) != text) {
        std::abort();
    }
    return 0;
}
