// Real processes and sockets for the end-to-end tests: a sandbox LV_ROOT that other accounts can
// use, raw clients of a pipe's socket, running the built lumenvale-host, and running code as the
// unprivileged account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/roots.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::host::testing {

// In a child just forked from `parent` (and after any change of account, which clears it): the
// child is killed when the test process ends, also when that one crashes.
void end_with_parent(pid_t parent);

// How many descriptors the process `pid` has open; -1 when they cannot be listed.
long open_descriptors(pid_t pid);

// The unprivileged account, and running code as it.
using platform::testing::become;
using platform::testing::other_uid;
using platform::testing::run_as;

// A temporary LV_ROOT readable by every account, whose runtime folder any account may create
// sockets in. Removed with everything in it when dropped.
class RootSandbox : public platform::testing::Sandbox {
  public:
    const std::filesystem::path& path() const { return roots.sandbox; }
    // LV_ROOT=<sandbox>, for a child's environment.
    std::string environment() const { return "LV_ROOT=" + roots.sandbox.string(); }
};

// A TCP socket listening on 127.0.0.1 at a port the system picks: the service's socket that is
// handed over to the helper. `fd` is -1 when none could be made; the caller closes it.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog = 16);

// A raw client of a pipe's socket.
class RawClient {
  public:
    explicit RawClient(const std::filesystem::path& socket_path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int connect_error() const { return connect_error_; }
    void send(std::string_view bytes);
    void end_sending();
    // Everything until the other end closes, waiting at most `limit`.
    std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // True when the other end closes within `limit` without sending anything.
    bool closed_within(std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
    int connect_error_ = 0;
};

// Connects to the socket, retrying until something listens there or `limit` passes.
bool wait_for_socket(const std::filesystem::path& socket_path,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until a socket listens at the path, without connecting to it (a connection would take
// one of the server's client places); false when none does within `limit`, a hang.
bool wait_for_listening(const std::filesystem::path& socket_path,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;           // -1 when it did not end by itself
    bool timed_out = false;  // killed after the time limit
    long peak_memory_kib = 0;
};

// Runs a program to its end with `args` and extra environment entries ("NAME=value"); kills it
// when it has not ended within `limit`.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// The program `name` as found on PATH (or in /usr/bin); empty when there is none.
std::filesystem::path find_program(std::string_view name);

// The built lumenvale-host.
std::filesystem::path built_host_program();

// A running `lumenvale-host helper`, its standard error kept in a file; stopped (and killed if
// it does not end) when dropped. The descriptors in `inherited` are open in the helper at 3, 4,
// ... in that order, as the service hands over its listening sockets.
class HelperProcess {
  public:
    HelperProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment,
                  const std::filesystem::path& error_file, const std::vector<int>& inherited = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to its standard input; closing it is the end of its input.
    void write_input(std::string_view text);
    void close_input();
    // Writes "stop" to its standard input and waits for its exit code.
    int stop();
    // Waits for the process to end by itself; its exit code, or none after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // The most memory it held at once (after it ended).
    long peak_memory_kib() const { return peak_memory_kib_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> exit_code_;
    long peak_memory_kib_ = 0;
};

}  // namespace lumenvale::host::testing
