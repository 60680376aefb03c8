#include "host/src/files/sending.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumenvale-base/src/clock.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Sets a failed outcome unless the slot has one already, and wakes the send.
void fail_send(SendReplySlot& slot, std::string_view text) {
    {
        std::lock_guard lock(slot.mutex);
        if (slot.outcome.kind == SendOutcome::Kind::none)
            slot.outcome = {SendOutcome::Kind::failed, std::string(text)};
    }
    slot.wake->wake();
}

void wake_all(std::vector<std::weak_ptr<WakeSignal>>& waiters) {
    std::vector<std::shared_ptr<WakeSignal>> live;
    std::erase_if(waiters, [&](const std::weak_ptr<WakeSignal>& weak) {
        auto waiter = weak.lock();
        if (!waiter) return true;
        live.push_back(std::move(waiter));
        return false;
    });
    for (auto& waiter : live) waiter->wake();
}

// Puts fileCancel on a connection's channel, waiting for room, on the runtime.
asio::awaitable<void> queue_file_cancel(std::shared_ptr<FileItems> items, std::string id) {
    auto waiter = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
    for (;;) {
        switch (items->try_put(proto::cases::FileCancel{id})) {
            case FileItems::Put::sent:
            case FileItems::Put::closed:
                co_return;
            case FileItems::Put::full:
                items->wait_for_room(waiter);
                if (items->closed()) co_return;
                co_await waiter->wait();
        }
    }
}

}  // namespace

std::string connection_lost_text(std::string_view name) {
    return "The connection to " + std::string(name) + " was lost.";
}
std::string no_resume_text(std::string_view name) {
    return std::string(name) + " no longer supports resuming files.";
}
std::string unconfirmed_text(std::string_view name) {
    return std::string(name) + " didn't confirm receiving the file.";
}
std::string cancelled_on_text(std::string_view name) {
    return "It was cancelled on " + std::string(name) + ".";
}
std::string refused_by_phone_text(std::string_view name, std::string_view error) {
    return std::string(name) + " couldn't take it: " + std::string(error);
}

// ---- the channel

namespace {

// A message is encoded (and left in `item`); a chunk's bytes move out of `item`.
FileOut to_file_out(FileOutItem& item) {
    if (auto* message = std::get_if<proto::WireMessage>(&item)) return encode_outgoing(*message);
    return std::move(std::get<base::Bytes>(item));
}

// Puts a chunk's bytes back where `to_file_out` took them from.
void give_back(FileOut& out, FileOutItem& item) {
    if (auto* bytes = std::get_if<base::Bytes>(&out);
        bytes && std::holds_alternative<base::Bytes>(item))
        std::get<base::Bytes>(item) = std::move(*bytes);
}

}  // namespace

FileItems::Put FileItems::try_put(FileOutItem item) {
    return try_put_from(item);
}

FileItems::Put FileItems::try_put_from(FileOutItem& item) {
    std::function<void()> ready;
    {
        std::unique_lock lock(mutex_);
        if (closed_) return Put::closed;
        if (forwarding_ && sink_.is_closed()) {
            // The writer is gone: nothing it has not taken will ever make room.
            lock.unlock();
            close();
            return Put::closed;
        }
        if (held() >= capacity_) return Put::full;
        if (forwarding_) {
            lock.unlock();
            FileOut out = to_file_out(item);  // encoded outside the lock
            lock.lock();
            if (closed_) return Put::closed;
            if (held() >= capacity_) {
                give_back(out, item);
                return Put::full;
            }
            if (sink_.try_send(std::move(out)) == QueueSend::sent) {
                ++in_flight_;
                return Put::sent;
            }
            lock.unlock();
            close();
            return Put::closed;
        }
        items_.push_back(std::move(item));
        ready = ready_;
    }
    if (ready) ready();
    return Put::sent;
}

void FileItems::forward_to(Sender<FileOut> sink) {
    std::deque<FileOutItem> held_items;
    {
        std::lock_guard lock(mutex_);
        held_items.swap(items_);
        forwarding_ = true;
        in_flight_ = 0;
        sink_ = std::move(sink);
        ready_ = nullptr;
    }
    for (FileOutItem& item : held_items) {
        FileOut out = to_file_out(item);
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (sink_.try_send(std::move(out)) == QueueSend::sent) ++in_flight_;
    }
}

void FileItems::took_one() {
    std::vector<std::weak_ptr<WakeSignal>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ > 0) --in_flight_;
        waiters.swap(room_waiters_);
    }
    wake_all(waiters);
}

void FileItems::wait_for_room(const std::shared_ptr<WakeSignal>& waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && held() >= capacity_) {
            room_waiters_.push_back(waiter);
            return;
        }
    }
    waiter->wake();  // there is room (or nothing to wait for) already
}

void FileItems::set_ready(std::function<void()> ready) {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        ready_ = ready;
        waiting = !items_.empty();
    }
    if (waiting && ready) ready();
}

FileItems::Taken FileItems::try_take() {
    std::vector<std::weak_ptr<WakeSignal>> waiters;
    Taken taken;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return {std::nullopt, closed_};
        taken.item = std::move(items_.front());
        items_.pop_front();
        waiters.swap(room_waiters_);
    }
    wake_all(waiters);
    return taken;
}

void FileItems::close() {
    std::deque<FileOutItem> dropped;
    std::vector<std::weak_ptr<WakeSignal>> waiters;
    Sender<FileOut> sink;  // let go outside the lock: the writer learns the channel closed
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        waiters.swap(room_waiters_);
        ready_ = nullptr;
        sink = std::move(sink_);
    }
    wake_all(waiters);
}

bool FileItems::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- the connection cell

ConnectionCell::Snapshot ConnectionCell::read() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
}

void ConnectionCell::watch(const std::shared_ptr<WakeSignal>& reader) {
    std::lock_guard lock(mutex_);
    readers_.push_back(reader);
}

std::optional<SenderConnection> ConnectionCell::replace(std::optional<SenderConnection> value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    ++version_;
    wake_readers(lock);
    return value;
}

void ConnectionCell::bump() {
    std::unique_lock lock(mutex_);
    ++version_;
    wake_readers(lock);
}

bool ConnectionCell::clear_session(std::uint64_t session,
                                   const std::function<void(const SenderConnection&)>& before) {
    std::optional<SenderConnection> dropped;
    std::unique_lock lock(mutex_);
    if (!value_ || value_->session != session) return false;
    before(*value_);
    std::swap(dropped, value_);
    ++version_;
    wake_readers(lock);
    return true;
}

void ConnectionCell::wake_readers(std::unique_lock<std::mutex>& lock) {
    std::vector<std::weak_ptr<WakeSignal>> readers = readers_;
    lock.unlock();
    wake_all(readers);
    lock.lock();
    std::erase_if(readers_, [](const auto& weak) { return weak.expired(); });
}

std::optional<std::uint64_t> DeviceSender::current_session() const {
    auto snapshot = connection.read();
    if (!snapshot.value) return std::nullopt;
    return snapshot.value->session;
}

// ---- what the session server calls

std::shared_ptr<DeviceSender> new_device_sender(std::string name) {
    return std::make_shared<DeviceSender>(std::move(name));
}

FileItemsReceiver attach_sender_connection(DeviceSender& sender, std::uint64_t session,
                                           bool resume) {
    auto items = std::make_shared<FileItems>(file_channel_items);
    {
        std::lock_guard lock(sender.mutex);
        sender.resume = resume;
    }
    sender.connection.replace(SenderConnection{items, session, resume});
    return FileItemsReceiver(std::move(items));
}

bool detach_sender_connection(DeviceSender& sender, std::uint64_t session) {
    return sender.connection.clear_session(session, [&](const SenderConnection& connection) {
        if (connection.resume) return;
        std::lock_guard device_lock(sender.mutex);
        for (auto& [id, slot] : sender.sends) fail_send(*slot, connection_lost_text(sender.name));
    });
}

void fail_device_sends(DeviceSender& sender) {
    {
        std::lock_guard lock(sender.mutex);
        sender.forgotten = true;
        for (auto& [id, slot] : sender.sends) fail_send(*slot, device_forgotten_send_text);
    }
    sender.connection.bump();
}

bool route_file_reply(DeviceSender& sender, std::uint64_t session,
                      const proto::WireMessage& message) {
    auto current = sender.connection.read();
    if (!current.value || current.value->session != session) return false;
    const std::string* id = nullptr;
    if (const auto* offset = message.get_if<proto::cases::FileOffset>()) id = &offset->id;
    if (const auto* result = message.get_if<proto::cases::FileResult>()) id = &result->id;
    if (const auto* cancel = message.get_if<proto::cases::FileCancel>()) id = &cancel->id;
    if (id == nullptr) return false;
    std::shared_ptr<SendReplySlot> slot;
    {
        std::lock_guard lock(sender.mutex);
        auto found = sender.sends.find(*id);
        if (found == sender.sends.end()) return false;
        slot = found->second;
    }
    {
        std::lock_guard lock(slot->mutex);
        if (slot->session != session) return false;
        const bool open = slot->outcome.kind == SendOutcome::Kind::none;
        if (const auto* offset = message.get_if<proto::cases::FileOffset>()) {
            if (!slot->offset_known) {
                slot->offset_known = true;
                slot->offset = offset->offset;
            }
        } else if (const auto* result = message.get_if<proto::cases::FileResult>()) {
            if (open && result->error) {
                slot->outcome = {SendOutcome::Kind::failed,
                                 refused_by_phone_text(sender.name, *result->error)};
            } else if (open && (!slot->offset_known || slot->finishing)) {
                slot->outcome = {SendOutcome::Kind::saved, result->saved_as.value_or("")};
            }
        } else if (open) {
            slot->outcome = {SendOutcome::Kind::failed, cancelled_on_text(sender.name)};
        }
    }
    slot->wake->wake();
    return true;
}

// ---- one send

PhoneSend::PhoneSend(asio::any_io_executor executor, std::shared_ptr<DeviceSender> sender,
                     std::shared_ptr<SendReplySlot> replies, std::string name, std::uint64_t size,
                     const SenderConnection& connection, std::uint64_t seen_version)
    : executor_(std::move(executor)),
      name_(std::move(name)),
      items_(connection.items),
      session_(connection.session),
      resume_(connection.resume),
      sender_(std::move(sender)),
      seen_version_(seen_version),
      replies_(std::move(replies)),
      size_(size),
      digest_(std::make_unique<PieceDigest>()) {}

asio::awaitable<std::expected<std::unique_ptr<PhoneSend>, std::string>> start_send(
    std::shared_ptr<DeviceSender> sender, std::string name, std::uint64_t size,
    SendDeadline deadline) {
    using Result = std::expected<std::unique_ptr<PhoneSend>, std::string>;
    if (size > largest_send_bytes) co_return Result(std::unexpect, send_too_large_text);
    const auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<WakeSignal>(executor);
    sender->connection.watch(wake);

    ConnectionCell::Snapshot current;
    for (;;) {
        current = sender->connection.read();
        bool resume = false;
        {
            std::lock_guard lock(sender->mutex);
            if (sender->forgotten) co_return Result(std::unexpect, device_forgotten_send_text);
            resume = sender->resume;
        }
        if (current.value) break;
        if (!resume) co_return Result(std::unexpect, connection_lost_text(sender->name));
        // The phone could resume: the offer waits for it to come back.
        if (Clock::now() >= deadline) co_return Result(std::unexpect, send_timed_out_text);
        asio::steady_timer timer(executor, deadline);
        timer.async_wait([weak = std::weak_ptr<WakeSignal>(wake)](boost::system::error_code error) {
            if (auto waiter = weak.lock(); waiter && !error) waiter->wake();
        });
        co_await wake->wait();
    }

    const TransferId transfer_id = new_transfer_id(base::system_clock().utc_now());
    auto slot = std::make_shared<SendReplySlot>(wake);
    std::unique_ptr<PhoneSend> send(new PhoneSend(executor, sender, slot, std::move(name), size,
                                                  *current.value, current.version));
    send->transfer_id_ = transfer_id;
    send->id_ = transfer_id_text(transfer_id);
    {
        std::lock_guard lock(sender->mutex);
        if (sender->forgotten) {
            send->done_ = true;  // nothing was announced: no fileCancel
            co_return Result(std::unexpect, device_forgotten_send_text);
        }
        sender->sends.emplace(send->id_, slot);
    }
    auto announced = co_await send->announce_send(deadline);
    if (!announced) co_return Result(std::unexpect, std::move(announced.error()));
    co_return Result(std::move(send));
}

PhoneSend::~PhoneSend() {
    {
        std::lock_guard lock(sender_->mutex);
        sender_->sends.erase(id_);
    }
    if (done_ || id_.empty()) return;
    auto current = sender_->connection.read();
    if (!current.value) return;
    try {
        asio::co_spawn(executor_, queue_file_cancel(current.value->items, id_), asio::detached);
    } catch (...) {
        // No runtime to run it: one attempt.
        (void)current.value->items->try_put(proto::cases::FileCancel{id_});
    }
}

SendOutcome PhoneSend::read_send_outcome() {
    std::lock_guard lock(replies_->mutex);
    return replies_->outcome;
}

bool PhoneSend::holds_session(const ConnectionCell::Snapshot& snapshot) const {
    return snapshot.value && snapshot.value->session == session_;
}

asio::awaitable<bool> PhoneSend::wait_for_news(SendDeadline deadline) {
    if (Clock::now() >= deadline) co_return false;
    asio::steady_timer timer(executor_, deadline);
    timer.async_wait(
        [weak = std::weak_ptr<WakeSignal>(replies_->wake)](boost::system::error_code error) {
            if (auto waiter = weak.lock(); waiter && !error) waiter->wake();
        });
    co_await replies_->wake->wait();
    timer.cancel();
    co_return Clock::now() < deadline;
}

asio::awaitable<std::expected<bool, std::string>> PhoneSend::announce_send(SendDeadline deadline) {
    using Result = std::expected<bool, std::string>;
    {
        std::lock_guard lock(replies_->mutex);
        if (replies_->outcome.kind == SendOutcome::Kind::failed)
            co_return Result(std::unexpect, replies_->outcome.text);
        if (replies_->outcome.kind == SendOutcome::Kind::saved) co_return false;
        replies_->offset_known = false;
        replies_->session = session_;
        replies_->finishing = false;
    }
    proto::WireMessage message =
        resume_ ? proto::WireMessage(proto::cases::FileOffer{id_, name_, size_})
                : proto::WireMessage(proto::cases::FileStart{id_, name_, size_});
    auto delivered = co_await deliver_to_phone(std::move(message), deadline);
    if (!delivered) co_return delivered;
    announced_ = *delivered;
    // After fileStart the phone takes the file from 0; after fileOffer it first says where.
    position_known_ = *delivered && !resume_;
    co_return *delivered;
}

asio::awaitable<std::expected<bool, std::string>> PhoneSend::deliver_to_phone(
    FileOutItem item, SendDeadline deadline) {
    using Result = std::expected<bool, std::string>;
    const auto entered = sender_->connection.read();
    for (;;) {
        const SendOutcome outcome = read_send_outcome();
        if (outcome.kind == SendOutcome::Kind::failed)
            co_return Result(std::unexpect, outcome.text);
        const auto current = sender_->connection.read();
        if (!holds_session(current) || current.version != entered.version) co_return false;
        switch (items_->try_put_from(item)) {
            case FileItems::Put::sent:
                co_return true;
            case FileItems::Put::closed:
                // The session's writer has ended.
                if (resume_) {
                    detach_sender_connection(*sender_, session_);
                    co_return false;
                }
                co_return Result(std::unexpect, connection_lost_text(sender_->name));
            case FileItems::Put::full:
                items_->wait_for_room(replies_->wake);
                if (!co_await wait_for_news(deadline))
                    co_return Result(std::unexpect, send_timed_out_text);
        }
    }
}

asio::awaitable<std::expected<bool, std::string>> PhoneSend::apply_phone_offset(
    SendDeadline deadline) {
    using Result = std::expected<bool, std::string>;
    bool restarted = false;
    for (;;) {
        const SendOutcome outcome = read_send_outcome();
        if (outcome.kind == SendOutcome::Kind::failed)
            co_return Result(std::unexpect, outcome.text);
        if (outcome.kind == SendOutcome::Kind::saved) {
            read_pos_ = size_;
            co_return restarted;
        }
        const auto current = sender_->connection.read();
        if (holds_session(current)) {
            if (!announced_) {
                auto announced = co_await announce_send(deadline);
                if (!announced) co_return Result(std::unexpect, std::move(announced.error()));
                continue;
            }
            if (position_known_) co_return restarted;
            bool known = false;
            std::uint64_t offset = 0;
            {
                std::lock_guard lock(replies_->mutex);
                known = replies_->offset_known;
                offset = replies_->offset;
            }
            if (!known) {
                if (!co_await wait_for_news(deadline))
                    co_return Result(std::unexpect, send_timed_out_text);
                continue;
            }
            if (offset > size_) co_return Result(std::unexpect, position_past_end_text);
            phone_pos_ = offset;
            position_known_ = true;
            co_return restarted;
        }
        // The connection changed.
        if (!resume_) co_return Result(std::unexpect, connection_lost_text(sender_->name));
        seen_version_ = current.version;
        if (!current.value) {
            if (!co_await wait_for_news(deadline))
                co_return Result(std::unexpect, send_timed_out_text);
            continue;
        }
        if (!current.value->resume) co_return Result(std::unexpect, no_resume_text(sender_->name));
        // Start over on the new connection under the same id.
        items_ = current.value->items;
        session_ = current.value->session;
        resume_ = current.value->resume;
        announced_ = false;
        position_known_ = false;
        read_pos_ = 0;
        phone_pos_ = 0;
        digest_->restart();
        restarted = true;
    }
}

asio::awaitable<std::expected<void, std::string>> PhoneSend::send_file_data(base::ByteView bytes,
                                                                            SendDeadline deadline) {
    co_return co_await send_pieces(bytes, nullptr, deadline);
}

asio::awaitable<std::expected<void, std::string>> PhoneSend::send_file_data(base::Bytes bytes,
                                                                            SendDeadline deadline) {
    co_return co_await send_pieces(bytes, &bytes, deadline);
}

asio::awaitable<std::expected<void, std::string>> PhoneSend::send_pieces(base::ByteView bytes,
                                                                         base::Bytes* owner,
                                                                         SendDeadline deadline) {
    using Result = std::expected<void, std::string>;
    while (!bytes.empty()) {
        const base::ByteView piece = bytes.first(std::min(bytes.size(), send_piece_bytes));
        auto restarted = co_await apply_phone_offset(deadline);
        if (!restarted) co_return Result(std::unexpect, std::move(restarted.error()));
        if (*restarted) co_return Result();
        if (read_send_outcome().kind != SendOutcome::Kind::none) co_return Result();
        if (piece.size() > size_ - read_pos_) co_return Result(std::unexpect, file_got_bigger_text);
        const std::uint64_t skip = phone_pos_ > read_pos_ ? phone_pos_ - read_pos_ : 0;
        if (skip < piece.size()) {
            base::Bytes chunk = build_file_chunk(transfer_id_, read_pos_ + skip,
                                                 piece.subspan(static_cast<std::size_t>(skip)));
            auto delivered = co_await deliver_to_phone(std::move(chunk), deadline);
            if (!delivered) co_return Result(std::unexpect, std::move(delivered.error()));
            if (!*delivered) {
                auto again = co_await apply_phone_offset(deadline);
                if (!again) co_return Result(std::unexpect, std::move(again.error()));
                co_return Result();
            }
        }
        // The phone holds the piece (it had it already, or it is on its way).
        if (owner && piece.size() == owner->size()) {
            digest_->add(std::move(*owner));  // the whole of it: `bytes` is done with
        } else {
            digest_->add(piece);
        }
        read_pos_ += piece.size();
        bytes = bytes.subspan(piece.size());
    }
    const SendOutcome outcome = read_send_outcome();
    if (outcome.kind == SendOutcome::Kind::failed) co_return Result(std::unexpect, outcome.text);
    co_return Result();
}

asio::awaitable<std::expected<FinishResult, std::string>> PhoneSend::finish_send_in_time(
    SendDeadline deadline, std::chrono::milliseconds result_wait) {
    using Result = std::expected<FinishResult, std::string>;
    SendOutcome outcome;
    for (;;) {
        auto restarted = co_await apply_phone_offset(deadline);
        if (!restarted) co_return Result(std::unexpect, std::move(restarted.error()));
        outcome = read_send_outcome();
        if (outcome.kind != SendOutcome::Kind::none) break;
        if (*restarted) co_return Result(FinishReread{});
        if (read_pos_ != size_) co_return Result(std::unexpect, file_got_smaller_text);
        {
            std::lock_guard lock(replies_->mutex);
            replies_->finishing = true;
        }
        const auto digest = digest_->so_far();
        proto::WireMessage end =
            proto::cases::FileEnd{id_, base::Bytes(digest.begin(), digest.end())};
        auto delivered = co_await deliver_to_phone(std::move(end), deadline);
        if (!delivered) co_return Result(std::unexpect, std::move(delivered.error()));
        if (!*delivered) continue;

        const auto result_deadline = std::min(deadline, Clock::now() + result_wait);
        bool connection_changed = false;
        bool timed_out = false;
        for (;;) {
            outcome = read_send_outcome();
            if (outcome.kind != SendOutcome::Kind::none) break;
            if (!holds_session(sender_->connection.read())) {
                connection_changed = true;
                break;
            }
            if (!co_await wait_for_news(result_deadline)) {
                timed_out = true;
                break;
            }
        }
        if (outcome.kind != SendOutcome::Kind::none) break;
        if (connection_changed) continue;
        if (timed_out && Clock::now() >= deadline)
            co_return Result(std::unexpect, send_timed_out_text);
        co_return Result(std::unexpect, unconfirmed_text(sender_->name));
    }
    done_ = true;
    if (outcome.kind == SendOutcome::Kind::saved) co_return Result(FinishSaved{outcome.text});
    co_return Result(std::unexpect, outcome.text);
}

}  // namespace lumenvale::host
