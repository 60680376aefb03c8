// peers.json from disk: any text either reads or gives one message; a configuration that reads
// is written to a text that reads as the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumenvale-net/src/daemon_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = parse_daemon_config(text);
    if (!config) {
        if (config.error().empty()) std::abort();
        return 0;
    }
    auto again = parse_daemon_config(write_config(*config));
    if (!again || !(*again == *config)) std::abort();
    return 0;
}
