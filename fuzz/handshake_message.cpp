// Decodes arbitrary bytes as a handshake message. Whatever decodes must encode to a text that
// decodes to the same message, and encoding must be stable from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumenvale-proto/src/handshake_message.h"

using namespace lumenvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = proto::decode_handshake_message(base::ByteView(data, size));
    if (!message) return 0;
    const base::Bytes text = proto::encode_handshake_message(*message);
    const auto again = proto::decode_handshake_message(text);
    if (!again || !(*again == *message)) std::abort();
    if (proto::encode_handshake_message(*again) != text) std::abort();
    return 0;
}
