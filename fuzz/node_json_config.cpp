// Node configurations from an embedding application: any text either reads or gives one error,
// and what reads keeps every value inside its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumenvale-net/src/node_config_json.h"
#include "lumenvale-net/src/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale::net;
    using namespace std::chrono_literals;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = read_json_config(text);
    if (!read) {
        if (read.error().empty()) std::abort();
        return 0;
    }
    const NodeConfig& c = read->config;
    if (c.timings.keepalive < 100ms || c.timings.fast_keepalive < 50ms ||
        c.timings.probe_interval < 10ms || c.timings.stun_keepalive < 1000ms) {
        std::abort();
    }
    if (c.streams && (c.streams->buffer_bytes < min_stream_buffer ||
                      c.streams->buffer_bytes > max_stream_buffer ||
                      c.streams->listen_backlog < 1 ||
                      c.streams->listen_backlog > max_listen_backlog)) {
        std::abort();
    }
    return 0;
}
