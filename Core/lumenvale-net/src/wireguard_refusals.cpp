#include "lumenvale-net/src/wireguard_refusals.h"

namespace lumenvale::net::wireguard {

std::optional<std::string> RefusalTally::summary(base::MonotonicTime now) {
    if (now - last_summary_ < interval_ || total_ == 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_summary_);
    std::string line = "refused " + std::to_string(total_) +
                       (total_ == 1 ? " datagram" : " datagrams") + " in the last " +
                       std::to_string(seconds.count()) + " s:";
    const char* separator = " ";
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] == 0) continue;
        line += separator + std::to_string(counts_[i]) + " " +
                std::string(to_string(static_cast<WireGuardError>(i)));
        separator = ", ";
    }
    counts_.fill(0);
    total_ = 0;
    last_summary_ = now;
    return line;
}

}  // namespace lumenvale::net::wireguard
