#include "host/src/files/files_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cerrno>
#include <thread>

#include "host/src/pipes/host_pipe.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"
#include "platform/src/console_session.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

namespace {

const json::Record<StartRecord> start_record{"Start",
                                             {
                                                 json::member("name", &StartRecord::name),
                                                 json::member("size", &StartRecord::size),
                                             }};

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (result > 0) return true;
        if (result < 0 && errno != EINTR) return false;
    }
}

// Sends `head` and then `body` as one stream, in as few calls as the socket allows.
bool send_before(int fd, base::ByteView head, base::ByteView body, Clock::time_point deadline) {
    while (!head.empty() || !body.empty()) {
        const long sent = send_head_and_body(fd, head, body, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) continue;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

bool receive_before(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
        if (got > 0) {
            out += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;  // the agent went away
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

class AgentDownload final : public OpenDownload {
  public:
    AgentDownload(std::shared_ptr<FilesAgentLink> link, std::uint32_t id, std::uint32_t agent)
        : link_(std::move(link)), id_(id), agent_(agent) {}

    ~AgentDownload() override {
        if (!open_) return;
        (void)link_->call(files_kind::discard, id_, {}, link_->times().discard, agent_);
    }

    std::expected<void, std::string> write(base::ByteView bytes) override {
        return write_and(bytes, {});
    }

    std::expected<void, std::string> write_and(base::ByteView bytes,
                                               const std::function<void()>& meanwhile) override {
        auto answer =
            link_->call(files_kind::write, id_, bytes, link_->times().write, agent_, meanwhile);
        if (answer) return {};
        open_ = false;
        if (answer.error().kind == AgentError::Kind::refused)
            return std::unexpected(std::move(answer.error().text));
        return std::unexpected(std::string(agent_stopped_taking_text));
    }

    std::expected<std::string, std::string> keep() override {
        open_ = false;
        auto answer = link_->call(files_kind::keep, id_, {}, link_->times().keep, agent_);
        if (answer) return std::move(answer->text);
        switch (answer.error().kind) {
            case AgentError::Kind::refused:
                return std::unexpected(std::move(answer.error().text));
            case AgentError::Kind::pipe_failed:
                return std::unexpected(std::string(agent_stopped_at_keep_text));
            default:
                return std::unexpected(std::string(agent_stopped_taking_text));
        }
    }

  private:
    std::shared_ptr<FilesAgentLink> link_;
    std::uint32_t id_;
    std::uint32_t agent_;
    bool open_ = true;
};

}  // namespace

std::string write_start_record(std::string_view name, std::uint64_t size) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("name")
        .string(name)
        .key("size")
        .unsigned_integer(size)
        .end_object();
    return out;
}

std::optional<StartRecord> read_start_record(std::string_view text) {
    auto read = start_record.read_text(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

FilesAgentLink::FilesAgentLink(platform::PlatformRoots roots, std::uint32_t session,
                               FilesLinkTimes times)
    : roots_(std::move(roots)), session_(session), times_(times) {}

std::expected<AgentAnswer, AgentError> FilesAgentLink::call(
    std::uint8_t kind, std::uint32_t id, base::ByteView payload, std::chrono::milliseconds limit,
    std::optional<std::uint32_t> expected, const std::function<void()>& meanwhile) {
    // Whatever happens, `meanwhile` runs once.
    struct Meanwhile {
        const std::function<void()>& work;
        bool done = false;
        void run() {
            if (!done && work) work();
            done = true;
        }
        ~Meanwhile() { run(); }
    } overlap{meanwhile};
    // The header alone is built: the payload goes from where it lies.
    auto header = build_pipe_request_header(kind, id, payload.size());
    if (!header) return std::unexpected(AgentError{AgentError::Kind::refused, header.error()});
    std::lock_guard lock(mutex_);
    if (!pipe_) return std::unexpected(AgentError{AgentError::Kind::no_agent, {}});
    if (expected && *expected != agent_)
        return std::unexpected(AgentError{AgentError::Kind::agent_changed, {}});
    const auto deadline = Clock::now() + limit;
    const int fd = pipe_.get();
    std::uint8_t length_bytes[4];
    std::optional<PipeAnswer> answer;
    const bool sent = send_before(fd, *header, payload, deadline);
    if (sent) overlap.run();
    if (sent && receive_before(fd, length_bytes, sizeof length_bytes, deadline)) {
        if (auto length = pipe_answer_body_length(length_bytes)) {
            base::Bytes body(*length);
            if (receive_before(fd, body.data(), body.size(), deadline))
                answer = read_pipe_answer_body(body);
        }
    }
    if (!answer) {
        // The agent notices its pipe closing and connects again.
        pipe_.reset();
        return std::unexpected(AgentError{AgentError::Kind::pipe_failed, {}});
    }
    if (answer->failed)
        return std::unexpected(AgentError{AgentError::Kind::refused, std::move(answer->text)});
    return AgentAnswer{std::move(answer->text), agent_};
}

void FilesAgentLink::install_agent(platform::UniqueFd pipe, std::uint32_t number) {
    platform::UniqueFd replaced;
    std::lock_guard lock(mutex_);
    // Installs may finish out of order; a later agent has already taken over from this one.
    if (installed_ != 0 && number - installed_ > 0x80000000u) return;
    replaced = std::move(pipe_);
    pipe_ = std::move(pipe);
    agent_ = installed_ = number;
}

std::shared_ptr<FilesAgentLink> start_files_agent_link(const boost::asio::any_io_executor& executor,
                                                       const platform::PlatformRoots& roots,
                                                       LogSink log, FilesLinkTimes times) {
    auto link = std::make_shared<FilesAgentLink>(roots, platform::current_session_id(), times);
    PipeAction admit = [weak = std::weak_ptr<FilesAgentLink>(link)](
                           boost::asio::local::stream_protocol::socket socket) {
        auto link = weak.lock();
        if (!link) return;
        auto pipe = std::make_shared<platform::UniqueFd>(socket.release());
        const std::uint32_t number = link->admit_agent();
        try {
            // Waiting for a running exchange must not hold up the runtime.
            std::thread([link, pipe, number] {
                link->install_agent(std::move(*pipe), number);
            }).detach();
        } catch (const std::system_error&) {
        }
    };
    boost::asio::co_spawn(
        executor,
        serve_pipe(roots, std::string(platform::files_pipe_name), std::move(log), std::move(admit)),
        boost::asio::detached);
    return link;
}

std::expected<std::unique_ptr<OpenDownload>, std::string> AgentDownloads::open(
    std::string_view name, std::uint64_t size) {
    const std::uint32_t id = link_->next_request_id();
    const std::string payload = write_start_record(name, size);
    const FilesLinkTimes& times = link_->times();
    const auto deadline = Clock::now() + times.open_retry_window;
    bool pipe_failure_seen = false;
    for (;;) {
        auto answer = link_->call(files_kind::open, id, base::as_bytes(payload), times.open_try,
                                  std::nullopt);
        if (answer) return std::make_unique<AgentDownload>(link_, id, answer->agent);
        const AgentError& error = answer.error();
        if (error.kind == AgentError::Kind::refused) return std::unexpected(error.text);
        if (error.kind == AgentError::Kind::no_agent && !pipe_failure_seen &&
            !platform::query_session_user(link_->roots(), link_->session()))
            return std::unexpected(std::string(nobody_to_save_for_text));
        if (error.kind == AgentError::Kind::pipe_failed) pipe_failure_seen = true;
        if (Clock::now() >= deadline) {
            return std::unexpected(std::string(pipe_failure_seen ? agent_not_answering_text
                                                                 : nobody_to_save_for_text));
        }
        std::this_thread::sleep_for(times.open_retry_pause);
    }
}

}  // namespace lumenvale::host
