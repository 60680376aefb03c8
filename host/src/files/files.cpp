#include "host/src/files/files.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "host/src/files/files_names.h"

namespace lumenvale::host {

namespace {

std::atomic<std::uint64_t> worker_counter{1};

// The "file shelf" thread's stop switch, shared with the shelf, which throws it when it goes.
}  // namespace

struct ShelfSweeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

namespace {

void name_this_thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

bool has_passed(base::MonotonicTime now, base::MonotonicTime since,
                std::chrono::nanoseconds limit) {
    // A time in the future never counts as passed.
    return now >= since && now - since >= limit;
}

void sweep_file_shelf(std::weak_ptr<FileShelf> weak, std::shared_ptr<ShelfSweeper> sweeper,
                      std::chrono::milliseconds period) {
    name_this_thread("file shelf");
    for (;;) {
        {
            std::unique_lock lock(sweeper->mutex);
            if (sweeper->wake.wait_for(lock, period, [&] { return sweeper->stop; })) return;
        }
        Uploads expired;
        {
            std::shared_ptr<FileShelf> shelf = weak.lock();
            if (!shelf) return;
            expired = take_expired_uploads(*shelf);
        }
        expired.clear();
    }
}

std::unique_ptr<Upload> take_slot_upload(UploadSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return std::move(slot.upload);
}

// The digest, size and keep of a finished upload; consumes it.
std::expected<std::string, std::string> verify_upload(std::unique_ptr<Upload> upload,
                                                      base::ByteView digest) {
    if (upload->received != upload->size) return std::unexpected(std::string(incomplete_text));
    const auto computed = upload->digest->finish();
    if (digest.size() != computed.size() || !base::equal_constant_time(digest, computed))
        return std::unexpected(std::string(damaged_text));
    return upload->file->keep();
}

// Accepts a chunk's data at `position` or says why not.
std::optional<std::string> append_upload_chunk(Upload& upload, std::uint64_t position,
                                               base::ByteView data, base::MonotonicTime now) {
    if (position != upload.received) return std::string(out_of_order_text);
    if (data.size() > upload.size - upload.received) return std::string(more_than_size_text);
    // The digest takes the bytes while the store writes them.
    if (auto written = upload.file->write_and(data, [&] { upload.digest->update(data); }); !written)
        return std::move(written.error());
    upload.received += data.size();
    upload.last_activity = now;
    return std::nullopt;
}

}  // namespace

FileShelf::~FileShelf() {
    if (!sweeper_) return;
    {
        std::lock_guard lock(sweeper_->mutex);
        sweeper_->stop = true;
    }
    sweeper_->wake.notify_all();
}

std::shared_ptr<FileShelf> start_file_shelf(const base::Clock& clock,
                                            std::chrono::milliseconds sweep_period) {
    auto shelf = std::make_shared<FileShelf>(clock);
    auto sweeper = std::make_shared<ShelfSweeper>();
    try {
        std::thread(sweep_file_shelf, std::weak_ptr<FileShelf>(shelf), sweeper, sweep_period)
            .detach();
        shelf->sweeper_ = std::move(sweeper);
    } catch (const std::system_error&) {
        // Without the thread, expiry still runs at each offer and each new worker.
    }
    return shelf;
}

Uploads take_expired_uploads(FileShelf& shelf) {
    Uploads taken;
    const base::MonotonicTime now = shelf.clock.now();
    std::lock_guard shelf_lock(shelf.mutex);
    std::erase_if(shelf.finished, [&](const auto& entry) {
        return has_passed(now, entry.second.finished, finished_upload_memory);
    });

    struct Interrupted {
        DeviceKey device;
        TransferId id;
        base::MonotonicTime last_activity;
    };
    std::vector<Interrupted> interrupted;
    for (auto it = shelf.uploads.begin(); it != shelf.uploads.end();) {
        UploadSlot& slot = *it->second;
        std::unique_lock slot_lock(slot.mutex);
        if (!slot.upload) {
            slot_lock.unlock();
            it = shelf.uploads.erase(it);
            continue;
        }
        if (has_passed(now, slot.upload->last_activity, shelved_upload_expiry)) {
            taken.push_back(std::move(slot.upload));
            slot_lock.unlock();
            it = shelf.uploads.erase(it);
            continue;
        }
        if (!slot.attached)
            interrupted.push_back({slot.device_key, it->first, slot.upload->last_activity});
        ++it;
    }

    std::stable_sort(interrupted.begin(), interrupted.end(), [](const auto& a, const auto& b) {
        return a.last_activity < b.last_activity;
    });
    std::map<DeviceKey, std::size_t> per_device;
    for (const auto& entry : interrupted) ++per_device[entry.device];
    std::size_t left = interrupted.size();
    for (const auto& entry : interrupted) {
        std::size_t& count = per_device[entry.device];
        if (count <= interrupted_uploads_per_device && left <= interrupted_uploads_in_all) continue;
        auto found = shelf.uploads.find(entry.id);
        if (found != shelf.uploads.end()) {
            if (auto upload = take_slot_upload(*found->second)) taken.push_back(std::move(upload));
            shelf.uploads.erase(found);
        }
        --count;
        --left;
    }
    return taken;
}

std::unique_ptr<Upload> cancel_upload_by_id(FileShelf& shelf, const DeviceKey& device,
                                            std::string_view id_text) {
    const auto id = parse_hex_id(id_text);
    if (!id) return nullptr;
    std::lock_guard shelf_lock(shelf.mutex);
    auto found = shelf.uploads.find(*id);
    if (found == shelf.uploads.end()) return nullptr;
    UploadSlot& slot = *found->second;
    std::lock_guard slot_lock(slot.mutex);
    if (slot.device_key != device) return nullptr;
    return std::move(slot.upload);
}

void drop_uploads_on_thread(const char* name, Uploads uploads) {
    if (uploads.empty()) return;
    auto shared = std::make_shared<Uploads>(std::move(uploads));
    try {
        std::thread([name, shared]() mutable {
            name_this_thread(name);
            shared->clear();
        }).detach();
    } catch (const std::system_error&) {
        shared->clear();
    }
}

void forget_device_uploads(FileShelf& shelf, const DeviceKey& device) {
    Uploads revoked;
    {
        std::lock_guard shelf_lock(shelf.mutex);
        std::erase_if(shelf.finished,
                      [&](const auto& entry) { return entry.second.device_key == device; });
        for (auto& [id, slot] : shelf.uploads) {
            std::lock_guard slot_lock(slot->mutex);
            if (slot->device_key == device && slot->upload)
                revoked.push_back(std::move(slot->upload));
        }
    }
    drop_uploads_on_thread("file revoke", std::move(revoked));
}

// ---- the worker

FileWorker::FileWorker(std::shared_ptr<DownloadStore> store, const DeviceKey& device,
                       std::shared_ptr<FileShelf> shelf)
    : store_(std::move(store)),
      shelf_(std::move(shelf)),
      device_key_(device),
      number_(worker_counter.fetch_add(1)) {}

FileWorker::~FileWorker() {
    while (!attached_.empty()) release_upload_slot(attached_.begin()->first);
    own_.clear();  // discards the files of the session's own uploads
}

std::unique_ptr<FileWorker> open_file_worker(std::shared_ptr<DownloadStore> store,
                                             const DeviceKey& device,
                                             std::shared_ptr<FileShelf> shelf) {
    Uploads expired = take_expired_uploads(*shelf);
    expired.clear();
    return std::make_unique<FileWorker>(std::move(store), device, std::move(shelf));
}

void FileWorker::drop_idle_own_uploads() {
    const auto now = shelf_->clock.now();
    Uploads idle;
    for (auto it = own_.begin(); it != own_.end();) {
        if (has_passed(now, it->second->last_activity, idle_upload_release)) {
            idle.push_back(std::move(it->second));
            it = own_.erase(it);
        } else {
            ++it;
        }
    }
}

bool FileWorker::is_slot_stale(UploadSlot& slot) {
    const auto now = shelf_->clock.now();
    std::lock_guard lock(slot.mutex);
    const bool fresh = slot.attached && slot.owner == number_ && slot.upload &&
                       !has_passed(now, slot.upload->last_activity, idle_upload_release);
    return !fresh;
}

void FileWorker::release_upload_slot(const TransferId& id) {
    auto found = attached_.find(id);
    if (found == attached_.end()) return;
    std::shared_ptr<UploadSlot> slot = std::move(found->second);
    attached_.erase(found);
    std::lock_guard lock(slot->mutex);
    if (slot->attached && slot->owner == number_) slot->attached = false;
}

std::expected<std::unique_ptr<Upload>, std::string> FileWorker::begin_upload(std::string_view id,
                                                                             std::string_view name,
                                                                             std::uint64_t size) {
    if (size > largest_transfer_bytes) return std::unexpected(std::string(too_large_text));
    drop_idle_own_uploads();
    std::vector<TransferId> stale;
    for (auto& [slot_id, slot] : attached_)
        if (is_slot_stale(*slot)) stale.push_back(slot_id);
    for (const auto& slot_id : stale) release_upload_slot(slot_id);
    if (own_.size() + attached_.size() >= uploads_per_session)
        return std::unexpected(std::string(too_many_uploads_text));
    const std::string kept_name(cut_at_character(name, kept_name_bytes));
    auto file = store_->open(kept_name, size);
    if (!file) return std::unexpected(std::move(file.error()));
    auto upload = std::make_unique<Upload>();
    upload->id_text = std::string(id);
    upload->name = kept_name;
    upload->last_activity = shelf_->clock.now();
    upload->file = std::move(*file);
    upload->size = size;
    upload->digest = std::make_unique<base::crypto::Sha256>();
    return upload;
}

UploadAnswer FileWorker::start_upload(std::string_view id_text, std::string_view name,
                                      std::uint64_t size) {
    const auto id = parse_hex_id(id_text);
    if (!id) return UploadAnswer::failed(std::string(id_text), unknown_id_text);
    if (own_.contains(*id) || attached_.contains(*id))
        return UploadAnswer::failed(std::string(id_text), upload_in_progress_text);
    auto upload = begin_upload(id_text, name, size);
    if (!upload) return UploadAnswer::failed(std::string(id_text), upload.error());
    own_.emplace(*id, std::move(*upload));
    return UploadAnswer::nothing();
}

std::optional<UploadAnswer> FileWorker::answer_from_shelf(const TransferId& id,
                                                          std::string_view id_text,
                                                          std::string_view name,
                                                          std::uint64_t size) {
    // The caller holds the shelf's lock.
    if (auto done = shelf_->finished.find(id); done != shelf_->finished.end()) {
        const FinishedUpload& record = done->second;
        if (record.device_key == device_key_ && record.name == name && record.size == size)
            return UploadAnswer::saved(std::string(id_text), record.saved_as);
        return UploadAnswer::failed(std::string(id_text), id_taken_text);
    }
    auto found = shelf_->uploads.find(id);
    if (found == shelf_->uploads.end()) return std::nullopt;
    std::shared_ptr<UploadSlot> slot = found->second;
    std::unique_lock slot_lock(slot->mutex);
    if (!slot->upload) return std::nullopt;
    if (slot->device_key != device_key_ || slot->upload->name != name || slot->upload->size != size)
        return UploadAnswer::failed(std::string(id_text), id_taken_text);
    // Resume: this worker takes the slot over, also from another session of the same phone.
    slot->attached = true;
    slot->owner = number_;
    slot->upload->last_activity = shelf_->clock.now();
    const std::uint64_t received = slot->upload->received;
    slot_lock.unlock();
    attached_.insert_or_assign(id, std::move(slot));
    return UploadAnswer::offset_of(std::string(id_text), received);
}

UploadAnswer FileWorker::offer_upload(std::string_view id_text, std::string_view name,
                                      std::uint64_t size) {
    const auto id = parse_hex_id(id_text);
    if (!id) return UploadAnswer::failed(std::string(id_text), unknown_id_text);
    if (own_.contains(*id))
        return UploadAnswer::failed(std::string(id_text), upload_in_progress_text);
    Uploads expired = take_expired_uploads(*shelf_);
    const std::string kept_name(cut_at_character(name, kept_name_bytes));
    std::optional<UploadAnswer> answer;
    {
        std::lock_guard shelf_lock(shelf_->mutex);
        answer = answer_from_shelf(*id, id_text, kept_name, size);
    }
    expired.clear();
    if (answer) return std::move(*answer);

    auto upload = begin_upload(id_text, kept_name, size);
    if (!upload) return UploadAnswer::failed(std::string(id_text), upload.error());
    auto slot = std::make_shared<UploadSlot>();
    slot->attached = true;
    slot->owner = number_;
    slot->upload = std::move(*upload);
    slot->device_key = device_key_;
    {
        std::lock_guard shelf_lock(shelf_->mutex);
        // Opening the file let others run: another session of this phone may have offered the
        // same id meanwhile. Only one of them may hold it, so look again under the lock.
        answer = answer_from_shelf(*id, id_text, kept_name, size);
        if (!answer) shelf_->uploads.insert_or_assign(*id, slot);
    }
    if (answer) {
        slot->upload.reset();  // the file begun here is not needed: discarded
        return std::move(*answer);
    }
    attached_.insert_or_assign(*id, std::move(slot));
    return UploadAnswer::offset_of(std::string(id_text), 0);
}

UploadAnswer FileWorker::receive_upload_chunk(base::ByteView payload) {
    const auto chunk = read_file_chunk(payload);
    if (!chunk) return UploadAnswer::nothing();
    const auto now = shelf_->clock.now();
    if (auto own = own_.find(chunk->id); own != own_.end()) {
        auto refused = append_upload_chunk(*own->second, chunk->position, chunk->data, now);
        if (!refused) return UploadAnswer::nothing();
        std::unique_ptr<Upload> upload = std::move(own->second);
        own_.erase(own);
        return UploadAnswer::failed(upload->id_text, *refused);
    }
    auto attached = attached_.find(chunk->id);
    if (attached == attached_.end()) return UploadAnswer::nothing();
    std::shared_ptr<UploadSlot> slot = attached->second;
    std::unique_lock slot_lock(slot->mutex);
    if (!slot->attached || slot->owner != number_ || !slot->upload) return UploadAnswer::nothing();
    auto refused = append_upload_chunk(*slot->upload, chunk->position, chunk->data, now);
    if (!refused) return UploadAnswer::nothing();
    std::unique_ptr<Upload> upload = std::move(slot->upload);
    slot_lock.unlock();
    attached_.erase(attached);
    return UploadAnswer::failed(upload->id_text, *refused);
}

UploadAnswer FileWorker::finish_upload(std::string_view id_text, base::ByteView digest) {
    const auto id = parse_hex_id(id_text);
    if (!id) return UploadAnswer::nothing();
    if (auto own = own_.find(*id); own != own_.end()) {
        std::unique_ptr<Upload> upload = std::move(own->second);
        own_.erase(own);
        std::string answer_id = upload->id_text;
        auto saved = verify_upload(std::move(upload), digest);
        if (!saved) return UploadAnswer::failed(std::move(answer_id), saved.error());
        return UploadAnswer::saved(std::move(answer_id), std::move(*saved));
    }
    auto attached = attached_.find(*id);
    if (attached == attached_.end()) return UploadAnswer::nothing();
    std::shared_ptr<UploadSlot> slot = std::move(attached->second);
    attached_.erase(attached);
    std::unique_ptr<Upload> upload;
    {
        std::lock_guard slot_lock(slot->mutex);
        if (!slot->attached || slot->owner != number_ || !slot->upload)
            return UploadAnswer::nothing();
        upload = std::move(slot->upload);
    }
    std::string answer_id = upload->id_text;
    std::string name = upload->name;
    const std::uint64_t size = upload->size;
    auto saved = verify_upload(std::move(upload), digest);
    if (!saved) return UploadAnswer::failed(std::move(answer_id), saved.error());
    {
        std::lock_guard shelf_lock(shelf_->mutex);
        auto& finished = shelf_->finished;
        if (finished.size() >= finished_upload_records) {
            auto oldest = std::min_element(finished.begin(), finished.end(), [](auto& a, auto& b) {
                return a.second.finished < b.second.finished;
            });
            finished.erase(oldest);
        }
        finished.insert_or_assign(
            *id, FinishedUpload{std::move(name), *saved, shelf_->clock.now(), device_key_, size});
    }
    return UploadAnswer::saved(std::move(answer_id), std::move(*saved));
}

UploadAnswer FileWorker::cancel_upload(std::string_view id_text) {
    const auto id = parse_hex_id(id_text);
    if (!id) return UploadAnswer::nothing();
    std::unique_ptr<Upload> own;
    if (auto found = own_.find(*id); found != own_.end()) {
        own = std::move(found->second);
        own_.erase(found);
    }
    own.reset();
    attached_.erase(*id);
    std::unique_ptr<Upload> shelved = cancel_upload_by_id(*shelf_, device_key_, id_text);
    shelved.reset();
    return UploadAnswer::nothing();
}

}  // namespace lumenvale::host
