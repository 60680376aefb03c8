// The relay's first message as the join and the offsite rooms judge it: the first byte picks the
// kind, the rest is the payload. Only the exact text "ready" opens a room; every other message
// is named in a text that stays printable and bounded, whatever the payload holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumenvale-net/bin/lumenvaled/relay_room.h"

using namespace lumenvale;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    daemon::RelayMessage message;
    message.kind = static_cast<daemon::RelayMessage::Kind>(data[0] % 6);
    message.payload.assign(data + 1, data + size);
    if (message.kind == daemon::RelayMessage::Kind::close && size > 2) {
        message.code = data[1] * 256 + data[2];
        message.reason.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
    }
    const bool ready = daemon::is_ready_message(message);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    check(ready == (message.kind == daemon::RelayMessage::Kind::text && text == "ready"));
    const std::string rendered = daemon::render_relay_message(message);
    for (unsigned char c : rendered) check(c >= 0x20 && c != 0x7F);
    check(rendered.size() <= 2 * 6 * 256 + 256);  // long payloads are cut
    return 0;
}
