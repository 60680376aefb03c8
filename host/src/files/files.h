// The upload engine: files a paired phone sends to this PC.
//
// A phone announces a file (`fileStart`, private to its session, or `fileOffer`, resumable),
// sends its bytes as chunks in order, and ends with `fileEnd` and the file's SHA-256. Each phone
// session has one `FileWorker` (run on the session's "files" thread), which checks every step,
// writes the bytes through the `DownloadStore`, hashes them as they pass and keeps the file only
// when its size and digest match. Resumable uploads live in the `FileShelf`, shared by every
// session of one server, so that a phone that lost its connection can offer the same id, name
// and size again in a new session and go on from where the PC stands. The shelf remembers the
// saved name of each finished resumable upload for 30 minutes, expires uploads left alone for
// 32 minutes, and keeps at most 8 interrupted uploads per phone and 16 in all.
//
// Locks: the shelf's, then a slot's; never the shelf's while a slot's is held. Dropping an
// upload discards its file through the store, which can block for seconds, so uploads taken out
// under a lock are always dropped after it is released. A `FileWorker` belongs to its session's
// thread; the shelf may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/files/files_store.h"
#include "host/src/files/files_transfer.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {

using DeviceKey = base::ByteArray<32>;

// ---- limits and times

inline constexpr std::uint64_t largest_transfer_bytes = 8589934592;  // 8 GiB
inline constexpr std::size_t uploads_per_session = 4;
inline constexpr std::size_t kept_name_bytes = 1024;
inline constexpr std::chrono::seconds idle_upload_release{120};
inline constexpr std::chrono::seconds shelf_sweep_period{60};
inline constexpr std::chrono::seconds shelved_upload_expiry{1920};
inline constexpr std::size_t interrupted_uploads_per_device = 8;
inline constexpr std::size_t interrupted_uploads_in_all = 16;
inline constexpr std::chrono::seconds finished_upload_memory{1800};
inline constexpr std::size_t finished_upload_records = 512;

// ---- texts for the phone

inline constexpr std::string_view unknown_id_text =
    "The transfer's ID isn't one this PC understands.";
inline constexpr std::string_view upload_in_progress_text = "This upload is already in progress.";
inline constexpr std::string_view id_taken_text =
    "This transfer ID already belongs to another file.";
inline constexpr std::string_view too_large_text =
    "The file is larger than the 8 GB a transfer can be.";
inline constexpr std::string_view too_many_uploads_text =
    "Too many files are on their way at once. Try again when they're done.";
inline constexpr std::string_view out_of_order_text = "Part of the file came out of order.";
inline constexpr std::string_view more_than_size_text = "More arrived than the file's size.";
inline constexpr std::string_view incomplete_text = "The file arrived incomplete.";
inline constexpr std::string_view damaged_text = "The file was damaged on the way.";

// One file being received; dropping it without keeping its file discards the file.
struct Upload {
    std::string id_text;  // as the phone wrote it in the message that began the upload
    std::string name;     // cut to 1024 bytes at a character boundary
    base::MonotonicTime last_activity{};
    std::unique_ptr<OpenDownload> file;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::unique_ptr<base::crypto::Sha256> digest;
};

// A resumable upload in the shelf, shared by the shelf and the worker working on it.
struct UploadSlot {
    std::mutex mutex;
    bool attached = false;
    std::uint64_t owner = 0;  // the number of the worker it was last attached to
    std::unique_ptr<Upload> upload;
    DeviceKey device_key{};
};

struct FinishedUpload {
    std::string name;
    std::string saved_as;
    base::MonotonicTime finished{};
    DeviceKey device_key{};
    std::uint64_t size = 0;
};

struct ShelfSweeper;

class FileShelf {
  public:
    explicit FileShelf(const base::Clock& clock) : clock(clock) {}
    ~FileShelf();
    FileShelf(const FileShelf&) = delete;
    FileShelf& operator=(const FileShelf&) = delete;

    const base::Clock& clock;
    std::mutex mutex;
    std::map<TransferId, std::shared_ptr<UploadSlot>> uploads;
    std::map<TransferId, FinishedUpload> finished;

  private:
    friend std::shared_ptr<FileShelf> start_file_shelf(const base::Clock&,
                                                       std::chrono::milliseconds);
    std::shared_ptr<ShelfSweeper> sweeper_;
};

using Uploads = std::vector<std::unique_ptr<Upload>>;

// A new shelf and its "file shelf" thread, which runs `take_expired_uploads` every
// `sweep_period` while the shelf lives (it holds the shelf only weakly and ends with it).
std::shared_ptr<FileShelf> start_file_shelf(
    const base::Clock& clock = base::system_clock(),
    std::chrono::milliseconds sweep_period = shelf_sweep_period);

// Forgets old finished records and takes out expired and surplus interrupted uploads; the
// caller drops them after the call (outside every lock).
Uploads take_expired_uploads(FileShelf& shelf);

// Takes the upload of `id` out of its slot when the id is one, the slot exists, belongs to
// `device` and still holds an upload (attached or not).
std::unique_ptr<Upload> cancel_upload_by_id(FileShelf& shelf, const DeviceKey& device,
                                            std::string_view id);

// Drops every finished record and every upload of a forgotten device; the uploads are discarded
// on a "file revoke" thread.
void forget_device_uploads(FileShelf& shelf, const DeviceKey& device);

// What an operation gives for the phone.
struct UploadAnswer {
    enum class Kind { none, offset, saved, failed };
    Kind kind = Kind::none;
    std::string id;
    std::uint64_t offset = 0;  // for `offset`
    std::string text;          // the saved name, or the failure

    static UploadAnswer nothing() { return {}; }
    static UploadAnswer offset_of(std::string id, std::uint64_t n) {
        return {Kind::offset, std::move(id), n, {}};
    }
    static UploadAnswer saved(std::string id, std::string name) {
        return {Kind::saved, std::move(id), 0, std::move(name)};
    }
    static UploadAnswer failed(std::string id, std::string_view text) {
        return {Kind::failed, std::move(id), 0, std::string(text)};
    }
    friend bool operator==(const UploadAnswer&, const UploadAnswer&) = default;
};

// The upload state of one phone session. Dropping it discards the session's own uploads and
// leaves its resumable ones in the shelf, interrupted.
class FileWorker {
  public:
    FileWorker(std::shared_ptr<DownloadStore> store, const DeviceKey& device,
               std::shared_ptr<FileShelf> shelf);
    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    UploadAnswer start_upload(std::string_view id, std::string_view name, std::uint64_t size);
    UploadAnswer offer_upload(std::string_view id, std::string_view name, std::uint64_t size);
    UploadAnswer receive_upload_chunk(base::ByteView payload);
    UploadAnswer finish_upload(std::string_view id, base::ByteView digest);
    UploadAnswer cancel_upload(std::string_view id);

    std::uint64_t number() const { return number_; }

  private:
    std::expected<std::unique_ptr<Upload>, std::string> begin_upload(std::string_view id,
                                                                     std::string_view name,
                                                                     std::uint64_t size);
    void drop_idle_own_uploads();
    bool is_slot_stale(UploadSlot& slot);
    void release_upload_slot(const TransferId& id);
    // The answer an offer gets from what the shelf holds for `id`, under the shelf's lock; none
    // when the shelf holds nothing for it.
    std::optional<UploadAnswer> answer_from_shelf(const TransferId& id, std::string_view id_text,
                                                  std::string_view name, std::uint64_t size);

    std::shared_ptr<DownloadStore> store_;
    std::map<TransferId, std::unique_ptr<Upload>> own_;
    std::map<TransferId, std::shared_ptr<UploadSlot>> attached_;
    std::shared_ptr<FileShelf> shelf_;
    DeviceKey device_key_;
    std::uint64_t number_;
};

// A worker for one session: expired uploads are taken out of the shelf first.
std::unique_ptr<FileWorker> open_file_worker(std::shared_ptr<DownloadStore> store,
                                             const DeviceKey& device,
                                             std::shared_ptr<FileShelf> shelf);

// Starts a detached thread named `name` that drops `uploads`; an error in starting it drops
// them here.
void drop_uploads_on_thread(const char* name, Uploads uploads);

}  // namespace lumenvale::host
