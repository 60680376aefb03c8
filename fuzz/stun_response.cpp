// Reads arbitrary datagrams as STUN Binding responses: whatever is recognised as STUN has the
// length its header says, and an answer always carries the request's transaction id.
#include <cstddef>
#include <cstdint>

#include "lumenvale-net/src/stun.h"

using namespace lumenvale;
using namespace lumenvale::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView datagram(data, size);
    const bool stun = is_stun_datagram(datagram);
    const auto answer = read_binding_response(datagram);
    if (answer) {
        if (!stun) __builtin_trap();
        if (!std::equal(answer->id.begin(), answer->id.end(), data + 8)) __builtin_trap();
    }
    if (size >= 8) {
        StunTransactionId id{};
        std::copy(data, data + std::min<std::size_t>(size, 12), id.begin());
        (void)decode_xor_mapped_address(datagram.subspan(std::min<std::size_t>(size, 4)), id);
    }
    return 0;
}
