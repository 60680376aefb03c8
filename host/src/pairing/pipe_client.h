// The clients of the helper's control and pairing pipes, used by the verbs and the pairing
// window. Before anything is sent they make sure the other end is the real host: on the control
// pipe the server runs as LocalSystem from the installed program; on the pairing pipe the pipe
// belongs to LocalSystem or an administrator. Each connection carries one request line and one
// answer line, and the answer must come within `pipe_answer_time_limit`: a helper that is stuck
// gives "no answer" instead of keeping the verb or the tray's poll waiting for good.
//
// Every call blocks on the caller's thread and holds its connection only for the one exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/src/pairing/control.h"
#include "lumenvale-base/src/json.h"
#include "platform/src/local_pipe.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// How long a client waits for the whole answer line after sending its request. The helper
// answers at once, short of a disk write, so twice the time it gives a client for its request
// leaves plenty of room.
inline constexpr std::chrono::seconds pipe_answer_time_limit{10};
// An accept is answered once the phone's session has settled the pairing, which waits for the
// phone to confirm its code: at most the 300 s a phone waits to pair, then the usual time.
inline constexpr std::chrono::seconds accept_answer_time_limit{300 +
                                                               pipe_answer_time_limit.count()};
// The time to wait for the answer to `request`.
std::chrono::milliseconds answer_time_limit(const Request& request);

// The answer to the `waiting` request as the pairing window reads it.
struct WaitingPhone {
    std::uint64_t id = 0;
    std::string name;
    friend bool operator==(const WaitingPhone&, const WaitingPhone&) = default;
};
struct Waiting {
    std::string name;
    std::vector<WaitingPhone> waiting;
    bool console = false;
    friend bool operator==(const Waiting&, const Waiting&) = default;
};

// A failure text for the person at the PC.
struct QueryFailure {
    std::string text;
    friend bool operator==(const QueryFailure&, const QueryFailure&) = default;
};
// No answer this time (the pipe was busy, or the exchange failed): ask again later.
struct NoAnswerYet {
    friend bool operator==(const NoAnswerYet&, const NoAnswerYet&) = default;
};
using QueryOutcome = std::variant<Waiting, QueryFailure, NoAnswerYet>;

// Sends one request on the control pipe and answers the JSON answer or a failure text. The
// server must run as LocalSystem from `installed_program` (the installed host program unless a
// caller names another).
std::expected<base::json::Value, std::string> connect_host_pipe(
    const platform::PlatformRoots& roots, const Request& request,
    const std::optional<std::filesystem::path>& installed_program = std::nullopt,
    std::chrono::milliseconds answer_limit = pipe_answer_time_limit);

// Writes the request line on an open pipe and reads one answer line as a JSON value, which must
// have come whole within `answer_limit` ("no answer from Lumenvale Host: " and the time-out's
// text otherwise).
std::expected<base::json::Value, std::string> exchange_pipe_request(
    platform::PipeStream& pipe, const Request& request,
    std::chrono::milliseconds answer_limit = pipe_answer_time_limit);

// Asks the pairing pipe which phones wait to pair.
QueryOutcome query_pairing_pipe(const platform::PlatformRoots& roots,
                                std::chrono::milliseconds answer_limit = pipe_answer_time_limit);

// Reads a `Waiting` answer: an object with "name", "waiting" (phones as objects with "id" and
// "name", or as [id, name]) and "console", other members ignored; or the array of those three.
std::optional<Waiting> read_waiting_answer(const base::json::Value& answer);

}  // namespace lumenvale::host
