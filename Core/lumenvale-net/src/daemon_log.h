// Where the daemon's lines go: one line of text at a time ("lumenvaled: ..." without the line
// end). The program writes them to standard error, which the service copies into its log; tests
// collect them. Text from outside (peer names, the reader's messages about a file) is escaped
// with `base::escape_outside_text` by whoever builds the line, so that it cannot end a line or
// pass itself off as one.
//
// `stderr_log()` may be used from any thread: each line goes out in one write under the stdio
// lock of standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenvale::net {

inline constexpr std::string_view daemon_prefix = "lumenvaled: ";

class DaemonLog {
  public:
    virtual ~DaemonLog() = default;
    virtual void line(std::string_view text) = 0;

    // Writes "lumenvaled: " and the text.
    void say(std::string_view text) { line(std::string(daemon_prefix) + std::string(text)); }
};

DaemonLog& stderr_log();

// Keeps every line, for tests and for callers that show them later.
class CollectingLog final : public DaemonLog {
  public:
    void line(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace lumenvale::net
