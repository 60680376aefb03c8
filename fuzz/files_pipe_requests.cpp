// The helper's side of the files pipe as the agent reads it: an arbitrary byte stream of
// requests answered by `serve_host_requests` with a store that keeps nothing. Never crash, never
// hang, and answer in whole answer frames.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "host/src/files/files_agent.h"
#include "host/src/pipes/host_pipe.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::host;

class NullStore final : public DownloadStore {
  public:
    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view name,
                                                                   std::uint64_t) override {
        if (name == "refuse") return std::unexpected(std::string("refused"));
        class Null final : public OpenDownload {
          public:
            std::expected<void, std::string> write(base::ByteView) override { return {}; }
            std::expected<std::string, std::string> keep() override { return "kept"; }
        };
        return std::make_unique<Null>();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The answers are drained while the requests go in, so neither side waits on the other.
    std::string answers;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fds[0], buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answers.append(buffer, static_cast<std::size_t>(got));
        }
    });
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t wrote = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::shutdown(fds[0], SHUT_WR);
    });
    NullStore store;
    base::ManualClock clock;
    serve_host_requests(fds[1], store, clock);
    ::shutdown(fds[1], SHUT_RDWR);
    writer.join();
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // Every answer is a whole frame of the right size.
    std::size_t at = 0;
    while (at < answers.size()) {
        if (answers.size() - at < 5) std::abort();
        const auto length = pipe_answer_body_length(
            base::ByteView(reinterpret_cast<const std::uint8_t*>(answers.data() + at), 4));
        if (!length || answers.size() - at - 4 < *length) std::abort();
        at += 4 + *length;
    }
    return 0;
}
