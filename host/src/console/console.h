// Consoles in the helper: the console manager's table of the shells that paired phones have open,
// the phone console requests, and the task that drives each open shell.
//
// A shell belongs to the device that opened it (by the device fingerprint: the SHA-256 of its
// public key as 64 lower-case hex digits), not to a phone session: sessions attach to a shell to
// receive its output and detach when they end, and the shell runs on. Each shell keeps the last
// 524288 to 655360 bytes of its output, so a phone that comes back with the count of bytes it
// holds gets what it missed, in pieces of at most 65536 bytes, then the live output, then
// consoleEnded. A shell no phone has been attached to for more than an hour is ended by a sweep
// that runs every minute. A device may have 12 shells.
//
// Generations let an open that waits for the shell opener notice that consoles were turned off
// (the console generation) or the device forgotten (its device generation) meanwhile.
//
// Everything runs on the helper's multi-threaded runtime; the manager's operations may be
// called from several phone sessions at once. Locks (registry, generations, sweeper flag, and in
// each shell its idle time and end reason) are never held two at a time, never across a wait,
// and never while a shell's control is called.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/src/common/async_channel.h"
#include "host/src/common/log_sink.h"
#include "host/src/console/shell_opener.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

inline constexpr std::string_view console_off_text =
    "Console is turned off on this computer. An administrator can turn it on.";
inline constexpr std::string_view shell_of_another_device_text =
    "That shell belongs to another device.";
inline constexpr std::string_view shell_not_running_text =
    "This shell isn't running on this computer any more.";
inline constexpr std::string_view too_many_device_shells_text =
    "Too many shells are open on this computer. Close one first.";
inline constexpr std::string_view bad_shell_id_text =
    "That shell's ID isn't one this computer understands.";
inline constexpr std::string_view shell_start_failure_prefix = "Couldn't start a shell: ";
inline constexpr std::string_view device_forgotten_text =
    "This device was forgotten on this computer.";
inline constexpr std::string_view console_turned_off_text =
    "Console was turned off on this computer.";

inline constexpr std::size_t console_outbox_capacity = 32;
// The forwarding joins the output that waits in the outbox into messages of up to this many
// bytes, and the writer's console channel holds this many of them: about the bytes of the 32
// smaller pieces it would hold otherwise, so a phone that stops reading holds no more.
inline constexpr std::size_t console_joined_output_bytes = 65536;
inline constexpr std::size_t console_writer_capacity = 8;
inline constexpr std::size_t device_shell_limit = 12;
inline constexpr std::size_t history_limit_bytes = 655360;
inline constexpr std::size_t history_kept_bytes = 524288;
inline constexpr std::size_t replay_piece_bytes = 65536;
inline constexpr std::chrono::seconds idle_shell_limit{3600};
inline constexpr std::chrono::seconds idle_sweep_interval{60};
inline constexpr std::int64_t min_console_columns = 10, max_console_columns = 1000;
inline constexpr std::int64_t min_console_rows = 2, max_console_rows = 1000;

// A phone session's console outbox: consoleOutput and consoleEnded messages from its shells to
// its writer.
using ConsoleOutbox = AsyncSender<proto::WireMessage>;
std::pair<ConsoleOutbox, AsyncReceiver<proto::WireMessage>> make_console_outbox(
    boost::asio::any_io_executor executor);

// How a session's writer takes console messages from the outbox: puts one message in without
// waiting (sent, full or closed). On `full` it calls `room` once the writer has made room again
// or gone (from the writer's thread: `room` only wakes the forwarding).
using ConsoleMessagePut =
    std::function<AsyncSend(const proto::WireMessage&, std::function<void()> room)>;

// Moves the messages of a console outbox into the writer's channel, in order (output of one
// shell that waits together, each piece carrying on where the one before ends, joined into one
// message of at most `console_joined_output_bytes`), waiting while that
// channel is full (so a phone that stops reading holds its shells back) until the writer says it
// has room; ends when every sender of the outbox is gone or the writer's channel is closed, which
// closes the outbox.
boost::asio::awaitable<void> forward_console_outbox(AsyncReceiver<proto::WireMessage> outbox,
                                                    ConsoleMessagePut put);

// The SHA-256 of the device's public key as 64 lower-case hex digits.
std::string device_fingerprint(const base::ByteArray<32>& public_key);
// Seconds since 2001-01-01 00:00:00 UTC, with fraction; a time before 1970 counts as 1970.
double seconds_since_2001(base::UtcTime time);
// With every "-" dropped, exactly 32 hexadecimal digits in either case.
bool is_valid_shell_id(std::string_view id);
// Columns to 10..1000, rows to 2..1000.
std::uint16_t clamp_console_columns(std::int64_t columns);
std::uint16_t clamp_console_rows(std::int64_t rows);

struct ShellAttach {
    ConsoleOutbox outbox;
    std::uint64_t session_number = 0;
    std::uint64_t received = 0;
};
struct ShellDetach {
    std::uint64_t session_number = 0;
};
using ShellUpdate = std::variant<ShellAttach, ShellDetach>;

// One open shell, shared by the registry, its shell session task and, briefly, the operations.
class ShellSession {
  public:
    ShellSession(std::string id, std::string owner, std::unique_ptr<ShellControl> handle,
                 AsyncSender<ShellUpdate> updates, double started)
        : id(std::move(id)),
          owner(std::move(owner)),
          handle(std::move(handle)),
          updates(std::move(updates)),
          started(started) {}

    const std::string id;
    const std::string owner;
    const std::unique_ptr<ShellControl> handle;
    AsyncSender<ShellUpdate> updates;
    const double started;

    std::optional<base::MonotonicTime> idle_since();
    void set_idle_since(std::optional<base::MonotonicTime> when);
    std::optional<std::string> end_reason();
    // Records the reason unless one is recorded already.
    void record_end_reason(std::string_view reason);

  private:
    std::mutex idle_mutex_;
    std::optional<base::MonotonicTime> idle_since_;
    std::mutex reason_mutex_;
    std::optional<std::string> end_reason_;
};

struct ShellRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ShellSession>> shells;  // by the ID as the phone sent it
};

// What a shell keeps of its output: the last bytes it produced and how many it ever produced.
// Once more than 655360 bytes are retained only the last 524288 are kept; the bytes stay where
// they were written in a ring of at most 655360 bytes, so trimming moves nothing.
class OutputHistory {
  public:
    void append(base::ByteView bytes);
    std::uint64_t total() const { return total_; }
    // The absolute offset of the oldest retained byte.
    std::uint64_t oldest() const { return total_ - retained_; }
    // A copy of at most `count` retained bytes from absolute offset `from` (at least `oldest()`).
    base::Bytes read(std::uint64_t from, std::size_t count) const;

  private:
    base::Bytes ring_;
    std::size_t retained_ = 0;
    std::uint64_t total_ = 0;
};

// The pieces of a replay to a phone that holds `received` bytes: offset and length of each.
std::vector<std::pair<std::uint64_t, std::size_t>> replay_pieces(const OutputHistory& history,
                                                                 std::uint64_t received);

struct ConsoleManagerOptions {
    std::chrono::milliseconds sweep_interval = idle_sweep_interval;
};

class ConsoleManager : public std::enable_shared_from_this<ConsoleManager> {
  public:
    // `clock` gives shells their start times and idle times; it outlives the manager's tasks.
    ConsoleManager(boost::asio::any_io_executor executor, std::shared_ptr<ShellOpener> opener,
                   LogSink log, const base::Clock& clock, ConsoleManagerOptions options = {});

    // (console generation, the device's generation or 0)
    std::pair<std::uint64_t, std::uint64_t> read_generations(const std::string& fingerprint);
    std::shared_ptr<ShellSession> find_device_shell(const std::string& id,
                                                    const std::string& fingerprint);
    void send_shell_input(const std::string& id, const std::string& fingerprint, base::Bytes bytes);
    void resize_shell(const std::string& id, const std::string& fingerprint, std::int64_t columns,
                      std::int64_t rows);
    void close_device_shell(const std::string& id, const std::string& fingerprint);
    // Records the reason unless one is recorded, then closes (every call closes).
    static void end_shell(ShellSession& shell, std::optional<std::string_view> reason);
    void end_all_shells(std::string_view reason);
    void end_device_shells(const std::string& fingerprint, std::string_view reason);
    // Shells of the device, oldest first.
    std::vector<proto::ConsoleInfo> list_device_shells(const std::string& fingerprint);
    // Starts the idle sweep the first time.
    void ensure_console_task();
    void detach_shells_from_session(std::uint64_t session_number);
    void mark_shell_idle(ShellSession& shell);

    const std::shared_ptr<ShellOpener>& opener() const { return opener_; }
    const std::shared_ptr<ShellRegistry>& registry() const { return registry_; }
    const LogSink& log() const { return log_; }
    const base::Clock& clock() const { return clock_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

  private:
    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<ShellOpener> opener_;
    const std::shared_ptr<ShellRegistry> registry_;
    const LogSink log_;
    const base::Clock& clock_;
    const ConsoleManagerOptions options_;
    std::mutex generations_mutex_;
    std::uint64_t console_generation_ = 0;
    std::map<std::string, std::uint64_t> device_generations_;
    std::mutex sweeper_mutex_;
    bool sweeper_started_ = false;
};

// One sweep: ends (without a reason) every shell that has been idle for more than an hour.
void sweep_idle_shells_once(ShellRegistry& registry, const base::Clock& clock, const LogSink& log);

// Drives one open shell for its whole life (a detached task).
boost::asio::awaitable<void> run_shell_session(std::shared_ptr<ShellSession> shell,
                                               AsyncReceiver<ShellEvent> events,
                                               AsyncReceiver<ShellUpdate> updates,
                                               std::shared_ptr<ShellRegistry> registry, LogSink log,
                                               const base::Clock& clock);

// What the console requests need of the phone session they arrive in.
class ConsoleSessionPort {
  public:
    virtual ~ConsoleSessionPort() = default;
    virtual base::ByteArray<32> device_key() const = 0;
    virtual std::uint64_t session_number() const = 0;
    // The session's console permission, and the computer's console switch, now.
    virtual bool console_permission() const = 0;
    virtual bool console_switch_on() const = 0;
    // Queues a message without waiting (a full queue drops it and ends the session).
    virtual void try_queue_message(proto::WireMessage message) = 0;
    // The session's console outbox, made (and its receiving end handed to the writer) the first
    // time.
    virtual ConsoleOutbox console_outbox() = 0;
};

// Handles the five console requests (true) and leaves every other message (false). Without a
// console manager the requests are taken and left unanswered. Dropping the wait abandons an open.
// The message and the session must outlive the wait.
boost::asio::awaitable<bool> handle_console_request(ConsoleManager* manager,
                                                    ConsoleSessionPort& session,
                                                    const proto::WireMessage& message);

}  // namespace lumenvale::host
