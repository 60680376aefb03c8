// status.json as another process may have left it: any text either reads or is refused; a status
// that reads is written to a text that reads as the same status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumenvale-net/src/daemon_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto status = parse_status_json(text);
    if (!status) return 0;
    if (status->listen_port > 65535) std::abort();
    auto again = parse_status_json(status_text(*status));
    if (!again || !(*again == *status)) std::abort();
    return 0;
}
