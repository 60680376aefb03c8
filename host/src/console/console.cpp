#include "host/src/console/console.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <utility>

#include "host/src/common/text.h"
#include "host/src/console/console_frames.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/log_line.h"

namespace lumenvale::host {

namespace asio = boost::asio;
namespace cases = proto::cases;

namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double seconds_1970_to_2001 = 978307200.0;
constexpr std::size_t logged_id_characters = 8;

std::string first_characters_of_id(const std::string& id) {
    return base::escape_outside_text(std::string_view(id).substr(0, logged_id_characters));
}

// Closes a freshly opened shell unless it is handed on.
class OpenedShell {
  public:
    explicit OpenedShell(std::unique_ptr<ShellControl> handle) : handle_(std::move(handle)) {}
    ~OpenedShell() {
        if (handle_) handle_->close();
    }
    OpenedShell(const OpenedShell&) = delete;
    OpenedShell& operator=(const OpenedShell&) = delete;

    std::unique_ptr<ShellControl> take() { return std::move(handle_); }
    void close() {
        if (handle_) handle_->close();
        handle_.reset();
    }

  private:
    std::unique_ptr<ShellControl> handle_;
};

void refuse_open(ConsoleSessionPort& session, const std::string& id, std::string reason) {
    session.try_queue_message(cases::ConsoleEnded{id, std::nullopt, std::move(reason)});
}

// A phone's consoleOpen.
asio::awaitable<void> open_console(ConsoleManager& manager, ConsoleSessionPort& session,
                                   const std::string& fingerprint, bool allowed,
                                   const cases::ConsoleOpen& request) {
    const std::string& id = request.id;
    if (!allowed) {
        refuse_open(session, id, std::string(console_off_text));
        co_return;
    }
    ConsoleOutbox outbox = session.console_outbox();
    const std::uint16_t columns = clamp_console_columns(request.cols);
    const std::uint16_t rows = clamp_console_rows(request.rows);
    const std::uint64_t session_number = session.session_number();

    std::shared_ptr<ShellSession> existing;
    {
        std::lock_guard lock(manager.registry()->mutex);
        auto found = manager.registry()->shells.find(id);
        if (found != manager.registry()->shells.end()) existing = found->second;
    }
    if (existing) {
        if (existing->owner != fingerprint) {
            refuse_open(session, id, std::string(shell_of_another_device_text));
            co_return;
        }
        // The phone takes its shell up again.
        existing->handle->resize(columns, rows);
        existing->updates.try_send(ShellAttach{outbox, session_number, request.received});
        co_return;
    }
    if (request.received != 0) {
        refuse_open(session, id, std::string(shell_not_running_text));
        co_return;
    }
    if (manager.list_device_shells(fingerprint).size() >= device_shell_limit) {
        refuse_open(session, id, std::string(too_many_device_shells_text));
        co_return;
    }
    if (!is_valid_shell_id(id)) {
        refuse_open(session, id, std::string(bad_shell_id_text));
        co_return;
    }

    const auto generations = manager.read_generations(fingerprint);
    auto [events_sender, events] =
        make_async_channel<ShellEvent>(manager.executor(), shell_events_capacity);
    auto opened = co_await manager.opener()->open_shell(columns, rows, std::move(events_sender));
    if (!opened) {
        refuse_open(session, id, std::string(shell_start_failure_prefix) + opened.error());
        co_return;
    }
    OpenedShell handle(std::move(*opened));
    const auto now = manager.read_generations(fingerprint);
    if (now != generations) {
        handle.close();
        refuse_open(session, id,
                    std::string(now.first == generations.first ? device_forgotten_text
                                                               : console_turned_off_text));
        co_return;
    }

    auto [updates_sender, updates] = make_async_channel<ShellUpdate>(manager.executor(), 0);
    auto shell = std::make_shared<ShellSession>(id, fingerprint, handle.take(), updates_sender,
                                                seconds_since_2001(manager.clock().utc_now()));
    {
        // The limit is counted again and the shell inserted in one step under the table's lock:
        // opens of new IDs that ran side by side while their shells started cannot pass it.
        std::unique_lock lock(manager.registry()->mutex);
        auto& shells = manager.registry()->shells;
        if (auto found = shells.find(id); found != shells.end()) {
            // Another open of the same ID won meanwhile: this one takes it up like a re-attach.
            auto winner = found->second;
            lock.unlock();
            shell->handle->close();
            if (winner->owner != fingerprint) {
                refuse_open(session, id, std::string(shell_of_another_device_text));
            } else {
                winner->handle->resize(columns, rows);
                winner->updates.try_send(ShellAttach{outbox, session_number, request.received});
            }
            co_return;
        }
        const auto owned = std::ranges::count_if(
            shells, [&](const auto& entry) { return entry.second->owner == fingerprint; });
        if (static_cast<std::size_t>(owned) >= device_shell_limit) {
            lock.unlock();
            shell->handle->close();
            refuse_open(session, id, std::string(too_many_device_shells_text));
            co_return;
        }
        shells.emplace(id, shell);
    }
    updates_sender.try_send(ShellAttach{outbox, session_number, 0});
    asio::co_spawn(manager.executor(),
                   run_shell_session(shell, std::move(events), std::move(updates),
                                     manager.registry(), manager.log(), manager.clock()),
                   asio::detached);
    if (manager.log()) {
        manager.log()("console: started a shell " + first_characters_of_id(id) + " (" +
                      std::to_string(columns) + "x" + std::to_string(rows) + ")");
    }
    manager.ensure_console_task();
}

asio::awaitable<void> sweep_idle_shells(std::weak_ptr<ShellRegistry> registry, LogSink log,
                                        const base::Clock& clock,
                                        std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto strong = registry.lock();
        if (!strong) co_return;
        sweep_idle_shells_once(*strong, clock, log);
    }
}

}  // namespace

std::pair<ConsoleOutbox, AsyncReceiver<proto::WireMessage>> make_console_outbox(
    asio::any_io_executor executor) {
    return make_async_channel<proto::WireMessage>(std::move(executor), console_outbox_capacity);
}

asio::awaitable<void> forward_console_outbox(AsyncReceiver<proto::WireMessage> outbox,
                                             ConsoleMessagePut put) {
    const auto room = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
    const std::function<void()> say_room = [weak = std::weak_ptr<WakeSignal>(room)] {
        if (auto signal = weak.lock()) signal->wake();
    };
    // A message taken while joining that did not join: it goes next.
    std::optional<proto::WireMessage> held_back;
    for (;;) {
        std::optional<proto::WireMessage> message = std::exchange(held_back, std::nullopt);
        if (!message) message = co_await outbox.receive();
        if (!message) co_return;
        // Output of one shell that waits in the outbox right behind this piece, carrying on
        // where it ends, goes out in the same message: the phone gets the same bytes at the same
        // offsets in fewer messages, each encoded, sealed and written once.
        if (auto* output = message->get_if<cases::ConsoleOutput>()) {
            while (output->data.size() < console_joined_output_bytes) {
                std::optional<proto::WireMessage> next;
                if (outbox.try_receive(next) != AsyncReceived::item) break;
                const auto* more = next->get_if<cases::ConsoleOutput>();
                if (more == nullptr || more->id != output->id ||
                    more->offset != output->offset + output->data.size() ||
                    output->data.size() + more->data.size() > console_joined_output_bytes) {
                    held_back = std::move(next);
                    break;
                }
                output->data.insert(output->data.end(), more->data.begin(), more->data.end());
            }
        }
        for (;;) {
            const AsyncSend sent = put(*message, say_room);
            if (sent == AsyncSend::sent) break;
            if (sent == AsyncSend::closed) co_return;  // the outbox closes with its receiver
            co_await room->wait();
        }
    }
}

std::string device_fingerprint(const base::ByteArray<32>& public_key) {
    return lower_hex(base::crypto::sha256(public_key));
}

double seconds_since_2001(base::UtcTime time) {
    const double since_1970 = std::chrono::duration<double>(time.time_since_epoch()).count();
    return std::max(since_1970, 0.0) - seconds_1970_to_2001;
}

bool is_valid_shell_id(std::string_view id) {
    std::size_t digits = 0;
    for (const char c : id) {
        if (c == '-') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
    }
    return digits == 32;
}

std::uint16_t clamp_console_columns(std::int64_t columns) {
    return static_cast<std::uint16_t>(
        std::clamp(columns, min_console_columns, max_console_columns));
}

std::uint16_t clamp_console_rows(std::int64_t rows) {
    return static_cast<std::uint16_t>(std::clamp(rows, min_console_rows, max_console_rows));
}

std::optional<base::MonotonicTime> ShellSession::idle_since() {
    std::lock_guard lock(idle_mutex_);
    return idle_since_;
}

void ShellSession::set_idle_since(std::optional<base::MonotonicTime> when) {
    std::lock_guard lock(idle_mutex_);
    idle_since_ = when;
}

std::optional<std::string> ShellSession::end_reason() {
    std::lock_guard lock(reason_mutex_);
    return end_reason_;
}

void ShellSession::record_end_reason(std::string_view reason) {
    std::lock_guard lock(reason_mutex_);
    if (!end_reason_) end_reason_ = std::string(reason);
}

void OutputHistory::append(base::ByteView bytes) {
    total_ += bytes.size();
    retained_ += bytes.size();
    if (retained_ > history_limit_bytes) retained_ = history_kept_bytes;
    // The ring grows with the output until it holds the limit; a shell that writes little keeps
    // little. Each byte lies at its absolute offset modulo the limit.
    if (ring_.size() < history_limit_bytes) {
        const auto needed =
            static_cast<std::size_t>(std::min<std::uint64_t>(total_, history_limit_bytes));
        if (needed > ring_.capacity())
            ring_.reserve(std::min(std::max(needed, 2 * ring_.capacity()), history_limit_bytes));
        ring_.resize(needed);
    }
    if (bytes.size() > history_limit_bytes)
        bytes = bytes.subspan(bytes.size() - history_limit_bytes);
    auto at = static_cast<std::size_t>((total_ - bytes.size()) % history_limit_bytes);
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), history_limit_bytes - at);
        std::memcpy(ring_.data() + at, bytes.data(), take);
        bytes = bytes.subspan(take);
        at = 0;
    }
}

base::Bytes OutputHistory::read(std::uint64_t from, std::size_t count) const {
    const std::uint64_t start = std::max(from, oldest());
    if (start >= total_) return {};
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(count, total_ - start));
    base::Bytes out(length);
    auto at = static_cast<std::size_t>(start % history_limit_bytes);
    for (std::size_t done = 0; done < length;) {
        const std::size_t take = std::min(length - done, history_limit_bytes - at);
        std::memcpy(out.data() + done, ring_.data() + at, take);
        done += take;
        at = 0;
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::size_t>> replay_pieces(const OutputHistory& history,
                                                                 std::uint64_t received) {
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    for (std::uint64_t at = std::max(received, history.oldest()); at < history.total();) {
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(replay_piece_bytes, history.total() - at));
        pieces.emplace_back(at, length);
        at += length;
    }
    return pieces;
}

ConsoleManager::ConsoleManager(asio::any_io_executor executor, std::shared_ptr<ShellOpener> opener,
                               LogSink log, const base::Clock& clock, ConsoleManagerOptions options)
    : executor_(std::move(executor)),
      opener_(std::move(opener)),
      registry_(std::make_shared<ShellRegistry>()),
      log_(std::move(log)),
      clock_(clock),
      options_(options) {}

std::pair<std::uint64_t, std::uint64_t> ConsoleManager::read_generations(
    const std::string& fingerprint) {
    std::lock_guard lock(generations_mutex_);
    auto found = device_generations_.find(fingerprint);
    return {console_generation_, found == device_generations_.end() ? 0 : found->second};
}

std::shared_ptr<ShellSession> ConsoleManager::find_device_shell(const std::string& id,
                                                                const std::string& fingerprint) {
    std::lock_guard lock(registry_->mutex);
    auto found = registry_->shells.find(id);
    if (found == registry_->shells.end() || found->second->owner != fingerprint) return nullptr;
    return found->second;
}

void ConsoleManager::send_shell_input(const std::string& id, const std::string& fingerprint,
                                      base::Bytes bytes) {
    if (auto shell = find_device_shell(id, fingerprint)) shell->handle->input(std::move(bytes));
}

void ConsoleManager::resize_shell(const std::string& id, const std::string& fingerprint,
                                  std::int64_t columns, std::int64_t rows) {
    if (auto shell = find_device_shell(id, fingerprint))
        shell->handle->resize(clamp_console_columns(columns), clamp_console_rows(rows));
}

void ConsoleManager::close_device_shell(const std::string& id, const std::string& fingerprint) {
    if (auto shell = find_device_shell(id, fingerprint)) end_shell(*shell, std::nullopt);
}

void ConsoleManager::end_shell(ShellSession& shell, std::optional<std::string_view> reason) {
    if (reason) shell.record_end_reason(*reason);
    shell.handle->close();
}

void ConsoleManager::end_all_shells(std::string_view reason) {
    {
        std::lock_guard lock(generations_mutex_);
        ++console_generation_;
    }
    std::vector<std::shared_ptr<ShellSession>> shells;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [id, shell] : registry_->shells) shells.push_back(shell);
    }
    for (const auto& shell : shells) end_shell(*shell, reason);
}

void ConsoleManager::end_device_shells(const std::string& fingerprint, std::string_view reason) {
    {
        std::lock_guard lock(generations_mutex_);
        ++device_generations_[fingerprint];
    }
    std::vector<std::shared_ptr<ShellSession>> shells;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [id, shell] : registry_->shells)
            if (shell->owner == fingerprint) shells.push_back(shell);
    }
    for (const auto& shell : shells) end_shell(*shell, reason);
}

std::vector<proto::ConsoleInfo> ConsoleManager::list_device_shells(const std::string& fingerprint) {
    std::vector<std::shared_ptr<ShellSession>> shells;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [id, shell] : registry_->shells)
            if (shell->owner == fingerprint) shells.push_back(shell);
    }
    std::stable_sort(shells.begin(), shells.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a->started, b->started) < 0;
    });
    std::vector<proto::ConsoleInfo> infos;
    for (const auto& shell : shells)
        infos.push_back(proto::ConsoleInfo{shell->id, opener_->shell_title(), shell->started});
    return infos;
}

void ConsoleManager::ensure_console_task() {
    {
        std::lock_guard lock(sweeper_mutex_);
        if (sweeper_started_) return;
        sweeper_started_ = true;
    }
    asio::co_spawn(executor_, sweep_idle_shells(registry_, log_, clock_, options_.sweep_interval),
                   asio::detached);
}

void ConsoleManager::detach_shells_from_session(std::uint64_t session_number) {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [id, shell] : registry_->shells)
        shell->updates.try_send(ShellDetach{session_number});
}

void ConsoleManager::mark_shell_idle(ShellSession& shell) {
    shell.set_idle_since(clock_.now());
}

void sweep_idle_shells_once(ShellRegistry& registry, const base::Clock& clock, const LogSink& log) {
    const auto now = clock.now();
    std::vector<std::shared_ptr<ShellSession>> idle;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [id, shell] : registry.shells) {
            const auto since = shell->idle_since();
            if (since && now - *since > idle_shell_limit) idle.push_back(shell);
        }
    }
    for (const auto& shell : idle) {
        if (log)
            log("console: ending shell " + first_characters_of_id(shell->id) +
                ", unused for an hour");
        ConsoleManager::end_shell(*shell, std::nullopt);
    }
}

namespace {

// The end of a shell: out of the registry, its end told to the phone attached to it, and to
// every phone whose attach came too late.
//
// g++ 12 at -O2 takes the frame of a coroutine that awaits two channel sends for memory freed by
// the wrong operator delete; both sides are Asio's frame allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> finish_shell_session(std::shared_ptr<ShellSession> shell,
                                           std::optional<ShellEvent> end,
                                           std::optional<ConsoleOutbox> attached,
                                           AsyncReceiver<ShellUpdate> updates,
                                           std::shared_ptr<ShellRegistry> registry, LogSink log) {
    const std::string& id = shell->id;
    {
        std::shared_ptr<ShellSession> removed;
        std::lock_guard lock(registry->mutex);
        if (auto found = registry->shells.find(id);
            found != registry->shells.end() && found->second == shell) {
            removed = std::move(found->second);
            registry->shells.erase(found);
        }
    }
    std::optional<std::int32_t> status;
    std::optional<std::string> failure;
    if (end) {
        if (auto* ended = std::get_if<ShellEnded>(&*end)) status = ended->exit_code;
        if (auto* failed = std::get_if<ShellFailed>(&*end)) failure = failed->text;
    }
    if (log) {
        log("console: shell " + first_characters_of_id(id) + " ended (status " +
            (status ? std::to_string(*status) : std::string("-")) + ")");
    }
    if (attached) {
        std::optional<std::string> reason = shell->end_reason();
        if (!reason) reason = failure;
        proto::WireMessage ended = cases::ConsoleEnded{id, status, reason};
        co_await attached->send(std::move(ended));
        attached.reset();
    }
    auto left_over = updates.close();
    for (auto& left : left_over) {
        if (auto* attach = std::get_if<ShellAttach>(&left)) {
            proto::WireMessage ended =
                cases::ConsoleEnded{id, std::nullopt, std::string(shell_not_running_text)};
            co_await attach->outbox.send(std::move(ended));
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<void> run_shell_session(std::shared_ptr<ShellSession> shell,
                                        AsyncReceiver<ShellEvent> events,
                                        AsyncReceiver<ShellUpdate> updates,
                                        std::shared_ptr<ShellRegistry> registry, LogSink log,
                                        const base::Clock& clock) {
    struct Attached {
        ConsoleOutbox outbox;
        std::uint64_t session_number;
    };
    std::optional<Attached> attached;
    OutputHistory history;
    const std::string& id = shell->id;
    auto mark_idle = [&] { shell->set_idle_since(clock.now()); };
    events.share_signal_with(updates);

    std::optional<ShellEvent> end;  // Ended or Failed; none when the events simply stopped
    // An event taken while joining output pieces that was not output: it goes next.
    std::optional<ShellEvent> held_back;
    for (;;) {
        std::optional<ShellUpdate> update;
        if (updates.try_receive(update) == AsyncReceived::item) {
            if (auto* attach = std::get_if<ShellAttach>(&*update)) {
                bool delivered = true;
                for (const auto& [offset, length] : replay_pieces(history, attach->received)) {
                    // Messages go to a send as named values: no temporary lives across the wait.
                    proto::WireMessage piece =
                        cases::ConsoleOutput{id, offset, history.read(offset, length)};
                    if (!co_await attach->outbox.send(std::move(piece))) {
                        delivered = false;
                        break;
                    }
                }
                if (delivered) {
                    attached = Attached{std::move(attach->outbox), attach->session_number};
                    shell->set_idle_since(std::nullopt);
                } else {
                    attached.reset();
                    mark_idle();
                }
            } else if (attached &&
                       attached->session_number == std::get<ShellDetach>(*update).session_number) {
                attached.reset();
                mark_idle();
            }
            continue;
        }
        std::optional<ShellEvent> event = std::exchange(held_back, std::nullopt);
        if (!event) {
            const AsyncReceived got = events.try_receive(event);
            if (got == AsyncReceived::ended) break;
            if (got == AsyncReceived::empty) {
                co_await updates.wait();
                continue;
            }
        }
        auto* output = std::get_if<ShellOutput>(&*event);
        if (output == nullptr) {
            end = std::move(event);
            break;
        }
        const std::uint64_t offset = history.total();
        history.append(output->bytes);
        if (attached) {
            // Pieces that are waiting already go out in the same message, up to the largest
            // piece the agent reads at once: the phone gets the same bytes in fewer messages,
            // each sealed and written once, and the queues towards a phone that stops reading
            // hold no more than they would of the largest pieces.
            while (output->bytes.size() < console_output_piece_bytes) {
                std::optional<ShellEvent> next;
                if (events.try_receive(next) != AsyncReceived::item) break;
                auto* more = std::get_if<ShellOutput>(&*next);
                if (more == nullptr ||
                    output->bytes.size() + more->bytes.size() > console_output_piece_bytes) {
                    held_back = std::move(next);
                    break;
                }
                history.append(more->bytes);
                output->bytes.insert(output->bytes.end(), more->bytes.begin(), more->bytes.end());
            }
            proto::WireMessage live = cases::ConsoleOutput{id, offset, std::move(output->bytes)};
            if (!co_await attached->outbox.send(std::move(live))) {
                attached.reset();
                mark_idle();
            }
        }
    }

    std::optional<ConsoleOutbox> attached_outbox;
    if (attached) attached_outbox = std::move(attached->outbox);
    co_await finish_shell_session(std::move(shell), std::move(end), std::move(attached_outbox),
                                  std::move(updates), std::move(registry), std::move(log));
}

asio::awaitable<bool> handle_console_request(ConsoleManager* manager, ConsoleSessionPort& session,
                                             const proto::WireMessage& message) {
    const bool console_request =
        message.holds<cases::ConsoleList>() || message.holds<cases::ConsoleOpen>() ||
        message.holds<cases::ConsoleInput>() || message.holds<cases::ConsoleResize>() ||
        message.holds<cases::ConsoleClose>();
    if (!console_request) co_return false;
    if (manager == nullptr) co_return true;

    const std::string fingerprint = device_fingerprint(session.device_key());
    const bool allowed = session.console_permission() && session.console_switch_on();
    if (message.holds<cases::ConsoleList>()) {
        session.try_queue_message(cases::Consoles{allowed ? manager->list_device_shells(fingerprint)
                                                          : std::vector<proto::ConsoleInfo>{}});
    } else if (auto* input = message.get_if<cases::ConsoleInput>()) {
        if (allowed) manager->send_shell_input(input->id, fingerprint, input->data);
    } else if (auto* resize = message.get_if<cases::ConsoleResize>()) {
        if (allowed) manager->resize_shell(resize->id, fingerprint, resize->cols, resize->rows);
    } else if (auto* close = message.get_if<cases::ConsoleClose>()) {
        manager->close_device_shell(close->id, fingerprint);
    } else {
        co_await open_console(*manager, session, fingerprint, allowed,
                              message.get<cases::ConsoleOpen>());
    }
    co_return true;
}

}  // namespace lumenvale::host
