#include "lumenvale-net/src/daemon_log.h"

#include <cstdio>

namespace lumenvale::net {

namespace {

class StderrLog final : public DaemonLog {
  public:
    void line(std::string_view text) override {
        std::string out(text);
        out.push_back('\n');
        flockfile(stderr);
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
        funlockfile(stderr);
    }
};

}  // namespace

DaemonLog& stderr_log() {
    static StderrLog log;
    return log;
}

}  // namespace lumenvale::net
