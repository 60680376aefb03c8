#include "host/src/control_pipe.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "host/src/text.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view not_a_request_text = "not a request";
constexpr std::string_view administrators_only_text = "only an administrator may ask that";

// One of a pipe's client permits; given back when the client's task ends.
class Permit {
  public:
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> in_use)
        : in_use_(std::move(in_use)) {}
    ~Permit() {
        if (in_use_) in_use_->fetch_sub(1);
    }
    Permit(Permit&&) = default;
    Permit& operator=(Permit&&) = delete;

    // A permit when fewer than the limit are out, none otherwise; never waits.
    static std::optional<Permit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& in_use) {
        std::size_t now = in_use->load();
        do {
            if (now >= pipe_client_limit) return std::nullopt;
        } while (!in_use->compare_exchange_weak(now, now + 1));
        return Permit(in_use);
    }

  private:
    std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

// Reads one line: bytes up to and including the first line feed, at most one byte more than a
// request may have, within the time limit. None when the read failed, timed out or came back
// empty or too long.
asio::awaitable<std::optional<std::string>> read_request_line(stream_protocol::socket& socket,
                                                              std::chrono::seconds limit) {
    std::string buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto read =
        asio::async_read_until(socket, asio::dynamic_buffer(buffer, request_line_limit_bytes + 1),
                               '\n', asio::experimental::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(read) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return std::nullopt;  // the time limit passed first
    const auto [error, length] = std::get<0>(outcome);
    std::string line;
    if (!error) {
        line = buffer.substr(0, length);
    } else if (error == asio::error::eof) {
        line = buffer;  // the client ended its line by closing its side
    } else {
        co_return std::nullopt;  // a read error, or no line feed within the limit
    }
    if (line.empty() || line.size() > request_line_limit_bytes) co_return std::nullopt;
    co_return line;
}

// Answers one client; the permit is held until the answer is written.
asio::awaitable<void> answer_pipe_client(stream_protocol::socket socket,
                                         [[maybe_unused]] Permit permit,
                                         std::shared_ptr<const ControlPipe> shared_pipe) {
    const ControlPipe& pipe = *shared_pipe;
    const auto limit = pipe.restricted ? pairing_pipe_read_limit : host_pipe_read_limit;
    const auto line = co_await read_request_line(socket, limit);
    const json::Object answer =
        line ? answer_request_line(*line, pipe) : error_answer(not_a_request_text);
    const std::string text = answer_line(answer);
    co_await asio::async_write(socket, asio::buffer(text),
                               asio::experimental::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

ControlPipe host_control_pipe(std::shared_ptr<ControlTarget> server,
                              std::shared_ptr<WaitingList> list, std::uint16_t port) {
    return ControlPipe{std::string(platform::host_pipe_name),
                       platform::PipeAccess::administrators,
                       std::move(server),
                       std::move(list),
                       port,
                       false};
}

ControlPipe pairing_control_pipe(std::shared_ptr<ControlTarget> server,
                                 std::shared_ptr<WaitingList> list, std::uint16_t port) {
    return ControlPipe{std::string(platform::pairing_pipe_name),
                       platform::PipeAccess::authenticated_users,
                       std::move(server),
                       std::move(list),
                       port,
                       true};
}

json::Object answer_request_line(std::string_view line, const ControlPipe& pipe) {
    auto request = parse_request(trim_white_space(line));
    if (!request) return error_answer(not_a_request_text);
    if (pipe.restricted && !std::holds_alternative<WaitingRequest>(*request)) {
        return error_answer(administrators_only_text);
    }
    return handle_control_request(*pipe.server, *pipe.list, pipe.port, *request);
}

std::string answer_line(const json::Object& answer) {
    std::string line = json::write(json::Value(answer));
    line += '\n';
    return line;
}

asio::awaitable<void> serve_control_pipe(platform::PlatformRoots roots, ControlPipe pipe,
                                         LogSink log) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string full_name = roots.pipe_path(pipe.name).string();
    const auto shared_pipe = std::make_shared<const ControlPipe>(std::move(pipe));
    auto in_use = std::make_shared<std::atomic<std::size_t>>(0);

    // Claim the name; while another process has it, say so once and try again.
    bool failing = false;
    std::optional<platform::PipeServer> server;
    std::optional<stream_protocol::acceptor> acceptor;
    for (;;) {
        auto created = platform::PipeServer::create(roots, shared_pipe->name, shared_pipe->access);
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
        asio::steady_timer pause(executor, pipe_name_retry_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (failing && log) log(full_name + " is open again");

    for (;;) {
        auto [error, socket] =
            co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            asio::steady_timer pause(executor, pipe_accept_retry_pause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        // The control pipe's mode admits only LocalSystem and administrators; the kernel's
        // record of the client is checked as well, so a client that got in any other way is
        // turned away without an answer.
        if (shared_pipe->access == platform::PipeAccess::administrators) {
            const auto peer = platform::peer_credentials(socket.native_handle());
            if (!peer || !roots.accounts.is_administrator(peer->uid)) continue;
        }
        auto permit = Permit::try_take(in_use);
        if (!permit) continue;  // four clients are being answered: this one is closed at once
        asio::co_spawn(executor,
                       answer_pipe_client(std::move(socket), std::move(*permit), shared_pipe),
                       asio::detached);
    }
}

}  // namespace lumenvale::host
