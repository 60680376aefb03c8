// Test support for the file transfers: signing a person in to the console session of a sandbox
// (the record the helper's pipe servers believe), and a files agent that runs on a thread of the
// test and can be stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/src/files/files_agent.h"
#include "host/src/files/sending_server.h"
#include "host/src/pipes/host_pipe.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/phone_double.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/tray_process.h"
#include "platform/src/local_pipe.h"
#include "platform/src/roots.h"

namespace lumenvale::host::testing {

// Nobody signed in any more (signing in: sign_in of the tray process support).
void sign_out(const platform::PlatformRoots& roots);

// The files agent on a thread of its own, saving into `downloads`; stopped when dropped.
class AgentThread {
  public:
    AgentThread(const platform::PlatformRoots& roots, std::filesystem::path downloads);
    ~AgentThread();
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

    // Waits until the agent has connected `count` times in all.
    bool wait_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int connections_ = 0;
    platform::UniqueFd current_;
    std::thread thread_;
};

// The helper's send pipe in a sandbox with this test's account signed in, its phones played by
// `PhoneDouble`s added to `phones`.
struct SendServer {
    explicit SendServer(SendPipeLimits limits = {});
    // The same with the phones of another directory (a real session server's).
    explicit SendServer(std::shared_ptr<PhoneDirectory> directory, SendPipeLimits limits = {});
    // The same, served on `executor` (a loop of a real session server, as the helper serves the
    // pipe on its first loop) rather than on `runtime`.
    SendServer(std::shared_ptr<PhoneDirectory> directory,
               const boost::asio::any_io_executor& executor, SendPipeLimits limits = {});
    platform::PipeStream connect();

    RootSandbox sandbox;
    Runtime runtime;
    std::shared_ptr<FixedDirectory> phones = std::make_shared<FixedDirectory>();

  private:
    void start(std::shared_ptr<PhoneDirectory> directory,
               const boost::asio::any_io_executor& executor, SendPipeLimits limits);
};

// A send pipe played by a script instead of the helper: each request of each connection is
// answered by `answer` (connection number from 1, kind, payload); none closes the connection.
class ScriptedSendPipe {
  public:
    using Answer = std::function<std::optional<PipeAnswer>(int connection, std::uint8_t kind,
                                                           const base::Bytes& payload)>;
    ScriptedSendPipe(const platform::PlatformRoots& roots, Answer answer);
    ~ScriptedSendPipe();
    // The kinds of all requests received, in order.
    std::vector<std::uint8_t> kinds();

  private:
    std::optional<platform::PipeServer> server_;
    Answer answer_;
    std::mutex mutex_;
    std::vector<std::uint8_t> kinds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace lumenvale::host::testing
