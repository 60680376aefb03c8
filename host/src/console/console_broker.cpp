#include "host/src/console/console_broker.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "host/src/common/text.h"
#include "host/src/console/console_frames.h"
#include "host/src/pipes/host_pipe.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// Frames the writer puts into one write when several are queued.
constexpr std::size_t writer_batch_bytes = 262144;

using Frames = AsyncSender<base::Bytes>;

// One shell's input on its way to the agent. At most a window's worth of bytes is sent and not
// yet reported as taken by the agent; what comes beyond that waits here, in order, and goes out as
// the agent reports bytes taken. Nobody waits for room: an input that does not fit whole into
// what may wait here is dropped whole, as are inputs after the shell has gone.
class ShellInput {
  public:
    ShellInput(Frames frames, std::uint32_t number) : frames_(std::move(frames)), number_(number) {}

    void offer(base::ByteView bytes) {
        if (bytes.empty()) return;
        std::lock_guard lock(mutex_);
        if (closed_ || bytes.size() > shell_input_queue_bytes - queued_bytes_) return;
        for (std::size_t at = 0; at < bytes.size(); at += console_input_piece_bytes) {
            const auto piece =
                bytes.subspan(at, std::min(console_input_piece_bytes, bytes.size() - at));
            queued_.emplace_back(piece.begin(), piece.end());
            queued_bytes_ += piece.size();
        }
        send_what_fits();
    }

    // The agent says that `bytes` went into the shell (or were let go).
    void credit(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        in_flight_ -= std::min<std::uint64_t>(bytes, in_flight_);
        send_what_fits();
    }

    // The shell has gone: what waits is dropped, and later input with it.
    void close() {
        std::deque<base::Bytes> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queued_);
        queued_bytes_ = 0;
    }

  private:
    // Frames are queued under the lock, so pieces go out in the order they came in.
    void send_what_fits() {
        while (!closed_ && !queued_.empty() && in_flight_ < shell_input_window_bytes) {
            base::Bytes piece = std::move(queued_.front());
            queued_.pop_front();
            queued_bytes_ -= piece.size();
            in_flight_ += piece.size();
            frames_.try_send(build_console_frame(ConsoleFrameKind::input, number_, piece));
        }
    }

    Frames frames_;
    const std::uint32_t number_;
    std::mutex mutex_;
    std::uint64_t in_flight_ = 0;
    std::deque<base::Bytes> queued_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
};

// How far a running shell's session is behind: the output pieces queued for it and not yet
// taken, and whether the agent was told to pause the shell. The reader task queues pieces and
// the forwarding task takes them, on different threads; the count and the flag change together
// under one lock, and the Pause or Resume frame is queued under it too. So the frames go out in
// the order of the decisions, and every Pause is followed by a Resume once the session has
// caught up: the forwarding task cannot miss a pause that the reader is still deciding on, nor
// send its Resume ahead of that Pause (either left the shell paused for good).
class ShellBacklog {
  public:
    explicit ShellBacklog(std::function<void()> pausing) : pausing_(std::move(pausing)) {}

    // Queues a piece; one that arrives while 32 or more wait pauses the shell.
    void queue(AsyncSender<ShellEvent>& output, ShellEvent event, Frames& frames,
               std::uint32_t number) {
        std::lock_guard lock(mutex_);
        const std::uint64_t before = waiting_++;
        output.try_send(std::move(event));
        if (before >= shell_pause_backlog && !paused_) {
            paused_ = true;
            if (pausing_) pausing_();
            push_pause_frame(frames, ConsoleFrameKind::pause, number);
        }
    }
    // Queues the failure of a shell whose agent went; it pauses nothing.
    void queue_failure(AsyncSender<ShellEvent>& output, ShellEvent event) {
        std::lock_guard lock(mutex_);
        ++waiting_;
        output.try_send(std::move(event));
    }
    // The forwarding task took a piece out.
    void took() {
        std::lock_guard lock(mutex_);
        --waiting_;
    }
    // The forwarding task handed a piece on: resumes the shell once fewer than 8 wait.
    void handed_on(Frames& frames, std::uint32_t number) {
        std::lock_guard lock(mutex_);
        if (waiting_ < shell_resume_backlog && paused_) {
            paused_ = false;
            push_pause_frame(frames, ConsoleFrameKind::resume, number);
        }
    }

  private:
    static void push_pause_frame(Frames& frames, ConsoleFrameKind kind, std::uint32_t number) {
        frames.try_send(build_console_frame(kind, number, {}));
    }

    const std::function<void()> pausing_;
    std::mutex mutex_;
    std::uint64_t waiting_ = 0;
    bool paused_ = false;
};

// A shell the agent has started: its output goes through a queue to the forwarding task.
struct RunningShell {
    AsyncSender<ShellEvent> output;
    std::shared_ptr<ShellBacklog> backlog;
    std::shared_ptr<ShellInput> input;

    RunningShell(AsyncSender<ShellEvent> output, std::shared_ptr<ShellBacklog> backlog,
                 std::shared_ptr<ShellInput> input)
        : output(std::move(output)), backlog(std::move(backlog)), input(std::move(input)) {}
    RunningShell(RunningShell&&) = default;
    RunningShell& operator=(RunningShell&&) = default;
    // A shell that leaves the table takes no more input.
    ~RunningShell() {
        if (input) input->close();
    }
};

using OpenReply = std::expected<std::shared_ptr<ShellInput>, std::string>;

// An open waiting for the agent's answer.
struct PendingShell {
    AsyncSender<ShellEvent> events;
    AsyncSender<OpenReply> reply;
};

using ShellSlot = std::variant<PendingShell, RunningShell>;

struct ShellTable {
    std::mutex mutex;
    std::map<std::uint32_t, ShellSlot> shells;
};

// A strand for one connection's tasks. Made on the runtime's own executor where there is one:
// such a strand fits inside the runtime's executor type instead of being shared through a count
// that ThreadSanitizer cannot follow in this version of Asio.
asio::any_io_executor make_connection_strand(const asio::any_io_executor& executor) {
    if (const auto* own = executor.target<asio::io_context::executor_type>())
        return asio::make_strand(*own);
    return asio::make_strand(executor);
}

// One accepted agent's pipe; its reader and writer run on the strand.
struct AgentConnection : std::enable_shared_from_this<AgentConnection> {
    AgentConnection(asio::any_io_executor strand, stream_protocol::socket socket)
        : strand(std::move(strand)), socket(std::move(socket)) {}

    // Closes the pipe from any thread; the reader and writer end.
    void abort() {
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }

    asio::any_io_executor strand;
    stream_protocol::socket socket;
};

struct AgentLink {
    std::shared_ptr<ShellTable> table;
    Frames frames;
    std::shared_ptr<AgentConnection> connection;

    void abort() {
        frames.close_channel();
        connection->abort();
    }
};

void push_frame(Frames& frames, ConsoleFrameKind kind, std::uint32_t number,
                base::ByteView payload = {}) {
    frames.try_send(build_console_frame(kind, number, payload));
}

// Fails every shell of a lost or replaced agent.
void fail_pending_shells(ShellTable& table) {
    std::map<std::uint32_t, ShellSlot> taken;
    {
        std::lock_guard lock(table.mutex);
        taken.swap(table.shells);
    }
    for (auto& [number, slot] : taken) {
        if (auto* running = std::get_if<RunningShell>(&slot)) {
            running->backlog->queue_failure(running->output,
                                            ShellFailed{std::string(agent_lost_text)});
        } else {
            std::get<PendingShell>(slot).reply.try_send(
                std::unexpected(std::string(agent_closed_text)));
        }
    }
}

// Hands a running shell's output on to its session, one event at a time, and resumes the shell
// once its backlog has shrunk.
asio::awaitable<void> forward_shell_output(AsyncReceiver<ShellEvent> queue,
                                           std::shared_ptr<ShellBacklog> backlog,
                                           AsyncSender<ShellEvent> events, Frames frames,
                                           std::uint32_t number) {
    for (;;) {
        auto event = co_await queue.receive();
        if (!event) break;
        backlog->took();
        if (!co_await events.send(std::move(*event))) break;
        backlog->handed_on(frames, number);
    }
}

RunningShell link_started_shell(std::uint32_t number, AsyncSender<ShellEvent> events, Frames frames,
                                const asio::any_io_executor& executor,
                                const ConsoleBrokerOptions& options) {
    auto [queue_sender, queue] = make_async_channel<ShellEvent>(executor, 0);
    auto backlog = std::make_shared<ShellBacklog>(options.pausing);
    auto input = std::make_shared<ShellInput>(frames, number);
    asio::co_spawn(executor,
                   forward_shell_output(std::move(queue), backlog, std::move(events),
                                        std::move(frames), number),
                   asio::detached);
    return RunningShell(std::move(queue_sender), std::move(backlog), std::move(input));
}

void queue_shell_output(RunningShell& running, ShellEvent event, std::uint32_t number,
                        Frames& frames) {
    running.backlog->queue(running.output, std::move(event), frames, number);
}

// Handles one frame from the agent; false for a kind the agent must not send.
bool handle_agent_frame(ConsoleFrame& frame, ShellTable& table, Frames& frames,
                        const asio::any_io_executor& executor,
                        const ConsoleBrokerOptions& options) {
    std::optional<ShellSlot> dropped;  // dropped after the table's lock
    std::lock_guard lock(table.mutex);
    auto found = table.shells.find(frame.shell);
    switch (static_cast<ConsoleFrameKind>(frame.kind)) {
        case ConsoleFrameKind::started:
        case ConsoleFrameKind::failed: {
            if (found == table.shells.end()) return true;
            dropped.emplace(std::move(found->second));
            table.shells.erase(found);
            auto* pending = std::get_if<PendingShell>(&*dropped);
            if (pending == nullptr) return true;  // a running shell is dropped
            if (frame.kind == static_cast<std::uint8_t>(ConsoleFrameKind::started)) {
                RunningShell running = link_started_shell(frame.shell, std::move(pending->events),
                                                          frames, executor, options);
                auto input = running.input;
                table.shells.emplace(frame.shell, std::move(running));
                pending->reply.try_send(std::move(input));
            } else {
                pending->reply.try_send(std::unexpected(decode_utf8_lossy(frame.payload)));
            }
            return true;
        }
        case ConsoleFrameKind::output:
            if (found != table.shells.end()) {
                if (auto* running = std::get_if<RunningShell>(&found->second))
                    queue_shell_output(*running, ShellOutput{std::move(frame.payload)}, frame.shell,
                                       frames);
            }
            return true;
        case ConsoleFrameKind::ended:
            if (found == table.shells.end()) return true;
            if (auto* running = std::get_if<RunningShell>(&found->second))
                queue_shell_output(*running, ShellEnded{read_exit_code(frame.payload)}, frame.shell,
                                   frames);
            // A pending shell's open sees its answer go and gives up.
            dropped.emplace(std::move(found->second));
            table.shells.erase(found);
            return true;
        case ConsoleFrameKind::input_taken:
            if (found != table.shells.end()) {
                auto* running = std::get_if<RunningShell>(&found->second);
                const auto count = read_taken_count(frame.payload);
                if (running != nullptr && count) running->input->credit(*count);
            }
            return true;
        default:
            return false;
    }
}

asio::awaitable<void> write_console_frames(AsyncReceiver<base::Bytes> queue,
                                           std::shared_ptr<AgentConnection> connection) {
    std::vector<base::Bytes> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        auto first = co_await queue.receive();
        if (!first) break;
        batch.clear();
        std::size_t total = first->size();
        batch.push_back(std::move(*first));
        while (total < writer_batch_bytes) {
            std::optional<base::Bytes> more;
            if (queue.try_receive(more) != AsyncReceived::item) break;
            total += more->size();
            batch.push_back(std::move(*more));
        }
        buffers.clear();
        for (const auto& frame : batch) buffers.push_back(asio::buffer(frame));
        auto [error, written] =
            co_await asio::async_write(connection->socket, buffers, as_tuple_awaitable);
        if (error) {
            queue.close();  // later frames are discarded
            break;
        }
    }
}

}  // namespace

struct ConsoleBroker::Shared {
    Shared(asio::any_io_executor executor, LogSink log, ConsoleBrokerOptions options)
        : executor(std::move(executor)), log(std::move(log)), options(options) {}

    const asio::any_io_executor executor;
    const LogSink log;
    const ConsoleBrokerOptions options;
    std::mutex slot_mutex;
    std::optional<AgentLink> slot;
    std::atomic<std::uint32_t> next_number{1};
};

namespace {

asio::awaitable<void> read_agent_frames(std::shared_ptr<AgentConnection> connection,
                                        std::shared_ptr<ShellTable> table, Frames frames,
                                        std::weak_ptr<ConsoleBroker::Shared> broker,
                                        asio::any_io_executor executor,
                                        ConsoleBrokerOptions options) {
    ConsoleFrameReader reader;
    for (;;) {
        auto next = reader.next();
        if (!next) break;  // a frame of the wrong size
        if (!*next) {
            const auto space = reader.read_space();
            auto [error, got] = co_await connection->socket.async_read_some(
                asio::buffer(space.data(), space.size()), as_tuple_awaitable);
            if (error) break;
            reader.commit(got);
            continue;
        }
        if (!handle_agent_frame(**next, *table, frames, executor, options)) break;
    }
    fail_pending_shells(*table);
    std::optional<AgentLink> gone;
    if (auto shared = broker.lock()) {
        std::lock_guard lock(shared->slot_mutex);
        if (shared->slot && shared->slot->table == table) {
            gone = std::move(shared->slot);
            shared->slot.reset();
        }
    }
    if (gone) gone->connection->abort();
}

void accept_agent(const std::shared_ptr<ConsoleBroker::Shared>& shared,
                  stream_protocol::socket accepted) {
    auto strand = make_connection_strand(shared->executor);
    stream_protocol::socket socket(strand);
    boost::system::error_code error;
    socket.assign(stream_protocol(), accepted.release(), error);
    if (error) return;
    auto connection = std::make_shared<AgentConnection>(strand, std::move(socket));
    auto [frames, queue] = make_async_channel<base::Bytes>(shared->executor, 0);
    auto table = std::make_shared<ShellTable>();

    std::optional<AgentLink> replaced;
    {
        std::lock_guard lock(shared->slot_mutex);
        replaced = std::exchange(shared->slot, AgentLink{table, frames, connection});
        // The agent accepted last wins: the one it replaces loses its pipe and its shells.
        if (replaced) {
            replaced->abort();
            fail_pending_shells(*replaced->table);
        }
    }
    asio::co_spawn(strand, write_console_frames(std::move(queue), connection), asio::detached);
    asio::co_spawn(strand,
                   read_agent_frames(connection, table, std::move(frames), shared, shared->executor,
                                     shared->options),
                   asio::detached);
}

// Gives up an open: removes its entry, whatever its state, and tells the agent to close the
// shell. Also done when the open's wait is dropped, so a shell that starts after its phone
// session went away is ended instead of running unreachable.
class PendingOpen {
  public:
    PendingOpen(std::weak_ptr<ShellTable> table, Frames frames, std::uint32_t number)
        : table_(std::move(table)), frames_(std::move(frames)), number_(number) {}
    ~PendingOpen() {
        if (armed_) give_up();
    }
    PendingOpen(const PendingOpen&) = delete;
    PendingOpen& operator=(const PendingOpen&) = delete;

    void disarm() { armed_ = false; }

    void give_up() {
        armed_ = false;
        std::optional<ShellSlot> removed;
        if (auto table = table_.lock()) {
            std::lock_guard lock(table->mutex);
            if (auto found = table->shells.find(number_); found != table->shells.end()) {
                removed.emplace(std::move(found->second));
                table->shells.erase(found);
            }
        }
        push_frame(frames_, ConsoleFrameKind::close, number_);
    }

  private:
    std::weak_ptr<ShellTable> table_;
    Frames frames_;
    std::uint32_t number_;
    bool armed_ = true;
};

class ShellHandle final : public ShellControl {
  public:
    ShellHandle(Frames frames, std::uint32_t number, std::shared_ptr<ShellInput> input)
        : frames_(std::move(frames)), number_(number), input_(std::move(input)) {}

    void input(base::Bytes bytes) override { input_->offer(bytes); }

    void resize(std::uint16_t columns, std::uint16_t rows) override {
        push_frame(frames_, ConsoleFrameKind::resize, number_, console_size_payload(columns, rows));
    }

    void close() override { push_frame(frames_, ConsoleFrameKind::close, number_); }

  private:
    Frames frames_;
    std::uint32_t number_;
    std::shared_ptr<ShellInput> input_;
};

}  // namespace

ConsoleBroker::ConsoleBroker(asio::any_io_executor executor, LogSink log,
                             ConsoleBrokerOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(log), options)) {}

ConsoleBroker::~ConsoleBroker() {
    std::optional<AgentLink> link;
    {
        std::lock_guard lock(shared_->slot_mutex);
        link = std::move(shared_->slot);
        shared_->slot.reset();
    }
    if (link) {
        link->abort();
        fail_pending_shells(*link->table);
    }
}

void ConsoleBroker::accept_agent(stream_protocol::socket socket) {
    host::accept_agent(shared_, std::move(socket));
}

asio::awaitable<std::expected<std::unique_ptr<ShellControl>, std::string>>
ConsoleBroker::open_shell(std::uint16_t columns, std::uint16_t rows,
                          AsyncSender<ShellEvent> events) {
    const std::shared_ptr<Shared> shared = shared_;
    const std::uint32_t number = shared->next_number.fetch_add(1);
    auto [reply_sender, reply] = make_async_channel<OpenReply>(shared->executor, 1);

    Frames frames;
    std::weak_ptr<ShellTable> table;
    {
        std::optional<ShellSlot> dropped;
        std::lock_guard lock(shared->slot_mutex);
        if (!shared->slot) co_return std::unexpected(std::string(nobody_signed_in_text));
        {
            std::lock_guard table_lock(shared->slot->table->mutex);
            auto& shells = shared->slot->table->shells;
            if (auto found = shells.find(number); found != shells.end()) {
                dropped.emplace(std::move(found->second));
                shells.erase(found);
            }
            shells.emplace(number, PendingShell{std::move(events), std::move(reply_sender)});
        }
        frames = shared->slot->frames;
        table = shared->slot->table;
        push_frame(frames, ConsoleFrameKind::open, number, console_size_payload(columns, rows));
    }

    PendingOpen pending(table, frames, number);
    asio::steady_timer timer(co_await asio::this_coro::executor, shared->options.open_time_limit);
    auto outcome = co_await (reply.receive() || timer.async_wait(as_tuple_awaitable));
    if (outcome.index() == 0) {
        auto& answer = std::get<0>(outcome);
        if (answer && *answer) {
            pending.disarm();
            co_return std::make_unique<ShellHandle>(frames, number, std::move(**answer));
        }
        if (answer) {
            pending.disarm();  // the agent's refusal removed the entry already
            co_return std::unexpected(std::move(answer->error()));
        }
    }
    pending.give_up();
    co_return std::unexpected(std::string(agent_did_not_start_text));
}

std::shared_ptr<ConsoleBroker> start_console_broker(asio::any_io_executor executor,
                                                    const platform::PlatformRoots& roots,
                                                    LogSink log, ConsoleBrokerOptions options) {
    auto broker = std::make_shared<ConsoleBroker>(executor, log, options);
    std::weak_ptr<ConsoleBroker> weak = broker;
    asio::co_spawn(executor,
                   serve_pipe(roots, std::string(platform::console_pipe_name), std::move(log),
                              [weak](stream_protocol::socket socket) {
                                  if (auto broker = weak.lock())
                                      broker->accept_agent(std::move(socket));
                              }),
                   asio::detached);
    return broker;
}

}  // namespace lumenvale::host
