// Message decoding on arbitrary bytes. Whatever decodes must be written as a text that decodes
// to the same message, and that text must be a fixed point of decoding and writing again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumenvale-proto/src/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumenvale;
    auto first = proto::decode_message(base::ByteView(data, size));
    if (!first) return 0;
    const std::string text = proto::encode_message(*first);
    auto second = proto::decode_message(text);
    if (!second || !(*second == *first)) std::abort();
    if (proto::encode_message(*second) != text) std::abort();
    // The text written straight from the message is the text of its JSON value.
    if (base::json::write(proto::message_to_json_value(*first)) != text) std::abort();

    // The value path reads the same message, except that it has no `Other`.
    auto value = base::json::parse(text);
    if (!value) std::abort();
    auto third = proto::decode_message_value(std::move(*value));
    if (first->holds<proto::Other>()) {
        if (third) std::abort();
    } else if (!third || !(*third == *first)) {
        std::abort();
    }
    return 0;
}
