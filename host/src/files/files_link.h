// The files pipe, helper side: the link to the per-user files agent through which the helper
// opens, writes, keeps and discards every file a phone sends, without ever touching the
// Downloads folder itself (the agent does that as the signed-in person).
//
// `start_files_agent_link` serves the pipe "lumenvale-host-files"; each admitted client (the
// signed-in person's tray) becomes the current agent, numbered 1, 2, 3 ..., and the previous
// one's pipe is closed. `AgentDownloads` is the helper's `DownloadStore`: each operation is one
// request frame and one answer frame on the current agent's pipe, under the link's lock, so one
// exchange at a time uses the pipe and every answer belongs to the request before it.
//
//   1 open     JSON {"name","size"}   answer: empty            10 s per try, tries for 6 s
//   2 write    the next bytes         answer: empty            30 s
//   3 keep     empty                  answer: the saved name   45 s
//   4 discard  empty                  answer: empty            5 s
//
// A failed or late exchange drops the agent (its pipe is closed, so it reconnects). Files opened
// on one agent cannot be written or kept through another.
//
// The exchanges block the calling thread (the sessions' "files" threads), never the runtime's:
// the pipe is used with blocking calls under the link's mutex. The pipe server runs on the
// runtime and hands each new agent to a short-lived thread that waits for the running exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "host/src/common/log_sink.h"
#include "host/src/files/files_store.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

namespace files_kind {
inline constexpr std::uint8_t open = 1;
inline constexpr std::uint8_t write = 2;
inline constexpr std::uint8_t keep = 3;
inline constexpr std::uint8_t discard = 4;
}  // namespace files_kind

inline constexpr std::string_view nobody_to_save_for_text =
    "Nobody is signed in to the PC to save it for (or Lumenvale Host's icon isn't running "
    "there). Sign in to the PC, then send it again.";
inline constexpr std::string_view agent_not_answering_text =
    "Lumenvale Host's window on the PC isn't answering. Try again in a moment.";
inline constexpr std::string_view agent_stopped_taking_text =
    "Lumenvale Host's window on the PC stopped taking the file. Send it again.";
inline constexpr std::string_view agent_stopped_at_keep_text =
    "Lumenvale Host's window on the PC stopped answering as the file was saved: look in "
    "Downloads before sending it again.";

// The time limits of the helper's side; tests shorten them.
struct FilesLinkTimes {
    std::chrono::milliseconds open_try{10'000};
    std::chrono::milliseconds open_retry_window{6'000};
    std::chrono::milliseconds open_retry_pause{250};
    std::chrono::milliseconds write{30'000};
    std::chrono::milliseconds keep{45'000};
    std::chrono::milliseconds discard{5'000};
};

// The JSON of an open request: {"name":...,"size":...}, compact, name first.
std::string write_start_record(std::string_view name, std::uint64_t size);
struct StartRecord {
    std::string name;
    std::uint64_t size = 0;
};
// Keys in any order, unknown ones ignored, each once, both required, or [name, size].
std::optional<StartRecord> read_start_record(std::string_view text);

struct AgentError {
    enum class Kind { no_agent, pipe_failed, agent_changed, refused };
    Kind kind = Kind::no_agent;
    std::string text;  // the agent's, for `refused`
};

struct AgentAnswer {
    std::string text;
    std::uint32_t agent = 0;
};

class FilesAgentLink : public std::enable_shared_from_this<FilesAgentLink> {
  public:
    FilesAgentLink(platform::PlatformRoots roots, std::uint32_t session, FilesLinkTimes times);

    // One exchange with the current agent (or, when `expected` is given, only with that one).
    // Blocks the calling thread, which must not be one of the runtime's.
    // `meanwhile`, when given, runs once the request is on the pipe and before its answer is
    // read (or at once when no request goes), so the caller works while the agent does.
    std::expected<AgentAnswer, AgentError> call(std::uint8_t kind, std::uint32_t id,
                                                base::ByteView payload,
                                                std::chrono::milliseconds limit,
                                                std::optional<std::uint32_t> expected,
                                                const std::function<void()>& meanwhile = {});

    // The number of a newly admitted agent: 1, 2, 3 ...
    std::uint32_t admit_agent() { return ++agents_admitted_; }
    // Makes admitted agent `number` the current one once no exchange runs, closing the previous
    // agent's pipe (or closes this one when a later agent is current already). Any thread;
    // waits for the running exchange.
    void install_agent(platform::UniqueFd pipe, std::uint32_t number);

    std::uint32_t next_request_id() { return request_ids_.fetch_add(1); }
    std::uint32_t session() const { return session_; }
    const platform::PlatformRoots& roots() const { return roots_; }
    const FilesLinkTimes& times() const { return times_; }

  private:
    platform::PlatformRoots roots_;
    std::uint32_t session_;
    FilesLinkTimes times_;
    std::atomic<std::uint32_t> request_ids_{1};
    std::mutex mutex_;  // one exchange at a time; guards the slot
    platform::UniqueFd pipe_;
    std::uint32_t agent_ = 0;
    std::uint32_t installed_ = 0;
    std::atomic<std::uint32_t> agents_admitted_{0};
};

// Builds the link and serves the files pipe on `executor` for as long as it runs.
std::shared_ptr<FilesAgentLink> start_files_agent_link(const boost::asio::any_io_executor& executor,
                                                       const platform::PlatformRoots& roots,
                                                       LogSink log, FilesLinkTimes times = {});

// The helper's store: every file through the current files agent.
class AgentDownloads final : public DownloadStore {
  public:
    explicit AgentDownloads(std::shared_ptr<FilesAgentLink> link) : link_(std::move(link)) {}
    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view name,
                                                                   std::uint64_t size) override;

  private:
    std::shared_ptr<FilesAgentLink> link_;
};

}  // namespace lumenvale::host
