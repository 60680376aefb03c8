#include "host/src/common/quiet_log.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

namespace lumenvale::host {

namespace asio = boost::asio;

QuietLog::QuietLog(LogSink sink, std::string what, std::chrono::milliseconds period,
                   std::size_t verbatim_lines)
    : sink_(std::move(sink)),
      what_(std::move(what)),
      period_(period),
      verbatim_lines_(verbatim_lines) {}

void QuietLog::note(const asio::any_io_executor& executor, std::string_view reason,
                    std::string_view source, std::string_view line) {
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        if (!period_open_) {
            period_open_ = true;
            // The timer lives in its own wait: no other call touches it.
            auto timer = std::make_shared<asio::steady_timer>(executor, period_);
            timer->async_wait(
                [self = shared_from_this(), timer](const boost::system::error_code& e) {
                    if (!e) self->end_period();
                });
        }
        if (!line.empty() && written_ < verbatim_lines_) {
            ++written_;
            write = true;
        } else {
            ++held_;
            const auto known = std::ranges::find(reasons_, reason, &Counted::key);
            if (known != reasons_.end()) {
                ++known->count;
            } else if (reasons_.size() < quiet_log_reason_limit) {
                reasons_.push_back(Counted{std::string(reason), 1});
            } else {
                ++other_reasons_;
            }
            if (!source.empty()) {
                // Space-saving count: a source not in a full table takes the place of the one
                // counted least, and inherits its count, so counts are upper bounds and every
                // source behind more than a table's share of the events stays in it.
                const auto found = std::ranges::find(sources_, source, &Counted::key);
                if (found != sources_.end()) {
                    ++found->count;
                } else if (sources_.size() < quiet_log_source_limit) {
                    sources_.push_back(Counted{std::string(source), 1});
                } else {
                    auto least = std::ranges::min_element(sources_, {}, &Counted::count);
                    least->key = std::string(source);
                    ++least->count;
                }
            }
        }
    }
    if (write && sink_) sink_(line);
}

void QuietLog::end_period() {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (held_ > 0) line = summary();
        period_open_ = false;
        written_ = 0;
        held_ = 0;
        reasons_.clear();
        other_reasons_ = 0;
        sources_.clear();
    }
    if (!line.empty() && sink_) sink_(line);
}

std::string QuietLog::summary() const {
    std::string line = "held back " + std::to_string(held_) + " line" + (held_ == 1 ? "" : "s") +
                       " about " + what_ + " in the last " + period_text(period_) + ":";
    std::vector<Counted> reasons = reasons_;
    std::ranges::stable_sort(reasons, std::ranges::greater{}, &Counted::count);
    const char* separator = " ";
    for (const Counted& reason : reasons) {
        line += separator + std::to_string(reason.count) + " \"" + reason.key + "\"";
        separator = ", ";
    }
    if (other_reasons_ > 0)
        line += separator + std::to_string(other_reasons_) + " for other reasons";
    if (!sources_.empty()) {
        std::vector<Counted> sources = sources_;
        std::ranges::stable_sort(sources, std::ranges::greater{}, &Counted::count);
        line += "; most from ";
        for (std::size_t i = 0; i < sources.size() && i < quiet_log_sources_named; ++i) {
            if (i > 0) line += ", ";
            line += sources[i].key + " (" + std::to_string(sources[i].count) + ")";
        }
    }
    return line;
}

std::string period_text(std::chrono::milliseconds period) {
    const auto ms = period.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    if (ms > 1000 && ms % 100 == 0)
        return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace lumenvale::host
