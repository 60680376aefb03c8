#include "host/src/app/handover.h"

#include <algorithm>

#include "host/src/common/text.h"

namespace lumenvale::host {

std::string handover_text(std::span<const platform::ProtocolInfo> sockets) {
    std::string text;
    for (const platform::ProtocolInfo& info : sockets) {
        text += "listen ";
        text += lower_hex(info);
        text += '\n';
    }
    text += start_line;
    return text;
}

HandoverLine read_handover_line(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed == "start") return StartLine{};
    constexpr std::string_view listen_word = "listen ";
    if (!trimmed.starts_with(listen_word)) return IgnoredLine{};
    const base::Bytes bytes = decode_hex_pairs(trimmed.substr(listen_word.size()));
    if (bytes.size() != platform::protocol_info_bytes) return GarbledLine{};
    ListenLine listen;
    std::ranges::copy(bytes, listen.info.begin());
    return listen;
}

bool is_stop_line(std::string_view line) {
    return trim_white_space(line) == "stop";
}

}  // namespace lumenvale::host
