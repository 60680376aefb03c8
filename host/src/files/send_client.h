// The Send-to-Phone client: what `lumenvale-send` and the host's `send` verb run to hand files
// and folders to a paired phone through the helper's send pipe.
//
// The flow: read the arguments (paths, "--quiet", "--to" with the start of a phone's name),
// remove this account's temporary archives older than an hour, ask the helper which phones are
// connected, pick one, then send every path in turn on a second connection: a folder is zipped
// first (into a private folder of this account's), each file is offered, read in pieces of
// 64 KiB from the positions the helper names, and finished, going back wherever the helper asks
// for a reread. In quiet mode one line per path goes to standard output ("saved as ..." or
// "failed: ..."); otherwise a window shows the choice, the progress and the result.
//
// `send_files` runs on the program's main thread; in window mode the transfer runs on a worker
// thread of its own and shares only a `SendProgress` with the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/src/files/sending_records.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-windows-dialog/src/dialog.h"
#include "platform/src/local_pipe.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// ---- texts

inline constexpr std::string_view nothing_to_send_heading = "Nothing to send";
inline constexpr std::string_view nothing_to_send_text =
    "Choose files to send, then Send to › iPhone or iPad (Lumenvale).";
inline constexpr std::string_view cannot_send_heading = "The files can't be sent";
inline constexpr std::string_view no_phone_heading = "No phone is connected";
inline constexpr std::string_view no_phone_text =
    "Open Lumenvale on your iPhone or iPad and connect to this PC, then send the files again.";
inline constexpr std::string_view host_not_running_text =
    "Lumenvale Host isn't running on this PC. Start the Lumenvale Host service, then try again.";
inline constexpr std::string_view foreign_send_pipe_text =
    "Something other than Lumenvale Host is answering for it. Restart the Lumenvale Host "
    "service.";
inline constexpr std::string_view listing_refused_text =
    "Lumenvale Host only takes files from the person signed in at this PC's screen.";
inline constexpr std::string_view host_stopped_answering_text = "Lumenvale Host stopped answering.";
inline constexpr std::string_view invalid_position_text =
    "Lumenvale Host returned an invalid file position.";
inline constexpr std::string_view invalid_answer_text =
    "Lumenvale Host returned an invalid answer.";
inline constexpr std::string_view cancelled_text = "Cancelled.";
inline constexpr std::string_view not_sent_host_stopped_text =
    "Not sent: Lumenvale Host stopped answering.";
inline constexpr std::string_view send_file_smaller_text =
    "The file got smaller while it was being sent.";

// Temporary archives older than this are left over from an earlier run.
inline constexpr std::chrono::seconds stale_archive_age{3600};
// Waits for a busy pipe: how long, how many times.
inline constexpr std::chrono::milliseconds busy_pipe_pause{200};
inline constexpr int busy_pipe_tries = 25;

struct SendArguments {
    bool quiet = false;
    std::optional<std::string> filter;  // lower-cased
    std::vector<std::string> paths;
};
SendArguments parse_send_arguments(std::span<const std::string> args);

// The text shown for a path: its last component, or the whole path when it has none.
std::string path_to_text(const std::filesystem::path& path);

// One path's result.
struct SendResult {
    std::string name;
    bool sent = false;
    std::string text;  // the saved name, or the failure
    friend bool operator==(const SendResult&, const SendResult&) = default;
};

// What the worker and the window share: the progress of the path being sent, the results once
// every path is done, and the cancel flag.
class SendProgress {
  public:
    struct Item {
        std::string text;
        std::uint64_t index = 0;
        std::uint64_t bytes_done = 0;
        std::uint64_t bytes_total = 0;
    };

    void set_item(std::string text, std::uint64_t index, std::uint64_t done, std::uint64_t total);
    void set_bytes(std::uint64_t done, std::uint64_t total);
    Item item() const;
    void set_results(std::vector<SendResult> results);
    std::optional<std::vector<SendResult>> results() const;
    void cancel() { cancelled_.exchange(true); }
    bool cancelled() const { return cancelled_.load(); }

  private:
    mutable std::mutex progress_mutex_;
    Item item_;
    mutable std::mutex results_mutex_;
    std::optional<std::vector<SendResult>> results_;
    std::atomic<bool> cancelled_{false};
};

// The zipper's progress callback: stores the numbers; false once cancelled.
bool report_zip_progress(SendProgress& progress, std::uint64_t done, std::uint64_t total);

// Where the client runs: the pipes, the check of the pipe's owner, its temporary folders.
struct SendEnvironment {
    platform::PlatformRoots roots;
    std::function<bool(int fd)> owner_check;
    // The private folder for temporary archives (made when needed). When empty, a run that zips
    // makes a fresh folder of its own ("lumenvale-send-" and a random part) in
    // `temporary_folder` and removes it when it is done.
    std::filesystem::path archive_folder;
    // Where fresh archive folders are made, and where those of earlier runs are swept.
    std::filesystem::path temporary_folder;
    const base::Clock* clock = &base::system_clock();
    std::function<void(std::chrono::milliseconds)> pause;
};

// The environment of the programs: the machine's pipes (LV_ROOT honoured), the owner check
// against LocalSystem and the Administrators group, archives in <runtime folder>/lumenvale-send
// when the account's runtime folder (XDG_RUNTIME_DIR) is a folder of its own that no other
// account may write to, else in a fresh folder of each run's in the temporary folder. A folder
// of a fixed name in a place every account can write to could be made first by another account.
SendEnvironment send_environment(const platform::PlatformRoots& roots);

// The account's runtime folder, when XDG_RUNTIME_DIR names one (an absolute path to a folder,
// not a link, owned by this account, that no other account may write to).
std::optional<std::filesystem::path> private_runtime_folder();

// Opens the send pipe, waiting a little while it is busy; the failure is a text for a person.
std::expected<platform::PipeStream, std::string> connect_send_pipe(const SendEnvironment& env);

// One request and its answer: the helper's text, its failure text, or a transport error.
struct RequestOk {
    std::string text;
};
struct RequestFailed {
    std::string text;
};
struct RequestBroken {
    std::string error;
};
using RequestOutcome = std::variant<RequestOk, RequestFailed, RequestBroken>;
// `while_waiting` runs once the request is out, before the answer is read.
RequestOutcome send_request(platform::PipeStream& pipe, std::uint8_t kind, std::string_view payload,
                            const std::function<void()>& while_waiting = {});

// Removes temporary archives ("Lumenvale-*.zip") of the folder older than an hour.
void sweep_stale_archives(const std::filesystem::path& folder, base::UtcTime now);

// Sweeps the environment's archive folders, only those this account owns: the archive folder,
// or, without one, every "lumenvale-send-*" folder in the temporary folder, removing such a
// folder once it is empty and was last changed more than an hour ago.
void sweep_archive_folders(const SendEnvironment& env, base::UtcTime now);

// Sends every path to the phone of `session`; one result per path, in order.
std::vector<SendResult> transfer_files(const SendEnvironment& env, std::uint64_t session,
                                       std::span<const std::string> paths, SendProgress& progress);

// The whole flow; answers the exit code (0 when every path was sent). Window mode shows its
// pages and its errors through `view`; without one (a build or a caller that shows no windows)
// window mode prints its errors like quiet mode and ends with 1 before sending anything.
std::uint32_t send_files(std::span<const std::string> args, const SendEnvironment& env,
                         std::ostream& out, dialog::DialogView* view = nullptr);

}  // namespace lumenvale::host
