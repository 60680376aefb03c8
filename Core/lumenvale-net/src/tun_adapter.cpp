#include "lumenvale-net/src/tun_adapter.h"

#include <algorithm>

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

std::expected<void, AdapterError> TunAdapter::send_all(std::span<const base::ByteView> packets) {
    const auto large = std::find_if(packets.begin(), packets.end(), [](base::ByteView packet) {
        return packet.size() > largest_adapter_packet;
    });
    const auto fitting = packets.first(static_cast<std::size_t>(large - packets.begin()));
    if (!fitting.empty()) {
        if (auto written = write_packets(fitting); !written) return written;
    }
    if (large != packets.end()) return std::unexpected(AdapterError{"packet too large"});
    return {};
}

std::expected<void, AdapterError> TunAdapter::write_packets(
    std::span<const base::ByteView> packets) {
    for (const base::ByteView packet : packets) {
        if (auto written = write_packet(packet); !written) return written;
    }
    return {};
}

}  // namespace lumenvale::net
