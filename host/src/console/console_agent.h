// The console agent: the tray process's client of the console pipe, so that every shell a phone
// opens runs as the signed-in user, with that user's rights and environment.
//
// It connects to the helper's console broker, uses the pipe only when LocalSystem or an
// administrator made it, answers the broker's frames by starting, feeding, resizing, pausing and
// ending shells (at most 64 per connection), and connects again whenever the pipe is lost: after
// 1 second, doubled (up to 10 seconds) after every connection that lasted less than 3 seconds,
// back to 1 second after a longer one. When the pipe is lost every running shell is ended; the
// next connection starts with an empty table. The agent writes no log.
//
// `run_console_agent` runs on the agent's own thread ("console"); a second thread per
// connection writes the frames. Time and the pipe are handed in, so tests drive the back-off on
// a manual clock against a scripted server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "lumenvale-base/src/clock.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::size_t agent_shell_limit = 64;
inline constexpr std::chrono::seconds agent_first_delay{1};
inline constexpr std::chrono::seconds agent_longest_delay{10};
inline constexpr std::chrono::seconds agent_steady_connection{3};

inline constexpr std::string_view too_many_shells_text = "too many shells are open on this PC";
inline constexpr std::string_view stopped_while_starting_text = "it stopped while starting";

struct ConsoleAgentEnvironment {
    // Connects to the console pipe; none when there is no connection (nothing serves it, it is
    // busy, or the connection failed).
    std::function<std::optional<platform::UniqueFd>()> open_pipe;
    // The check of the connected pipe's owner.
    std::function<bool(int fd)> owner_check;
    const base::Clock* clock = nullptr;
    // Waits the delay between attempts; false ends the agent (only tests stop it).
    std::function<bool(std::chrono::milliseconds)> pause;
};

// The agent's loop; returns only when `pause` says so.
void run_console_agent(const ConsoleAgentEnvironment& environment);

// The environment of the tray's agent: the console pipe under `roots`, checked with
// `is_pipe_owned_by_system`, on the system clock.
ConsoleAgentEnvironment console_agent_environment(const platform::PlatformRoots& roots);

// Starts the thread "console" running the agent and lets it go; false when it could not start.
bool spawn_console_agent_thread(const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
