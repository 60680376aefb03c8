#include "host/tests/support/recording_store.h"

#include <algorithm>
#include <chrono>

namespace lumenvale::host::testing {

class RecordedDownload final : public OpenDownload {
  public:
    RecordedDownload(RecordingStore& store, std::size_t index) : store_(store), index_(index) {}
    ~RecordedDownload() override {
        std::lock_guard lock(store_.mutex_);
        if (!done_) store_.files_[index_].discarded = true;
    }
    std::expected<void, std::string> write(base::ByteView bytes) override {
        std::lock_guard lock(store_.mutex_);
        if (store_.write_failure_) return std::unexpected(*store_.write_failure_);
        store_.files_[index_].bytes.append(base::as_text(bytes));
        return {};
    }
    std::expected<std::string, std::string> keep() override {
        std::lock_guard lock(store_.mutex_);
        done_ = true;
        store_.files_[index_].kept = true;
        return "saved " + store_.files_[index_].name;
    }

  private:
    RecordingStore& store_;
    std::size_t index_;
    bool done_ = false;
};

std::expected<std::unique_ptr<OpenDownload>, std::string> RecordingStore::open(
    std::string_view name, std::uint64_t size) {
    std::unique_lock lock(mutex_);
    if (hold_) {
        hold_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }
    if (open_failure_) return std::unexpected(*open_failure_);
    files_.push_back({std::string(name), size, {}, false, false});
    return std::make_unique<RecordedDownload>(*this, files_.size() - 1);
}

void RecordingStore::fail_opens(std::string text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}
void RecordingStore::hold_next_open() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}
void RecordingStore::release_open() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}
bool RecordingStore::open_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; });
}
void RecordingStore::fail_writes(std::string text) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(text);
}
std::vector<RecordingStore::File> RecordingStore::files() {
    std::lock_guard lock(mutex_);
    return files_;
}
std::size_t RecordingStore::kept_count() {
    std::lock_guard lock(mutex_);
    return std::count_if(files_.begin(), files_.end(), [](const File& f) { return f.kept; });
}
std::size_t RecordingStore::discarded_count() {
    std::lock_guard lock(mutex_);
    return std::count_if(files_.begin(), files_.end(), [](const File& f) { return f.discarded; });
}

}  // namespace lumenvale::host::testing
