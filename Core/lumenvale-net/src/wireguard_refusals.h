// A tally of refused WireGuard datagrams, so that junk costs one increment and a flood writes
// one summary line per interval instead of one line per datagram.
//
// A tally belongs to one thread (the loop that receives); its owner asks `summary` as often as
// it likes and logs what comes back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/src/wireguard_constants.h"
#include "lumenvale-net/src/wireguard_error.h"

namespace lumenvale::net::wireguard {

class RefusalTally {
  public:
    explicit RefusalTally(base::MonotonicTime now,
                          std::chrono::nanoseconds interval = refusal_report_interval)
        : interval_(interval), last_summary_(now) {}

    void count(WireGuardError reason) {
        ++counts_[static_cast<std::size_t>(reason) % counts_.size()];
        ++total_;
    }

    // Once `interval` has passed since the last summary and something was refused since then:
    // "refused N datagrams in the last S s: n1 <reason>, n2 <reason>, ..." ("datagram" for one;
    // reasons in the order WireGuardError lists them), and the counts start again. Nothing
    // otherwise.
    [[nodiscard]] std::optional<std::string> summary(base::MonotonicTime now);

  private:
    std::chrono::nanoseconds interval_;
    base::MonotonicTime last_summary_;
    std::array<std::uint64_t, 32> counts_{};
    std::uint64_t total_ = 0;
};

}  // namespace lumenvale::net::wireguard
