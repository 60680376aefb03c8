#include "host/src/pipes/host_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/src/common/text.h"
#include "platform/src/console_session.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(in[i]) << (8 * i);
    return value;
}

constexpr int blocking_worker_count = 2;

// The pool that runs the identity checks, away from the runtime's own threads.
asio::thread_pool& blocking_workers() {
    static asio::thread_pool pool(blocking_worker_count);
    return pool;
}

bool read_exact(platform::PipeStream& stream, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        auto got = stream.read_some(std::span<char>(reinterpret_cast<char*>(out), size));
        if (!got || *got == 0) return false;
        out += *got;
        size -= *got;
    }
    return true;
}

// Waits until `fd` has bytes to read, an end or an error (the read that follows tells which).
void wait_readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

// Sends `head` and then `body` in as few calls as the socket allows (a blocking socket); false
// with errno set when sending failed.
bool send_parts(int fd, base::ByteView head, base::ByteView body) {
    while (!head.empty() || !body.empty()) {
        const long sent = send_head_and_body(fd, head, body, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
    }
    return true;
}

}  // namespace

long send_head_and_body(int fd, base::ByteView& head, base::ByteView& body, int flags) {
    iovec parts[2];
    int count = 0;
    if (!head.empty()) parts[count++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
    if (!body.empty()) parts[count++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, flags);
    if (sent > 0) {
        const std::size_t from_head = std::min(head.size(), static_cast<std::size_t>(sent));
        head = head.subspan(from_head);
        body = body.subspan(static_cast<std::size_t>(sent) - from_head);
    }
    return sent;
}

std::expected<std::array<std::uint8_t, 9>, std::string> build_pipe_request_header(
    std::uint8_t kind, std::uint32_t id, std::size_t payload_bytes) {
    if (payload_bytes >= pipe_request_payload_limit_bytes)
        return std::unexpected(std::string(request_too_long_text));
    std::array<std::uint8_t, 9> header;
    put_u32(header.data(), static_cast<std::uint32_t>(payload_bytes + pipe_request_min_body_bytes));
    header[4] = kind;
    put_u32(header.data() + 5, id);
    return header;
}

std::expected<base::Bytes, std::string> build_pipe_request(std::uint8_t kind, std::uint32_t id,
                                                           base::ByteView payload) {
    auto header = build_pipe_request_header(kind, id, payload.size());
    if (!header) return std::unexpected(std::move(header.error()));
    base::Bytes frame(header->begin(), header->end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

base::Bytes build_pipe_answer(bool failed, std::string_view text) {
    std::size_t n = std::min(text.size(), pipe_answer_text_limit_bytes);
    while (n > 0 && n < text.size() && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    base::Bytes frame(5 + n);
    put_u32(frame.data(), static_cast<std::uint32_t>(n + 1));
    frame[4] = failed ? 1 : 0;
    if (n > 0) std::memcpy(frame.data() + 5, text.data(), n);
    return frame;
}

std::expected<std::uint32_t, std::string> pipe_request_body_length(base::ByteView length_bytes) {
    const std::uint32_t length = get_u32(length_bytes.data());
    if (length < pipe_request_min_body_bytes || length > pipe_request_max_body_bytes)
        return std::unexpected(std::string(wrong_request_size_text));
    return length;
}

std::expected<std::uint32_t, std::string> pipe_answer_body_length(base::ByteView length_bytes) {
    const std::uint32_t length = get_u32(length_bytes.data());
    if (length < pipe_answer_min_body_bytes || length > pipe_answer_max_body_bytes)
        return std::unexpected(std::string(wrong_answer_size_text));
    return length;
}

PipeRequest read_pipe_request_body(base::Bytes body) {
    PipeRequest request;
    request.kind = body[0];
    request.id = get_u32(body.data() + 1);
    body.erase(body.begin(), body.begin() + pipe_request_min_body_bytes);
    request.payload = std::move(body);
    return request;
}

PipeAnswer read_pipe_answer_body(base::ByteView body) {
    return PipeAnswer{body[0] != 0, decode_utf8_lossy(body.subspan(1))};
}

asio::awaitable<std::expected<std::optional<PipeRequest>, std::string>> read_pipe_request(
    stream_protocol::socket& socket, base::Bytes reuse) {
    std::uint8_t length_bytes[4];
    std::size_t have = 0;
    while (have < sizeof length_bytes) {
        auto [error, got] = co_await socket.async_read_some(
            asio::buffer(length_bytes + have, sizeof length_bytes - have), as_tuple_awaitable);
        if (error == asio::error::eof) co_return std::nullopt;  // the partner has finished
        if (error) co_return std::unexpected(error.message());
        have += got;
    }
    auto length = pipe_request_body_length(length_bytes);
    if (!length) co_return std::unexpected(length.error());
    // The kind and id, then the payload straight into its own buffer: one read for both, and no
    // move of the payload afterwards.
    std::uint8_t head[pipe_request_min_body_bytes];
    PipeRequest request;
    request.payload = std::move(reuse);
    request.payload.resize(*length - pipe_request_min_body_bytes);
    const std::array<asio::mutable_buffer, 2> parts{asio::buffer(head),
                                                    asio::buffer(request.payload)};
    auto [error, got] = co_await asio::async_read(socket, parts, as_tuple_awaitable);
    if (error) co_return std::unexpected(error.message());
    request.kind = head[0];
    request.id = get_u32(head + 1);
    co_return request;
}

asio::awaitable<bool> write_pipe_answer(stream_protocol::socket& socket, bool failed,
                                        std::string_view text) {
    const base::Bytes frame = build_pipe_answer(failed, text);
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(frame), as_tuple_awaitable);
    co_return !error;
}

std::expected<PipeAnswer, std::string> exchange_pipe_request(
    platform::PipeStream& stream, std::uint8_t kind, std::uint32_t id, base::ByteView payload,
    const std::function<void()>& while_waiting) {
    auto header = build_pipe_request_header(kind, id, payload.size());
    if (!header) return PipeAnswer{true, header.error()};
    if (!send_parts(stream.native_handle(), *header, payload))
        return std::unexpected(platform::last_os_error().text());
    if (while_waiting) while_waiting();
    // The answer is awaited in poll: a reader blocked in recv is woken each time the server
    // takes a piece of the request off the socket, only to sleep again.
    wait_readable(stream.native_handle());
    std::uint8_t length_bytes[4];
    if (!read_exact(stream, length_bytes, sizeof length_bytes))
        return std::unexpected(std::string("the pipe ended"));
    auto length = pipe_answer_body_length(length_bytes);
    if (!length) return std::unexpected(length.error());
    base::Bytes body(*length);
    if (!read_exact(stream, body.data(), body.size()))
        return std::unexpected(std::string("the pipe ended"));
    return read_pipe_answer_body(body);
}

bool is_console_user_client(const platform::PlatformRoots& roots, int socket_fd,
                            std::uint32_t server_session) {
    if (platform::client_session_id(socket_fd) != server_session) return false;
    const auto user = platform::query_session_user(roots, server_session);
    if (!user) return false;  // nobody is signed in there
    const auto process = platform::peer_process(socket_fd);
    if (!process || !process->effective_uid) return false;
    return process->credentials.uid == user->uid && *process->effective_uid == user->uid;
}

std::optional<platform::UniqueFd> open_agent_pipe(const platform::PlatformRoots& roots,
                                                  std::string_view name) {
    auto stream = platform::open_pipe(roots, name);
    if (!stream) return std::nullopt;
    platform::UniqueFd fd(::dup(stream->native_handle()));
    if (!fd) return std::nullopt;
    return fd;
}

bool is_pipe_owned_by_system(const platform::Accounts& accounts, int socket_fd) {
    const auto credentials = platform::peer_credentials(socket_fd);
    return credentials && accounts.is_administrator(credentials->uid);
}

void wait_for_pipe_check_workers() {
    // One task per worker, each held until all have started: every worker has then finished
    // whatever it ran before. The barrier is shared, as the workers may still be leaving it
    // when this function has returned.
    auto all_started = std::make_shared<std::barrier<>>(blocking_worker_count + 1);
    for (int i = 0; i < blocking_worker_count; ++i) {
        asio::post(blocking_workers(), [all_started] { all_started->arrive_and_wait(); });
    }
    all_started->arrive_and_wait();
}

asio::awaitable<void> serve_pipe(platform::PlatformRoots roots, std::string name, LogSink log,
                                 PipeAction action) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string full_name = roots.pipe_path(name).string();

    // Claim the name; while another process has it, say so once and try again.
    bool failing = false;
    std::optional<platform::PipeServer> server;
    std::optional<stream_protocol::acceptor> acceptor;
    for (;;) {
        auto created =
            platform::PipeServer::create(roots, name, platform::PipeAccess::authenticated_users);
        std::string failure;
        if (created) {
            auto listening = created->acceptor(executor);
            if (listening) {
                server = std::move(*created);
                acceptor = std::move(*listening);
                break;
            }
            failure = listening.error().text();
        } else {
            failure = created.error().os.text();
        }
        if (!failing && log) {
            log("can't open " + full_name + " (" + failure +
                "): another program has its name. Trying again");
        }
        failing = true;
        asio::steady_timer pause(executor, host_pipe_name_retry_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    const std::uint32_t own_session = platform::current_session_id();

    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(as_tuple_awaitable);
        if (error) {
            asio::steady_timer pause(executor, host_pipe_accept_retry_pause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        // The check reads the client's process entry: done on a blocking worker.
        const int fd = socket.native_handle();
        const bool admitted = co_await asio::co_spawn(
            blocking_workers(),
            [&roots, fd, own_session]() -> asio::awaitable<bool> {
                co_return is_console_user_client(roots, fd, own_session);
            },
            asio::use_awaitable);
        if (!admitted) continue;  // closed without a word
        action(std::move(socket));
    }
}

}  // namespace lumenvale::host
