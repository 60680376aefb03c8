// The helper's per-user pipes (console, files, send): the one server routine they share, the two
// identity checks, and the request and answer frames of the files and send pipes.
//
// `serve_pipe` claims a pipe name (any account may connect to it, as the pipe's permissions
// allow authenticated users), admits only a client that runs as the person signed in to the
// helper's own session, and hands each admitted connection to the pipe's action. While another
// process holds the name it says so once in the log and tries again every 5 seconds.
//
// The checks compare account numbers as the kernel recorded them for the connection, never
// names: `is_console_user_client` is the server's check of a client, `is_pipe_owned_by_system`
// a client's check that LocalSystem or an administrator made the pipe it reached.
//
// Frames, little-endian:
//   PipeRequest  L (u32, 5 to 69632), kind (u8), id (u32), payload (L - 5 bytes)
//   PipeAnswer   L (u32, 1 to 4096), status (u8: 0 success, else failure), UTF-8 text (L - 1)
//
// `serve_pipe` is a task of the helper's runtime; the checks block briefly (they read the
// peer's /proc entry) and run on a blocking worker. The codec functions are pure.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/common/log_sink.h"
#include "lumenvale-base/src/bytes.h"
#include "platform/src/local_pipe.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::uint32_t pipe_request_min_body_bytes = 5;
inline constexpr std::uint32_t pipe_request_max_body_bytes = 69632;
// A payload this long or longer is never sent.
inline constexpr std::size_t pipe_request_payload_limit_bytes = 69628;
inline constexpr std::uint32_t pipe_answer_min_body_bytes = 1;
inline constexpr std::uint32_t pipe_answer_max_body_bytes = 4096;
inline constexpr std::size_t pipe_answer_text_limit_bytes = 4095;

inline constexpr std::string_view wrong_request_size_text = "a request of the wrong size";
inline constexpr std::string_view wrong_answer_size_text = "an answer of the wrong size";
inline constexpr std::string_view request_too_long_text = "The file's details are too long.";

// How often a pipe name held by another process is tried again, and the pause after a failed
// wait for a client.
inline constexpr std::chrono::seconds host_pipe_name_retry_interval{5};
inline constexpr std::chrono::milliseconds host_pipe_accept_retry_pause{50};

struct PipeRequest {
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    base::Bytes payload;
};

struct PipeAnswer {
    bool failed = false;
    std::string text;
};

// The whole request frame, or "The file's details are too long." for a payload of 69628 bytes
// or more (nothing is sent then; callers treat it as the partner's refusal).
std::expected<base::Bytes, std::string> build_pipe_request(std::uint8_t kind, std::uint32_t id,
                                                           base::ByteView payload);
// The same frame's first 9 bytes, for a sender that writes the payload from where it lies.
std::expected<std::array<std::uint8_t, 9>, std::string> build_pipe_request_header(
    std::uint8_t kind, std::uint32_t id, std::size_t payload_bytes);
// The whole answer frame; the text is cut to at most 4095 bytes without splitting a character.
base::Bytes build_pipe_answer(bool failed, std::string_view text);

// One `sendmsg` of what is left of `head` and then `body`, as one stream from where they lie;
// what went out is taken off their fronts. The call's result: bytes sent, or -1 with errno set.
long send_head_and_body(int fd, base::ByteView& head, base::ByteView& body, int flags);

// The body length from the first four bytes, checked against the bounds.
std::expected<std::uint32_t, std::string> pipe_request_body_length(base::ByteView length_bytes);
std::expected<std::uint32_t, std::string> pipe_answer_body_length(base::ByteView length_bytes);
// The frames from their bodies (the bytes after the length).
PipeRequest read_pipe_request_body(base::Bytes body);
PipeAnswer read_pipe_answer_body(base::ByteView body);

// Reads one request from a connected pipe: none when the partner has finished (the stream
// ended before a whole length), the error text for a wrong size or a failed read. The payload
// is read into `reuse`'s memory when it has room enough.
boost::asio::awaitable<std::expected<std::optional<PipeRequest>, std::string>> read_pipe_request(
    boost::asio::local::stream_protocol::socket& socket, base::Bytes reuse = {});
// Writes one answer; false when the write failed.
boost::asio::awaitable<bool> write_pipe_answer(boost::asio::local::stream_protocol::socket& socket,
                                               bool failed, std::string_view text);

// A client's exchange over a blocking pipe: one request out, one answer back; a transport or
// frame failure is the error text. `while_waiting`, when given, runs once the whole request is
// out and before the answer is read (the payload's memory may be used again by then).
std::expected<PipeAnswer, std::string> exchange_pipe_request(
    platform::PipeStream& stream, std::uint8_t kind, std::uint32_t id, base::ByteView payload,
    const std::function<void()>& while_waiting = {});

// The server's check of a connected client: the client is in `server_session`, somebody is
// signed in there, and the client's account, as recorded for the connection and as its process
// runs now, is that person's.
bool is_console_user_client(const platform::PlatformRoots& roots, int socket_fd,
                            std::uint32_t server_session);

// A client's check of the pipe it reached: the account that made it is LocalSystem or an
// administrator.
bool is_pipe_owned_by_system(const platform::Accounts& accounts, int socket_fd);

// An agent's connection to the pipe `name`, as a descriptor of its own (the agents read and write
// it on threads of their own); none when the pipe cannot be reached.
std::optional<platform::UniqueFd> open_agent_pipe(const platform::PlatformRoots& roots,
                                                  std::string_view name);

// What a pipe does with an admitted client.
using PipeAction = std::function<void(boost::asio::local::stream_protocol::socket)>;

// Serves the pipe `name` for as long as the runtime runs.
boost::asio::awaitable<void> serve_pipe(platform::PlatformRoots roots, std::string name,
                                        LogSink log, PipeAction action);

// Waits until the workers that check pipe clients have finished what they were doing, their
// hand-back to the runtime included. A runtime must not be destroyed before that: a check
// completes into the runtime of the pipe that asked for it.
void wait_for_pipe_check_workers();

}  // namespace lumenvale::host
