// trusted.json as it may be found on disk: read it, never crash; a book that reads must write
// out as bytes that read back as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/store/device_book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = parse_trusted_devices(text);
    if (!entries) return 0;
    const auto again = parse_trusted_devices(write_trusted_devices(*entries));
    if (!again || *again != *entries) std::abort();
    return 0;
}
