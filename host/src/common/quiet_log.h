// Log lines that anyone on the network can cause at will, one per connection: a connection that
// fails or ends before its handshake, a device nobody trusts that connects, asks to pair or is
// refused. Written one by one, a stranger could fill the log and rotate its history away within
// seconds. Through a `QuietLog`, the first few such lines of a period are written as they are;
// the rest are counted, per reason and per source address, and summed up in one line when the
// period ends. However many events come, one `QuietLog` writes at most `verbatim_lines` + 1
// lines per period, and keeps a bounded table of reasons and sources.
//
// A period starts with the first event after a quiet time and lasts `period`; its summary is
// written by a timer of the runtime. Any thread may note an event.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/common/log_sink.h"

namespace lumenvale::host {

// Lines written one by one in each period, before the rest are only counted.
inline constexpr std::size_t quiet_log_verbatim_lines = 5;
// How long a period lasts.
inline constexpr std::chrono::milliseconds quiet_log_period{60'000};
// Distinct reasons and sources counted in a period; further reasons count as "other", further
// sources take the place of the one counted least (so a source that causes most of the events
// is always among those kept).
inline constexpr std::size_t quiet_log_reason_limit = 16;
inline constexpr std::size_t quiet_log_source_limit = 16;
// Sources named in a summary.
inline constexpr std::size_t quiet_log_sources_named = 3;

class QuietLog : public std::enable_shared_from_this<QuietLog> {
  public:
    // `what` says what the held-back lines are about, in the summary: "held back 12 lines
    // about <what> in the last 60 s: ...".
    QuietLog(LogSink sink, std::string what, std::chrono::milliseconds period = quiet_log_period,
             std::size_t verbatim_lines = quiet_log_verbatim_lines);

    // One event: `line` is written now while the period's verbatim lines last (an empty `line`
    // is never written, only counted); otherwise the event is counted under `reason` and
    // `source` (an address; empty when there is none). The period's timer runs on `executor`.
    void note(const boost::asio::any_io_executor& executor, std::string_view reason,
              std::string_view source, std::string_view line);

    std::chrono::milliseconds period() const { return period_; }

  private:
    struct Counted {
        std::string key;
        std::uint64_t count = 0;
    };
    void end_period();
    std::string summary() const;

    const LogSink sink_;
    const std::string what_;
    const std::chrono::milliseconds period_;
    const std::size_t verbatim_lines_;

    std::mutex mutex_;
    bool period_open_ = false;
    std::size_t written_ = 0;
    std::uint64_t held_ = 0;
    std::vector<Counted> reasons_;
    std::uint64_t other_reasons_ = 0;
    std::vector<Counted> sources_;
};

// "60 s", "1.5 s", "300 ms".
std::string period_text(std::chrono::milliseconds period);

}  // namespace lumenvale::host
