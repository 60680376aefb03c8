// The servers of the helper's control pipe ("lumenvale-host", administrators only, every request)
// and pairing pipe ("lumenvale-host-pairing", every account, only the `waiting` request).
//
// Each pipe is served by one task on the helper's asynchronous runtime: it claims the pipe's name
// (retrying every 5 seconds while another process holds it or while the runtime folder is not
// safe to serve from), accepts clients, and hands each to a short task of its own. At most four
// clients of one pipe are answered at a time, and on the pairing pipe, which every account may
// open, at most two of one account, so no account can keep the signed-in user's tray from an
// answer; a client beyond either limit is disconnected without an answer. A client sends one
// JSON request line and gets one JSON answer line, and the connection ends; an answer the
// client does not take within the pipe's time limit is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/src/common/log_sink.h"
#include "host/src/pairing/control.h"
#include "lumenvale-base/src/json.h"
#include "platform/src/local_pipe.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// A whole request line, with its line feed, is at most this long.
inline constexpr std::size_t request_line_limit_bytes = 4095;
// Clients of one pipe answered at the same time.
inline constexpr std::size_t pipe_client_limit = 4;
// Clients of one account answered at the same time on the pairing pipe: half of the permits.
inline constexpr std::size_t pairing_pipe_account_limit = pipe_client_limit / 2;
// How long a client has to send its request line.
inline constexpr std::chrono::seconds host_pipe_read_limit{5};
inline constexpr std::chrono::seconds pairing_pipe_read_limit{1};
// How often a pipe name held by another process is tried again.
inline constexpr std::chrono::seconds pipe_name_retry_interval{5};
// The pause after a failed wait for a client.
inline constexpr std::chrono::milliseconds pipe_accept_retry_pause{50};

// What one serving task needs.
struct ControlPipe {
    std::string name;  // the pipe's name, e.g. "lumenvale-host"
    platform::PipeAccess access = platform::PipeAccess::administrators;
    std::shared_ptr<ControlTarget> server;
    std::shared_ptr<WaitingList> list;
    std::uint16_t port = 0;   // reported in status answers
    bool restricted = false;  // answers only the `waiting` request
    // Clients of one account answered at the same time (at most `pipe_client_limit`).
    std::size_t account_limit = pipe_client_limit;
};

// The control pipe and the pairing pipe of a helper.
ControlPipe host_control_pipe(std::shared_ptr<ControlTarget> server,
                              std::shared_ptr<WaitingList> list, std::uint16_t port);
ControlPipe pairing_control_pipe(std::shared_ptr<ControlTarget> server,
                                 std::shared_ptr<WaitingList> list, std::uint16_t port);

// Serves the pipe for as long as the runtime runs.
boost::asio::awaitable<void> serve_control_pipe(platform::PlatformRoots roots, ControlPipe pipe,
                                                LogSink log);

// The answer to one request line (without reading or writing anything): "not a request" unless
// the line, trimmed of white space, is a request; "only an administrator may ask that" for
// anything but `waiting` on a restricted pipe; else the control request's answer.
boost::asio::awaitable<base::json::Object> answer_request_line(std::string line,
                                                               const ControlPipe& pipe);

// The answer object as the line written to the client: compact JSON, keys in ascending byte
// order, then a line feed.
std::string answer_line(const base::json::Object& answer);

}  // namespace lumenvale::host
