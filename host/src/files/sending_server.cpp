#include "host/src/files/sending_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/src/pipes/host_pipe.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// One of the four places; given back when dropped.
class Admission {
  public:
    explicit Admission(std::shared_ptr<std::atomic<std::size_t>> taken)
        : taken_(std::move(taken)) {}
    ~Admission() {
        if (taken_) taken_->fetch_sub(1);
    }
    Admission(Admission&&) noexcept = default;
    Admission& operator=(Admission&&) = delete;

    static std::optional<Admission> try_take(
        const std::shared_ptr<std::atomic<std::size_t>>& taken) {
        std::size_t now = taken->load();
        while (now < send_clients_at_once) {
            if (taken->compare_exchange_weak(now, now + 1)) return Admission(taken);
        }
        return std::nullopt;
    }

  private:
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

struct Answer {
    bool failed = false;
    std::string text;
    static Answer ok(std::string text = {}) { return {false, std::move(text)}; }
    static Answer failure(std::string_view text) { return {true, std::string(text)}; }
};

// The client's side of the work: the file in progress and the phone of the last offer.
struct ClientState {
    std::shared_ptr<PhoneDirectory> phones;
    SendPipeLimits limits;
    std::unique_ptr<PhoneSend> active_send;
    std::optional<std::pair<std::uint64_t, std::shared_ptr<DeviceSender>>> phone_cache;
};

SendDeadline deadline_after(std::chrono::milliseconds limit) {
    return Clock::now() + limit;
}

asio::awaitable<Answer> run_send_request(ClientState& client, PipeRequest& request) {
    switch (request.kind) {
        case send_kind::list:
            co_return Answer::ok(write_listed(client.phones->list_phone_sessions()));
        case send_kind::offer: {
            auto file = read_to_send(base::as_text(request.payload));
            if (!file) co_return Answer::failure(send_request_not_understood_text);
            client.active_send.reset();  // the phone is told fileCancel
            std::shared_ptr<DeviceSender> sender;
            if (client.phone_cache && client.phone_cache->first == file->session) {
                sender = client.phone_cache->second;
            } else {
                auto found = client.phones->find_phone_session(file->session);
                if (!found) co_return Answer::failure(found.error());
                sender = *found;
                client.phone_cache.emplace(file->session, sender);
            }
            auto started = co_await start_send(std::move(sender), std::move(file->name), file->size,
                                               deadline_after(client.limits.request));
            if (!started) co_return Answer::failure(started.error());
            client.active_send = std::move(*started);
            co_return Answer::ok();
        }
        case send_kind::data: {
            if (!client.active_send) co_return Answer::failure(no_file_being_sent_text);
            auto sent = co_await client.active_send->send_file_data(
                std::move(request.payload), deadline_after(client.limits.request));
            if (!sent) {
                client.active_send.reset();
                co_return Answer::failure(sent.error());
            }
            co_return Answer::ok(std::to_string(client.active_send->read_pos()));
        }
        case send_kind::finish_plain: {
            std::unique_ptr<PhoneSend> send = std::move(client.active_send);
            if (!send) co_return Answer::failure(no_file_being_sent_text);
            auto finished = co_await send->finish_send_in_time(
                deadline_after(client.limits.request), client.limits.result_wait);
            if (!finished) co_return Answer::failure(finished.error());
            if (const auto* saved = std::get_if<FinishSaved>(&*finished))
                co_return Answer::ok(saved->name);
            co_return Answer::failure(read_again_text);
        }
        case send_kind::finish: {
            if (!client.active_send) co_return Answer::failure(no_file_being_sent_text);
            auto finished = co_await client.active_send->finish_send_in_time(
                deadline_after(client.limits.request), client.limits.result_wait);
            if (!finished) {
                client.active_send.reset();
                co_return Answer::failure(finished.error());
            }
            if (const auto* saved = std::get_if<FinishSaved>(&*finished)) {
                client.active_send.reset();  // done: no fileCancel
                co_return Answer::ok(write_send_answer(Saved{saved->name}));
            }
            co_return Answer::ok(write_send_answer(Reread{client.active_send->read_pos()}));
        }
        default:
            co_return Answer::failure(send_request_not_understood_text);
    }
}

// Completes when the client closes the pipe or writes before its answer.
asio::awaitable<void> watch_client(stream_protocol::socket& pipe) {
    std::uint8_t byte;
    co_await pipe.async_read_some(asio::buffer(&byte, 1), as_tuple_awaitable);
}

// Reads the next request (its payload into `reuse` when that has room), giving up after `limit`
// when there is one.
asio::awaitable<std::expected<std::optional<PipeRequest>, std::string>> read_request_within(
    stream_protocol::socket& pipe, std::optional<std::chrono::milliseconds> limit,
    base::Bytes reuse = {}) {
    if (!limit) co_return co_await read_pipe_request(pipe, std::move(reuse));
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // The timer's wait gives its error rather than throwing it, so a request that comes first
    // (and cancels the wait) costs no exception.
    auto result = co_await (read_pipe_request(pipe, std::move(reuse)) ||
                            timer.async_wait(as_tuple_awaitable));
    if (result.index() == 1) co_return std::unexpected(std::string("the client went quiet"));
    co_return std::move(std::get<0>(result));
}

}  // namespace

asio::awaitable<void> handle_send_client(stream_protocol::socket pipe,
                                         std::shared_ptr<PhoneDirectory> phones,
                                         SendPipeLimits limits) {
    ClientState client{std::move(phones), limits, nullptr, std::nullopt};
    for (;;) {
        std::optional<std::chrono::milliseconds> limit;
        if (client.active_send) limit = limits.request;
        // The data of a send goes to its digest; the buffers come back for the next requests.
        base::Bytes reuse;
        if (client.active_send) reuse = client.active_send->spare_buffer();
        auto request = co_await read_request_within(pipe, limit, std::move(reuse));
        if (!request || !*request) break;  // a bad frame, a read error, silence or the end
        auto outcome = co_await (run_send_request(client, **request) || watch_client(pipe));
        if (outcome.index() == 1) break;  // the client left (or spoke) before its answer
        const Answer& answer = std::get<0>(outcome);
        if (!co_await write_pipe_answer(pipe, answer.failed, answer.text)) break;
    }
    client.active_send.reset();
}

asio::awaitable<void> refuse_send_client(stream_protocol::socket pipe,
                                         std::chrono::milliseconds limit) {
    auto request = co_await read_request_within(pipe, limit);
    if (request && *request) co_await write_pipe_answer(pipe, true, other_files_sending_text);
}

void start_send_pipe_server(const asio::any_io_executor& executor,
                            const platform::PlatformRoots& roots,
                            std::shared_ptr<PhoneDirectory> phones, LogSink log,
                            SendPipeLimits limits) {
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    PipeAction action = [executor, phones, limits, taken](stream_protocol::socket pipe) {
        auto strand = asio::make_strand(executor);
        // The client's task runs on a strand of its own; the socket moves there with it.
        stream_protocol::socket moved(strand, stream_protocol(), pipe.release());
        if (auto admission = Admission::try_take(taken)) {
            asio::co_spawn(
                strand,
                [phones, limits, admission = std::make_shared<Admission>(std::move(*admission)),
                 moved = std::move(moved)]() mutable -> asio::awaitable<void> {
                    co_await handle_send_client(std::move(moved), phones, limits);
                },
                asio::detached);
        } else {
            asio::co_spawn(strand, refuse_send_client(std::move(moved), limits.request),
                           asio::detached);
        }
    };
    asio::co_spawn(
        executor,
        serve_pipe(roots, std::string(platform::send_pipe_name), std::move(log), std::move(action)),
        asio::detached);
}

}  // namespace lumenvale::host
