// The one log-line format of the system's programs:
//
//   YYYY-MM-DD HH:MM:SS message<LF>
//
// the UTC time of the call in whole seconds (rounded down; a time before 1970 counts as
// 1970-01-01 00:00:00; the year has four digits at least), one blank, the message, a line feed.
// Each line goes out in one write while the writer holds the log lock (for standard error, the
// stdio lock of stderr), so lines of one process never interleave. A line that cannot be
// written is dropped: logging never fails.
//
// Text that comes from outside (a phone's name, a peer's reason, a file name) must go through
// `escape_outside_text` before it is put into a message, so that it can neither end a line nor
// pass itself off as one:
//   - the control characters C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F), and
//     the line and paragraph separators U+2028 and U+2029, become \u{X}, X being the code
//     point in lower-case hexadecimal without leading zeros (a line feed reads \u{a});
//   - a byte that is not part of valid UTF-8 becomes \xNN (two lower-case hexadecimal digits);
//   - a backslash becomes \\, so every escape reads back unambiguously;
//   - everything else, non-ASCII letters included, stays as it is.
//
// All functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lumenvale-base/src/clock.h"

namespace lumenvale::base {

std::string escape_outside_text(std::string_view text);

// The whole line, line feed included.
std::string format_log_line(UtcTime time, std::string_view message);

// Writes one line to standard error, at the time `clock` tells (the system clock by default).
void log_line(std::string_view message);
void log_line(const Clock& clock, std::string_view message);

// Appends one line to an open file descriptor (a log file opened for appending, a pipe) in one
// write, serialised with every other line this process writes through this function.
void write_log_line(int fd, UtcTime time, std::string_view message);

}  // namespace lumenvale::base
