#include "host/src/files/files_session.h"

#include <pthread.h>

#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "host/src/common/async_channel.h"

namespace lumenvale::host {

namespace {

template <class C>
const C* case_of(const proto::WireMessage& message) {
    return message.get_if<C>();
}

proto::WireMessage failure_message(std::string id, std::string_view text) {
    return proto::cases::FileResult{std::move(id), std::nullopt, std::string(text)};
}

}  // namespace

// ---- the command channel

FileCommandChannel::Sent FileCommandChannel::try_send(ShelfCommand& command) {
    {
        std::lock_guard lock(mutex_);
        if (!receiving_open_ || !sending_open_) return Sent::closed;
        if (commands_.size() >= capacity_) return Sent::full;
        commands_.push_back(std::move(command));
    }
    ready_.notify_one();
    return Sent::sent;
}

void FileCommandChannel::set_room_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    room_hook_ = std::move(hook);
}

void FileCommandChannel::close_sending() {
    {
        std::lock_guard lock(mutex_);
        sending_open_ = false;
    }
    ready_.notify_all();
}

std::optional<ShelfCommand> FileCommandChannel::receive() {
    std::function<void()> hook;
    std::optional<ShelfCommand> taken;
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !commands_.empty() || !sending_open_; });
        if (commands_.empty()) return std::nullopt;
        taken = std::move(commands_.front());
        commands_.pop_front();
        // A session that found the channel full hears of room once half of it is free, so it
        // hands on a run of commands per wake-up rather than one.
        if (commands_.size() <= capacity_ / 2) hook = room_hook_;
    }
    if (hook) hook();
    return taken;
}

void FileCommandChannel::close_receiving() {
    std::deque<ShelfCommand> dropped;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        receiving_open_ = false;
        dropped.swap(commands_);
        hook = room_hook_;
    }
    // A session waiting for room looks again and finds the channel closed.
    if (hook) hook();
}

bool FileCommandChannel::receiving_closed() {
    std::lock_guard lock(mutex_);
    return !receiving_open_;
}

// ---- threads

std::expected<void, std::string> start_named_thread(const char* name, std::function<void()> work) {
    try {
        std::thread([name, work = std::move(work)] {
            ::pthread_setname_np(::pthread_self(), name);
            work();
        }).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// ---- the session's side

SessionFiles::~SessionFiles() {
    if (worker) worker->close_sending();
}

std::optional<ShelfCommand> map_file_message(SessionFiles& files,
                                             const proto::WireMessage& message) {
    using Kind = ShelfCommand::Kind;
    const auto announcement = [&](Kind kind, const auto& announced) -> std::optional<ShelfCommand> {
        if (!files.server || !files.server->receiving()) {
            files.queue->try_queue(failure_message(announced.id, files_turned_off_text));
            return std::nullopt;
        }
        return ShelfCommand{kind, announced.size, announced.id, announced.name, {}};
    };
    if (const auto* start = case_of<proto::cases::FileStart>(message))
        return announcement(Kind::start, *start);
    if (const auto* offer = case_of<proto::cases::FileOffer>(message))
        return announcement(Kind::offer, *offer);
    if (const auto* end = case_of<proto::cases::FileEnd>(message))
        return ShelfCommand{Kind::end, 0, end->id, {}, end->sha256};
    if (const auto* cancel = case_of<proto::cases::FileCancel>(message))
        return ShelfCommand{Kind::cancel, 0, cancel->id, {}, {}};
    return std::nullopt;
}

ShelfCommand chunk_command(base::ByteView payload) {
    return ShelfCommand{
        ShelfCommand::Kind::chunk, 0, {}, {}, base::Bytes(payload.begin(), payload.end())};
}

FileStep try_receive_file_step(SessionFiles& files, ShelfCommand& command) {
    using Kind = ShelfCommand::Kind;
    if (!files.worker) {
        switch (command.kind) {
            case Kind::cancel: {
                // No worker: the phone may be cancelling an upload an earlier session left.
                if (files.server && files.server->shelf) {
                    auto taken =
                        cancel_upload_by_id(*files.server->shelf, files.device_key, command.id);
                    if (taken) {
                        Uploads dropped;
                        dropped.push_back(std::move(taken));
                        drop_uploads_on_thread("file cancel", std::move(dropped));
                    }
                }
                return FileStep::done;
            }
            case Kind::start:
            case Kind::offer: {
                if (!files.server || !files.server->receiving()) return FileStep::done;
                auto spawned =
                    spawn_file_worker(*files.server, files.device_key, files.queue->worker_queue());
                if (!spawned) {
                    if (files.server->log)
                        files.server->log(std::string(could_not_start_receiving_log) +
                                          spawned.error());
                    files.queue->try_queue(
                        failure_message(command.id, could_not_start_receiving_text));
                    return FileStep::done;
                }
                files.worker = std::move(*spawned);
                break;
            }
            case Kind::chunk:
            case Kind::end:
                return FileStep::done;
        }
    }
    switch (files.worker->try_send(command)) {
        case FileCommandChannel::Sent::sent:
            return FileStep::done;
        case FileCommandChannel::Sent::full:
            return FileStep::needs_room;
        case FileCommandChannel::Sent::closed:
            // The thread has ended: the next announcement starts a new one.
            files.worker.reset();
            if (command.is_announcement())
                files.queue->try_queue(failure_message(command.id, could_not_receive_text));
            return FileStep::done;
    }
    return FileStep::done;
}

boost::asio::awaitable<void> receive_file_step(SessionFiles& files, ShelfCommand command) {
    std::shared_ptr<WakeSignal> room;
    for (;;) {
        if (try_receive_file_step(files, command) == FileStep::done) co_return;
        if (!room) {
            room = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
            files.worker->set_room_hook([weak = std::weak_ptr<WakeSignal>(room)] {
                if (auto signal = weak.lock()) signal->wake();
            });
            continue;  // the channel may have made room before the hook was in place
        }
        co_await room->wait();
    }
}

// ---- the "files" thread

std::optional<proto::WireMessage> upload_answer_message(const UploadAnswer& answer) {
    switch (answer.kind) {
        case UploadAnswer::Kind::none:
            return std::nullopt;
        case UploadAnswer::Kind::offset:
            return proto::cases::FileOffset{answer.id, answer.offset};
        case UploadAnswer::Kind::saved:
            return proto::cases::FileResult{answer.id, answer.text, std::nullopt};
        case UploadAnswer::Kind::failed:
            return failure_message(answer.id, answer.text);
    }
    return std::nullopt;
}

void run_file_worker(std::shared_ptr<DownloadStore> store, const DeviceKey& device,
                     std::shared_ptr<FileShelf> shelf, std::shared_ptr<FileAnswerQueue> queue,
                     std::shared_ptr<FileCommandChannel> commands) {
    using Kind = ShelfCommand::Kind;
    {
        auto worker = open_file_worker(std::move(store), device, std::move(shelf));
        while (auto command = commands->receive()) {
            UploadAnswer answer;
            switch (command->kind) {
                case Kind::start:
                    answer = worker->start_upload(command->id, command->name, command->size);
                    break;
                case Kind::offer:
                    answer = worker->offer_upload(command->id, command->name, command->size);
                    break;
                case Kind::chunk:
                    answer = worker->receive_upload_chunk(command->bytes);
                    break;
                case Kind::end:
                    answer = worker->finish_upload(command->id, command->bytes);
                    break;
                case Kind::cancel:
                    answer = worker->cancel_upload(command->id);
                    break;
            }
            auto message = upload_answer_message(answer);
            if (message && !queue->queue_waiting(std::move(*message))) break;
        }
        // The worker goes first: its own uploads are discarded, its resumable ones stay shelved.
    }
    commands->close_receiving();
}

std::expected<std::shared_ptr<FileCommandChannel>, std::string> spawn_file_worker(
    const FileReceiving& server, const DeviceKey& device, std::shared_ptr<FileAnswerQueue> queue) {
    auto commands = std::make_shared<FileCommandChannel>();
    auto started = server.start_thread("files", [store = server.store, device, shelf = server.shelf,
                                                 queue = std::move(queue), commands]() mutable {
        run_file_worker(std::move(store), device, std::move(shelf), std::move(queue),
                        std::move(commands));
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return commands;
}

}  // namespace lumenvale::host
