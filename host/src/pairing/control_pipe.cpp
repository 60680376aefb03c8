#include "host/src/pairing/control_pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <variant>

#include "host/src/common/text.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view not_a_request_text = "not a request";
constexpr std::string_view administrators_only_text = "only an administrator may ask that";

// The client permits of one pipe: at most `pipe_client_limit` out at a time, and at most the
// pipe's account limit to clients of one account.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
  public:
    explicit PermitPool(std::size_t account_limit) : account_limit_(account_limit) {}

    // One permit, given back when dropped.
    class Permit {
      public:
        Permit(std::shared_ptr<PermitPool> pool, uid_t account)
            : pool_(std::move(pool)), account_(account) {}
        ~Permit() {
            if (pool_) pool_->give_back(account_);
        }
        Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)), account_(other.account_) {}
        Permit& operator=(Permit&&) = delete;

      private:
        std::shared_ptr<PermitPool> pool_;
        uid_t account_;
    };

    // A permit for a client of `account` when both limits allow one; never waits.
    std::optional<Permit> try_take(uid_t account) {
        std::lock_guard lock(mutex_);
        std::size_t& of_account = per_account_[account];
        if (in_use_ >= pipe_client_limit || of_account >= account_limit_) {
            if (of_account == 0) per_account_.erase(account);
            return std::nullopt;
        }
        ++in_use_;
        ++of_account;
        return Permit(shared_from_this(), account);
    }

  private:
    void give_back(uid_t account) {
        std::lock_guard lock(mutex_);
        --in_use_;
        if (--per_account_[account] == 0) per_account_.erase(account);
    }

    const std::size_t account_limit_;
    std::mutex mutex_;
    std::size_t in_use_ = 0;
    std::map<uid_t, std::size_t> per_account_;
};
using Permit = PermitPool::Permit;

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
    // No temporaries in a co_await expression: this compiler's coroutines mishandle them.
    json::Object answer = error_answer(not_a_request_text);
    if (line) answer = co_await answer_request_line(*line, pipe);
    const std::string text = answer_line(answer);
    // A client that does not take its answer would keep the permit: it gets the same time as
    // for its request.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (asio::async_write(socket, asio::buffer(text),
                                asio::experimental::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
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
                       true,
                       pairing_pipe_account_limit};
}

asio::awaitable<json::Object> answer_request_line(std::string line, const ControlPipe& pipe) {
    auto request = parse_request(trim_white_space(line));
    if (!request) co_return error_answer(not_a_request_text);
    if (pipe.restricted && !std::holds_alternative<WaitingRequest>(*request)) {
        co_return error_answer(administrators_only_text);
    }
    Request taken = std::move(*request);
    json::Object answer =
        co_await handle_control_request(*pipe.server, *pipe.list, pipe.port, std::move(taken));
    co_return answer;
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
    auto permits = std::make_shared<PermitPool>(shared_pipe->account_limit);

    // Claim the name; while another process has it, or while the folder of the pipes is not safe
    // to serve from, say so once and try again.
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
            failure = "can't open " + full_name + " (" + listening.error().text() +
                      "): another program has its name. Trying again";
        } else if (created.error().kind == platform::PipeCreateFailure::unsafe_folder) {
            failure = "can't open " + full_name + ": its folder isn't safe to use (" +
                      created.error().text() + "). Trying again";
        } else {
            failure = "can't open " + full_name + " (" + created.error().text() +
                      "): another program has its name. Trying again";
        }
        if (!failing && log) log(failure);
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
        const auto peer = platform::peer_credentials(socket.native_handle());
        if (!peer) continue;
        if (shared_pipe->access == platform::PipeAccess::administrators &&
            !roots.accounts.is_administrator(peer->uid)) {
            continue;
        }
        // Four clients are being answered, or this one's account has its share: closed at once.
        auto permit = permits->try_take(peer->uid);
        if (!permit) continue;
        asio::co_spawn(executor,
                       answer_pipe_client(std::move(socket), std::move(*permit), shared_pipe),
                       asio::detached);
    }
}

}  // namespace lumenvale::host
