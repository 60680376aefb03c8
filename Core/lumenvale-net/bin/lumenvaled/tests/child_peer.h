// Test support: programs run as real processes. `Peer` keeps one running (the test relay, the
// fake Mac) and reads its event lines from standard output; `run_program` runs one to its end
// with the given standard input and collects both outputs.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumenvale::daemon::testing {

class Peer {
  public:
    explicit Peer(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads lines until one begins with `prefix` and returns the rest of it; fails the test
    // (and returns none) when the program ends first. Lines are taken in order: the search
    // starts after the line the last wait returned.
    std::optional<std::string> wait_line(const std::string& prefix);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    // SIGTERM, then reads what is left of its output and waits for the end.
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

struct RunResult {
    int status = -1;  // the exit status, or -1 when killed by a signal
    std::string out, err;
};

// Runs to the end; `input` (when given) is written to its standard input through a pipe, which
// is then closed; without it standard input is /dev/null.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      const std::optional<std::string>& input = std::nullopt);

// A fresh folder under /tmp with mode 0700, removed when the object goes.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace lumenvale::daemon::testing
