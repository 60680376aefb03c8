// The console broker: how the helper opens shells, although they run in the tray process of the
// signed-in user, under its console agent.
//
// The broker serves the console pipe and keeps at most one connected agent: the agent accepted
// last wins, and the one it replaces has its waiting opens failed ("Lumenvale Host's window on
// the PC closed") and its running shells told that their window closed. It hands out shell
// numbers, turns open, input, resize and close into frames, routes the agent's answers, output
// and ends to the shells' events channels, and pauses a shell on the agent while 32 or more of
// its output pieces wait to be taken (one Pause, then one Resume once fewer than 8 wait).
//
// Input never waits. At most `shell_input_window_bytes` of a shell's input may be on their way
// into the shell; the agent tells how much went in, and what comes beyond that waits in the
// broker, in order, up to `shell_input_queue_bytes` (an input that does not fit whole is
// dropped), and goes out as room comes back. So a shell that reads nothing holds back neither
// its phone's session nor the agent, and costs a bounded amount of memory.
//
// An open whose wait is dropped (its phone session went away) removes the shell's entry and
// sends Close, so no shell runs that nobody can reach.
//
// Everything runs as tasks on the helper's multi-threaded runtime; each agent connection's
// reader and writer share one strand. Locks: the agent slot first, then a shell table.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "host/src/common/log_sink.h"
#include "host/src/console/shell_opener.h"
#include "platform/src/platform_words.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::string_view nobody_signed_in_text =
    "nobody is signed in to the PC (shells run as the person signed in, from Lumenvale Host's "
    "icon)";
inline constexpr std::string_view agent_did_not_start_text =
    "Lumenvale Host's window on the PC didn't start it";
inline constexpr std::string_view agent_closed_text = "Lumenvale Host's window on the PC closed";
inline constexpr std::string_view agent_lost_text =
    "Its window on the PC closed: the person signed in there signed out, or Lumenvale Host "
    "started again.";

// Output pieces waiting for a shell's session at which the shell is paused, and below which it
// is resumed.
inline constexpr std::uint64_t shell_pause_backlog = 32;
inline constexpr std::uint64_t shell_resume_backlog = 8;
// Input bytes that may be on their way into one shell.
inline constexpr std::size_t shell_input_window_bytes = 262144;
// Input bytes of one shell that may wait in the broker behind those.
inline constexpr std::size_t shell_input_queue_bytes = 1048576;

struct ConsoleBrokerOptions {
    // How long an open waits for the agent's answer.
    std::chrono::milliseconds open_time_limit{15000};
    // Tests only: runs on the reader's task when it has decided to pause a shell, before it
    // queues the Pause frame.
    std::function<void()> pausing;
};

class ConsoleBroker final : public ShellOpener {
  public:
    ConsoleBroker(boost::asio::any_io_executor executor, LogSink log,
                  ConsoleBrokerOptions options = {});
    ~ConsoleBroker() override;

    boost::asio::awaitable<std::expected<std::unique_ptr<ShellControl>, std::string>> open_shell(
        std::uint16_t columns, std::uint16_t rows, AsyncSender<ShellEvent> events) override;
    std::string shell_title() const override {
        return std::string(platform::console_shell_title());
    }

    // Makes the connected client the agent (the console pipe's action for an admitted client).
    void accept_agent(boost::asio::local::stream_protocol::socket socket);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

// Makes the broker and starts serving the console pipe on `executor`; returns at once.
std::shared_ptr<ConsoleBroker> start_console_broker(boost::asio::any_io_executor executor,
                                                    const platform::PlatformRoots& roots,
                                                    LogSink log, ConsoleBrokerOptions options = {});

}  // namespace lumenvale::host
