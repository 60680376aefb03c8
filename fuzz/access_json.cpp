// "access.json" as it may be found on disk: read it, never crash; grants that read must write
// out as text that reads back as the same grants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/src/desktop/desktop_access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto grants = read_access_grants(text);
    if (!grants) return 0;
    const auto again = read_access_grants(write_access_grants(*grants));
    if (!again || *again != *grants) std::abort();
    return 0;
}
