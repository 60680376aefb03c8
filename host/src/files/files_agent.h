// The files agent: the tray process's client of the files pipe, which saves the files phones
// send into the signed-in person's Downloads folder, with that person's rights.
//
// It connects to the helper's files pipe, uses it only when LocalSystem or an administrator made
// it, finds the Downloads folder (creating it when missing), and answers the helper's requests
// (open, write, keep, discard) one at a time with a `DownloadsFolder` store: at most 32 files
// open, each dropped after 33 minutes without a request, all dropped when the connection ends.
// The first connection for a folder sweeps it of leftover temporary files. It connects again
// whenever the pipe is lost: 1 second after a connection that lasted 3 seconds or more, else
// after 2, 4, 8, 10, 10 ... seconds; 2 seconds after a failed open and 10 seconds after a pipe
// of the wrong owner.
//
// `run_files_agent` runs on the agent's own thread ("files"). The pipe, the clock and the pauses
// are handed in, so tests drive it against a scripted helper.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "host/src/common/log_sink.h"
#include "host/src/files/files_store.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::size_t agent_open_file_limit = 32;
inline constexpr std::chrono::seconds agent_idle_file_limit{1980};

inline constexpr std::string_view request_not_understood_text =
    "The Host's request wasn't understood.";
inline constexpr std::string_view agent_too_many_files_text =
    "Too many files are on their way at once.";
inline constexpr std::string_view file_no_longer_open_text = "The file is no longer open.";
inline constexpr std::string_view foreign_files_pipe_log =
    "something other than Lumenvale Host made its files pipe: not taking files from it";
inline constexpr std::string_view no_downloads_folder_log =
    "this account has no Downloads folder: files from phones can't be saved";

struct FilesAgentEnvironment {
    // Connects to the files pipe; none when there is no connection.
    std::function<std::optional<platform::UniqueFd>()> open_pipe;
    // The check of the connected pipe's owner.
    std::function<bool(int fd)> owner_check;
    // The Downloads folder (created when missing); none when the account has none.
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    const base::Clock* clock = nullptr;
    // Waits between attempts; false ends the agent (only tests stop it).
    std::function<bool(std::chrono::milliseconds)> pause;
    LogSink log;
};

// Answers the helper's requests on `fd` with `store` until the pipe ends or fails. Every file
// still open then is dropped (its temporary file deleted).
void serve_host_requests(int fd, DownloadStore& store, const base::Clock& clock);

// The agent's loop; returns only when `pause` says so.
void run_files_agent(const FilesAgentEnvironment& environment);

// The tray's environment: the files pipe under `roots`, checked with `is_pipe_owned_by_system`,
// the account's Downloads folder, the system clock.
FilesAgentEnvironment files_agent_environment(const platform::PlatformRoots& roots, LogSink log);

// Starts the thread "files" running the agent and lets it go; false when it could not start.
bool spawn_files_agent_thread(const platform::PlatformRoots& roots, LogSink log);

}  // namespace lumenvale::host
