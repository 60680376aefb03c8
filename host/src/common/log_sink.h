// The log the host's components write to: one operation that writes one line of text. The
// helper hands every component one that writes through `log_line`; tests hand one that records.
// A sink may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace lumenvale::host {

using LogSink = std::function<void(std::string_view line)>;

}  // namespace lumenvale::host
