#include "lumenvale-net/src/tun_adapter.h"

namespace lumenvale::net {

std::expected<std::optional<std::size_t>, AdapterError> TunAdapter::receive(
    base::MutableByteView buffer) {
    for (;;) {
        auto read = read_packet(buffer);
        if (!read || !*read) return read;
        const std::size_t size = **read;
        if (size >= smallest_adapter_packet && size <= buffer.size() && (buffer[0] >> 4) == 4) {
            return size;
        }
    }
}

std::expected<void, AdapterError> TunAdapter::send(base::ByteView packet) {
    if (packet.size() > largest_adapter_packet)
        return std::unexpected(AdapterError{"packet too large"});
    return write_packet(packet);
}

}  // namespace lumenvale::net
