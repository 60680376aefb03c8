// The socket hand-over lines: the text the service writes on the helper's standard input to
// hand over its listening sockets, and later to stop the helper.
//
//   "listen " + 1256 lower-case hexadecimal digits (one socket's 628 bytes) + line feed
//   "start" + line feed   (ends the hand-over)
//   "stop" + line feed    (then the service closes the pipe)
//
// The writer side builds the whole hand-over as one text for one write. The reader side judges
// one line at a time, as the helper reads them. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/src/socket_handover.h"

namespace lumenvale::host {

inline constexpr std::string_view start_line = "start\n";
inline constexpr std::string_view stop_line = "stop\n";

inline constexpr std::string_view no_handover_text = "the service didn't hand over its sockets";
inline constexpr std::string_view garbled_socket_text = "the service's socket came garbled";
inline constexpr std::string_view take_over_failure_prefix =
    "can't take over the service's socket: ";

// One listen line per socket in order, then the start line.
std::string handover_text(std::span<const platform::ProtocolInfo> sockets);

// What one line read before the start line says (white space at both ends does not count).
struct ListenLine {
    platform::ProtocolInfo info;
};
struct StartLine {};
struct GarbledLine {};  // a listen line whose digits do not give exactly 628 bytes
struct IgnoredLine {};  // any other line, "listen" alone included
using HandoverLine = std::variant<ListenLine, StartLine, GarbledLine, IgnoredLine>;

HandoverLine read_handover_line(std::string_view line);

// Whether a line read after the hand-over stops the helper.
bool is_stop_line(std::string_view line);

}  // namespace lumenvale::host
